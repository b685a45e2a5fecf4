// SPDX-License-Identifier: GPL-3.0-or-later

// What a scan's desktop entry lookups cost with many data folders: 1,000 of them in
// XDG_DATA_DIRS, most empty and a few with an applications folder, and 100 application ids with
// many dashes (each of which could be a subfolder), half of them installed. Prints the time of
// 100 lookups read each time (no loop), and with the index: the first 100 (it is built) and the
// next 100.
//
//   desktop_lookup_figures [DATA_FOLDERS] [IDS]

#include <sys/resource.h>
#include <systemd/sd-event.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/applications/desktop_applications.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// "org.example.Web-App-With-Many-Dashes-In-Its-Id-7"
std::string appId(int i) {
  return "org.example.Web-App-With-Many-Dashes-In-Its-Id-" + std::to_string(i);
}

struct Layout {
  fs::path root;
  std::vector<std::string> dataDirs;
  std::vector<std::string> ids;
};

// The folders under `root`.
Layout makeLayout(const fs::path& root, int folders, int ids) {
  Layout layout{root, {}, {}};
  for (int i = 0; i < folders; ++i) {
    const fs::path dir = layout.root / ("share" + std::to_string(i));
    fs::create_directories(dir);
    layout.dataDirs.push_back(dir.string());
  }
  // One data folder in a hundred has applications, with entries of its own and a subfolder.
  for (int i = 0; i < folders; i += 100) {
    const fs::path applications = fs::path(layout.dataDirs[i]) / "applications";
    fs::create_directories(applications / "kde");
    for (int k = 0; k < 50; ++k) {
      std::ofstream(applications / ("org.example.Other" + std::to_string(i) + "_" +
                                    std::to_string(k) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Other\n";
      std::ofstream(applications / "kde" / ("tool" + std::to_string(k) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Tool\n";
    }
  }
  // Half of the ids are installed, in the last data folder that has applications: found
  // only after every other one was looked in.
  const fs::path last = fs::path(layout.dataDirs[(folders - 1) / 100 * 100]) / "applications";
  for (int i = 0; i < ids; ++i) {
    layout.ids.push_back(appId(i));
    if (i % 2 == 0) {
      std::ofstream(last / (appId(i) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=App " << i << "\nIcon=app\n";
    }
  }
  return layout;
}

struct Figure {
  double wall;
  double cpu;
  int found;
};

Figure scan(const DesktopApplications& applications, const std::vector<std::string>& ids) {
  const double cpu = cpuSeconds();
  const auto start = Clock::now();
  int found = 0;
  for (const auto& id : ids) found += applications.applicationWithDesktopId(id) ? 1 : 0;
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpu, found};
}

void print(const char* what, const Figure& figure, const DesktopLookupCosts& costs) {
  std::printf("%-34s %9.2f ms wall %9.2f ms CPU   %3d found, %5zu entries read, %zu builds\n", what,
              figure.wall * 1e3, figure.cpu * 1e3, figure.found, costs.entryReads,
              costs.indexBuilds);
}

int run(int folders, int ids) {
  const testing::TempFolder root("tarnwick-lookups");
  const Layout layout = makeLayout(root.path(), folders, ids);
  DesktopApplicationsConfig config;
  config.dataDirs = layout.dataDirs;
  std::printf("%d data folders, %d ids with many dashes (%d installed)\n", folders, ids,
              (ids + 1) / 2);
  {
    const DesktopApplications applications(config, nullptr, nullptr);
    const Figure figure = scan(applications, layout.ids);
    print("read each time (no loop)", figure, applications.costs());
  }
  {
    sd_event* raw = nullptr;
    if (sd_event_new(&raw) < 0) throw std::runtime_error("sd_event_new failed");
    const sd::Event loop(raw);
    const DesktopApplications applications(config, nullptr, loop.get());
    const Figure cold = scan(applications, layout.ids);
    print("indexed, first scan (builds it)", cold, applications.costs());
    const Figure warm = scan(applications, layout.ids);
    print("indexed, next scan", warm, applications.costs());
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int ids = argc > 2 ? std::atoi(argv[2]) : 100;
  if (folders < 1 || ids < 1) {
    std::fprintf(stderr, "usage: desktop_lookup_figures [DATA_FOLDERS] [IDS]\n");
    return 2;
  }
  try {
    return tarnwick::run(folders, ids);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "desktop_lookup_figures: %s\n", error.what());
    return 1;
  }
}
