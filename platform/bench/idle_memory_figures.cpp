// SPDX-License-Identifier: GPL-3.0-or-later

// The memory of the started program while it sits idle in a tray: shown, holding its own lock,
// and no other program's lock to list. In xfce4-panel's tray under Xvfb, as in the demo session
// (an X11 session, so the program also talks to the X server), or in a tray host of our own when
// Xvfb or the panel is missing; the real logind on a private bus either way.
//
// Usage: idle_memory_figures [--maps] [--rules] [PROGRAM...]
//   PROGRAM  builds of the program to measure one after the other in the same session, to compare
//            them (this build's by default)
//   --maps   also what each mapped file, the heap, the stack and the anonymous memory take
//   --rules  with two automatic rules set (media, an application), nothing playing or running

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_host.hpp"
#include "platform/tests/support/xfce_tray.hpp"

using namespace std::chrono_literals;
using tarnwick::testing::Inhibitor;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::Subprocess;
using tarnwick::testing::TrayHost;
using tarnwick::testing::XfceTray;

namespace {

std::string procFile(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The "Name:  N kB" lines of a /proc file that are asked for, in the order asked.
std::vector<std::pair<std::string, long>> fields(const std::string& path,
                                                 const std::vector<std::string>& names) {
  std::map<std::string, long> found;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    std::istringstream words(line);
    std::string name;
    long kb = 0;
    if (words >> name >> kb && name.ends_with(':')) found[name.substr(0, name.size() - 1)] = kb;
  }
  std::vector<std::pair<std::string, long>> out;
  for (const std::string& name : names)
    out.emplace_back(name, found.count(name) ? found[name] : -1);
  return out;
}

struct Mapping {
  long rss = 0;
  long pss = 0;
};

// Rss and Pss of each mapped file, and of the heap, the stack and the anonymous mappings.
std::vector<std::pair<std::string, Mapping>> mappings(pid_t pid) {
  std::map<std::string, Mapping> byName;
  std::ifstream smaps(procFile(pid, "smaps"));
  std::string current;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first.find('-') != std::string::npos && !first.ends_with(':')) {
      // "start-end perms offset dev inode [name]"
      std::string skip;
      for (int i = 0; i < 4; ++i) words >> skip;
      current.clear();
      std::getline(words >> std::ws, current);
      if (current.empty()) current = "[anonymous]";
      continue;
    }
    long kb = 0;
    words >> kb;
    if (first == "Rss:") byName[current].rss += kb;
    if (first == "Pss:") byName[current].pss += kb;
  }
  std::vector<std::pair<std::string, Mapping>> out(byName.begin(), byName.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
  return out;
}

// The figures of one program, as they are printed.
struct Figures {
  std::string program;
  std::vector<std::pair<std::string, long>> values;
  std::vector<std::pair<std::string, Mapping>> maps;
};

// The tray the programs show in: the panel, or our own host.
class Tray {
 public:
  explicit Tray(PrivateBuses& buses) : buses_(buses) {
    if (XfceTray::unavailableReason()) return;
    panel_.emplace(buses, buses.directory() + "/xfce");
  }

  [[nodiscard]] const char* name() const {
    return panel_ ? "xfce4-panel's tray under Xvfb" : "a tray host of our own (no X server)";
  }

  Subprocess::Env environment() const {
    if (!panel_) return {};
    return {{"DISPLAY", panel_->display()}};
  }

  // Before each program: a host of our own knows of one item only.
  void reset() {
    if (panel_) return;
    host_.reset();
    host_ = std::make_unique<TrayHost>(buses_.sessionBusAddress());
  }

  bool waitForShown() {
    if (panel_) return panel_->waitFor([this] { return panel_->itemShown(); });
    return host_->waitForItem();
  }

 private:
  PrivateBuses& buses_;
  std::optional<XfceTray> panel_;
  std::unique_ptr<TrayHost> host_;
};

std::optional<Figures> measure(const std::string& program, PrivateBuses& buses, Tray& tray,
                               const std::string& config, bool withMaps) {
  tray.reset();
  Subprocess::Env env = tray.environment();
  env.emplace_back("XDG_CONFIG_HOME", config);
  env.emplace_back("LANG", "C.UTF-8");
  Subprocess tarnwick({program}, env);
  if (!tray.waitForShown()) {
    std::cerr << program << " did not show up in the tray: " << tarnwick.stderrText() << "\n";
    return std::nullopt;
  }
  const auto pid = static_cast<std::uint32_t>(tarnwick.pid());
  if (!buses.waitForInhibitors([pid](const std::vector<Inhibitor>& list) {
        return list.size() == 1 && list[0].pid == pid;
      })) {
    std::cerr << program << " took no lock: " << tarnwick.stderrText() << "\n";
    return std::nullopt;
  }
  Figures figures{program, {}, {}};
  for (auto& value : fields(procFile(tarnwick.pid(), "status"),
                            {"VmRSS", "VmHWM", "RssAnon", "RssFile", "VmData", "VmStk"})) {
    figures.values.push_back(std::move(value));
  }
  for (auto& value : fields(procFile(tarnwick.pid(), "smaps_rollup"), {"Pss", "Private_Dirty"})) {
    figures.values.push_back(std::move(value));
  }
  if (withMaps) figures.maps = mappings(tarnwick.pid());
  tarnwick.signal(SIGTERM);
  if (tarnwick.waitExit(10s) != 0) {
    std::cerr << program << " did not end cleanly: " << tarnwick.stderrText() << "\n";
    return std::nullopt;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  bool withMaps = false;
  bool withRules = false;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--rules") {
      withRules = true;
    } else if (argument == "--maps") {
      withMaps = true;
    } else {
      programs.push_back(std::filesystem::absolute(argument));
    }
  }
  if (programs.empty()) programs.emplace_back(TARNWICK_BINARY);
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  PrivateBuses buses;
  Tray tray(buses);
  const std::string config = buses.directory() + "/config";
  std::filesystem::create_directories(config + "/tarnwick");
  std::ofstream(config + "/tarnwick/tarnwick.conf")
      << "[Tarnwick]\nenabled=true\nmode=Prevent Display Sleep\n"
      << (withRules ? "auto=media;app:org.example.Player.desktop\n" : "");

  std::vector<Figures> all;
  for (const std::string& program : programs) {
    auto figures = measure(program, buses, tray, config, withMaps);
    if (!figures) return 1;
    all.push_back(std::move(*figures));
  }

  std::cout << "Idle, holding its own lock, in " << tray.name() << "; kB\n";
  for (std::size_t i = 0; i < all.size(); ++i)
    std::cout << "[" << i + 1 << "] " << all[i].program << "\n";
  std::cout << std::left << std::setw(16) << "" << std::right;
  for (std::size_t i = 0; i < all.size(); ++i)
    std::cout << std::setw(10) << "[" + std::to_string(i + 1) + "]";
  std::cout << "\n";
  for (std::size_t row = 0; row < all[0].values.size(); ++row) {
    std::cout << std::left << std::setw(16) << all[0].values[row].first + ":" << std::right;
    for (const Figures& figures : all) std::cout << std::setw(10) << figures.values[row].second;
    std::cout << "\n";
  }
  for (std::size_t i = 0; withMaps && i < all.size(); ++i) {
    std::cout << "\n[" << i + 1 << "] mapped, by Rss      Rss      Pss\n";
    for (const auto& [name, mapping] : all[i].maps) {
      if (mapping.rss == 0) continue;
      std::cout << "  " << std::left << std::setw(60) << name << std::right << std::setw(8)
                << mapping.rss << std::setw(9) << mapping.pss << "\n";
    }
  }
  return 0;
}
