// SPDX-License-Identifier: GPL-3.0-or-later

// How long the item keeps a tray waiting while another client of the session bus asks too much
// of the program, with the real logind on a private bus. A second client (the tray, on its own
// connection and thread) reads the item's Title, one read after another, and the longest read
// is the figure; the loads are:
// - 10,000 GetAll of the item's properties, all sent before the first answer is read;
// - one EventGroup of 2,000 clicks on "Prevent Sleep";
// - a menu opening with 1,000 data folders in XDG_DATA_DIRS and 100 inhibitions in GNOME's
//   session manager (a stand-in), each naming an application id with many dashes.
// Each load, and each read, is given up after a cap; a figure past it reads "more than N s".
//
// Usage: hostile_peer_figures [--program PATH] [--cap-seconds N] [--only getall|clicks|opening]

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/bench/figures.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/tray_host.hpp"

using namespace std::chrono_literals;
using tarnwick::UniqueFd;
using tarnwick::testing::PrivateBuses;
using tarnwick::testing::PrivateBusesOptions;
using tarnwick::testing::Subprocess;
using tarnwick::testing::TrayHost;

namespace {

using namespace tarnwick::bench;

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// A read longer than this is one a user would notice; the program is quiet again once none has
// been for kQuietWindow.
constexpr auto kSlow = 100ms;
constexpr auto kQuietWindow = 2s;

// A connection that is closed without first sending what is still queued: after a load that was
// given up, the program may never read it.
using Connection = tarnwick::testing::UnflushedBus;
using tarnwick::sd::Message;

Message newCall(sd_bus* bus, const std::string& destination, const std::string& path,
                const char* interface, const char* member) {
  sd_bus_message* raw = nullptr;
  check(sd_bus_message_new_method_call(bus, &raw, destination.c_str(), path.c_str(), interface,
                                       member),
        member);
  return Message(raw);
}

std::uint64_t usec(Clock::duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::string seconds(Clock::duration cap) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cap).count()) + " s";
}

// A duration, or "more than N s" when it reached the cap.
std::string figure(double millis, bool capped, Clock::duration cap) {
  if (capped) return "more than " + seconds(cap);
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << millis << " ms";
  return text.str();
}

std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Reads the item's Title, one call after another, on a connection and in a thread of its own,
// as a tray does while something else keeps the program busy. A read is given up after `cap`.
class Reader {
 public:
  struct Figures {
    std::size_t reads = 0;
    double longest = 0;  // ms
    double median = 0;   // ms
    bool gaveUp = false;
    std::string error;
  };

  Reader(std::string address, std::string item, Clock::duration cap)
      : address_(std::move(address)), item_(std::move(item)), cap_(cap) {
    restart();
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~Reader() = default;  // the thread ends after its read in flight
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Forgets the reads so far.
  void restart() {
    const std::scoped_lock lock(mutex_);
    reads_.clear();
    gaveUp_ = false;
    quietSince_ = Clock::now();
  }

  // True once no read has been slow for `window`; false at the deadline.
  bool waitQuiet(Clock::duration window, Clock::duration deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      {
        const std::scoped_lock lock(mutex_);
        if (!error_.empty()) throw std::runtime_error("the tray's reads failed: " + error_);
        const auto now = Clock::now();
        const bool slowInFlight = inFlight_ && now - readStart_ >= kSlow;
        if (!slowInFlight && now - quietSince_ >= window) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Ends the reads (after the one in flight) and tells what they took.
  Figures stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    const std::scoped_lock lock(mutex_);
    Figures figures;
    figures.reads = reads_.size();
    figures.gaveUp = gaveUp_;
    figures.error = error_;
    if (!reads_.empty()) {
      std::vector<double> sorted = reads_;
      std::sort(sorted.begin(), sorted.end());
      figures.longest = sorted.back();
      const std::size_t n = sorted.size();
      figures.median = n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
    return figures;
  }

 private:
  void run(const std::stop_token& stop) {
    try {
      const Connection bus = connectBus<Connection>(address_);
      while (!stop.stop_requested()) {
        auto call = newCall(bus.get(), item_, kItemPath, kProperties, "Get");
        check(sd_bus_message_append(call.get(), "ss", kItemInterface, "Title"), "append");
        {
          const std::scoped_lock lock(mutex_);
          inFlight_ = true;
          readStart_ = Clock::now();
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call(bus.get(), call.get(), usec(cap_), &error, &reply);
        const auto end = Clock::now();
        sd_bus_message_unref(reply);
        const std::string name = error.name != nullptr ? error.name : "";
        sd_bus_error_free(&error);
        const std::scoped_lock lock(mutex_);
        inFlight_ = false;
        const double took = ms(end - readStart_);
        reads_.push_back(took);
        if (end - readStart_ >= kSlow) quietSince_ = end;
        if (r == -ETIMEDOUT || name == SD_BUS_ERROR_NO_REPLY) {
          gaveUp_ = true;
        } else if (r < 0) {
          error_ = name.empty() ? strerror(-r) : name;
          return;
        }
      }
    } catch (const std::exception& e) {
      const std::scoped_lock lock(mutex_);
      error_ = e.what();
    }
  }

  std::string address_;
  std::string item_;
  Clock::duration cap_;
  std::mutex mutex_;
  std::vector<double> reads_;
  bool gaveUp_ = false;
  bool inFlight_ = false;
  Clock::time_point readStart_;
  Clock::time_point quietSince_;
  std::string error_;
  std::jthread thread_;  // last: it ends before the members it uses
};

void printReads(const Reader::Figures& reads, Clock::duration cap) {
  std::cout << "  Tray's reads of Title:\t" << reads.reads << " (median " << std::fixed
            << std::setprecision(1) << reads.median << " ms)\n"
            << "  Longest read:\t\t\t" << figure(reads.longest, reads.gaveUp, cap) << "\n";
  if (!reads.error.empty()) std::cout << "  Reads failed:\t\t\t" << reads.error << "\n";
}

// The program on private buses, in a tray of this process's.
struct Program {
  PrivateBuses buses;
  std::string config = buses.directory() + "/config";
  TrayHost host{buses.sessionBusAddress()};
  std::unique_ptr<Subprocess> process;

  explicit Program(const PrivateBusesOptions& options) : buses(options) {
    std::filesystem::create_directories(config + "/tarnwick");  // no settings: prevention is off
  }
  void start(const std::string& path, Subprocess::Env env = {}) {
    env.emplace_back("XDG_CONFIG_HOME", config);
    env.emplace_back("LANG", "C.UTF-8");
    process = std::make_unique<Subprocess>(std::vector<std::string>{path}, std::move(env));
    if (!host.waitForItem()) {
      throw std::runtime_error("the program did not show up in the tray: " + process->stderrText());
    }
  }
  ~Program() {
    if (process) (void)process->terminate(10s);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Every line the program has written to standard output since the last call; reading them
  // also keeps its pipes from filling up.
  std::vector<std::string> newLines() {
    std::vector<std::string> lines;
    for (std::string line; process->waitForStdoutLine(line, 0ms);) lines.push_back(line);
    return lines;
  }
};

// Calls `message` and handles the connection until the reply or the cap, running `meanwhile`
// every 50 ms or so. The reply, or none when the cap came first.
Message callWithin(sd_bus* bus, sd_bus_message* message, Clock::duration cap,
                   const std::function<void()>& meanwhile = {}) {
  struct Outcome {
    Message reply;
    bool done = false;
  } outcome;
  sd_bus_slot* raw = nullptr;
  check(sd_bus_call_async(
            bus, &raw, message,
            [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
              auto* into = static_cast<Outcome*>(userdata);
              into->reply.reset(sd_bus_message_ref(reply));
              into->done = true;
              return 1;
            },
            &outcome, usec(cap) + 1'000'000),
        "call");
  const std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> slot(raw, &sd_bus_slot_unref);
  const auto end = Clock::now() + cap;
  while (!outcome.done && Clock::now() < end) {
    const int r = sd_bus_process(bus, nullptr);
    check(r, "process");
    if (r > 0) continue;
    if (meanwhile) meanwhile();
    (void)sd_bus_wait(bus, usec(std::min<Clock::duration>(50ms, end - Clock::now())));
  }
  if (meanwhile) meanwhile();
  return std::move(outcome.reply);
}

std::string errorOf(sd_bus_message* reply) {
  const sd_bus_error* error = sd_bus_message_get_error(reply);
  return error != nullptr && error->name != nullptr ? error->name : "";
}

// 1. GetAll of the item's properties, `count` times, every call sent before any answer is read.
void getAll(const std::string& path, Clock::duration cap) {
  constexpr int kCalls = 10'000;
  PrivateBusesOptions options;
  options.desktopSessionLimits = true;  // a client may wait for 10,000 answers at once
  Program p(options);
  p.start(path);
  const std::string item = p.host.itemService();
  Reader reader(p.buses.sessionBusAddress(), item, cap);
  if (!reader.waitQuiet(kQuietWindow, cap)) throw std::runtime_error("never quiet after start");
  reader.restart();
  std::this_thread::sleep_for(200ms);

  struct Tally {
    int answered = 0;
    std::map<std::string, int> errors;
  } tally;
  const auto onReply = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* into = static_cast<Tally*>(userdata);
    ++into->answered;
    if (const std::string error = errorOf(reply); !error.empty()) ++into->errors[error];
    return 1;
  };
  const Connection bus = connectBus<Connection>(p.buses.sessionBusAddress());
  const pid_t pid = p.process->pid();
  const std::uint64_t cpuBefore = cpuTicks(pid);
  const auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto call = newCall(bus.get(), item, kItemPath, kProperties, "GetAll");
    check(sd_bus_message_append(call.get(), "s", kItemInterface), "append");
    // Floating: each answer goes to the tally, or is dropped with the connection.
    check(sd_bus_call_async(bus.get(), nullptr, call.get(), onReply, &tally, usec(cap)), "send");
  }
  const auto sent = Clock::now();
  const auto end = start + cap;
  while (tally.answered < kCalls && Clock::now() < end) {
    const int r = sd_bus_process(bus.get(), nullptr);
    check(r, "process");
    if (r == 0)
      (void)sd_bus_wait(bus.get(), usec(std::min<Clock::duration>(100ms, end - Clock::now())));
  }
  const auto answered = Clock::now();
  const double cpu = ticksToMs(cpuTicks(pid) - cpuBefore);
  const Reader::Figures reads = reader.stop();

  std::cout << "10,000 GetAll of the item's properties from another client, pipelined\n"
            << std::fixed << std::setprecision(1) << "  Sent in:\t\t\t" << ms(sent - start)
            << " ms\n"
            << "  All answered in:\t\t"
            << figure(ms(answered - start), tally.answered < kCalls, cap) << " (" << tally.answered
            << " of " << kCalls << " answered)\n";
  for (const auto& [name, count] : tally.errors) {
    std::cout << "  Answered with an error:\t" << count << " " << name << "\n";
  }
  std::cout << "  Program's CPU time:\t\t" << cpu << " ms\n";
  printReads(reads, cap);
}

// 2. One EventGroup of `count` clicks on "Prevent Sleep".
void clicks(const std::string& path, Clock::duration cap) {
  constexpr int kClicks = 2'000;
  Program p(PrivateBusesOptions{});
  p.start(path);
  const std::string item = p.host.itemService();
  const std::string menu = p.host.itemProperty("Menu");
  p.host.aboutToShow();
  const auto layout = p.host.layout();
  const TrayHost::Node* prevent = tarnwick::testing::findLabel(layout, "Prevent Sleep");
  if (prevent == nullptr) throw std::runtime_error("no \"Prevent Sleep\" in the menu");
  const std::int32_t id = prevent->id;

  // Each write of the settings creates a file beside tarnwick.conf and renames it over it. The
  // creations are watched too: the kernel merges an event into the last one unread when they
  // are the same, and a rename after a rename would be counted once.
  const UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch || inotify_add_watch(watch.get(), (p.config + "/tarnwick").c_str(),
                                  IN_CREATE | IN_MOVED_TO) < 0) {
    throw std::runtime_error(std::string("inotify: ") + strerror(errno));
  }
  int writes = 0;
  bool overflow = false;
  int progress = 0;
  const auto count = [&] {
    for (const auto& line : p.newLines()) {
      if (line.starts_with("Setting sleep to") || line == "disabling sleep mode") ++progress;
    }
    alignas(inotify_event) char buffer[16384];
    for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_Q_OVERFLOW) != 0) overflow = true;
        if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 &&
            std::strcmp(event->name, "tarnwick.conf") == 0) {
          ++writes;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  };

  Reader reader(p.buses.sessionBusAddress(), item, cap);
  if (!reader.waitQuiet(kQuietWindow, cap)) throw std::runtime_error("never quiet after start");
  count();
  progress = 0;
  writes = 0;
  reader.restart();
  std::this_thread::sleep_for(200ms);

  const Connection bus = connectBus<Connection>(p.buses.sessionBusAddress());
  auto call = newCall(bus.get(), item, menu, kMenuInterface, "EventGroup");
  sd_bus_message* m = call.get();
  check(sd_bus_message_open_container(m, 'a', "(isvu)"), "open events");
  for (int i = 0; i < kClicks; ++i) {
    check(sd_bus_message_open_container(m, 'r', "isvu"), "open event");
    check(sd_bus_message_append(m, "isvu", id, "clicked", "i", 0, 0U), "append event");
    check(sd_bus_message_close_container(m), "close event");
  }
  check(sd_bus_message_close_container(m), "close events");

  const pid_t pid = p.process->pid();
  const std::uint64_t cpuBefore = cpuTicks(pid);
  const auto start = Clock::now();
  const Message reply = callWithin(bus.get(), m, cap, count);
  const auto answered = Clock::now();
  std::string outcome;
  if (reply) {
    outcome = errorOf(reply.get());
    if (outcome.empty()) {
      std::size_t idErrors = 0;
      if (sd_bus_message_enter_container(reply.get(), 'a', "i") > 0) {
        std::int32_t bad = 0;
        while (sd_bus_message_read_basic(reply.get(), 'i', &bad) > 0) ++idErrors;
      }
      outcome = std::to_string(idErrors) + " ids in error";
    }
  }
  // What the clicks set going may go on after the answer.
  const bool quiet = reader.waitQuiet(kQuietWindow, cap);
  const auto settled = Clock::now();
  count();
  const double cpu = ticksToMs(cpuTicks(pid) - cpuBefore);
  const Reader::Figures reads = reader.stop();
  std::string after = "not read";
  if (quiet) {
    const auto* item = tarnwick::testing::findLabel(p.host.layout(), "Prevent Sleep");
    if (item != nullptr) after = item->property("toggle-state") == "1" ? "on" : "off";
  }

  std::cout << "One EventGroup of 2,000 clicks on \"Prevent Sleep\" (id " << id
            << ") from another client\n"
            << std::fixed << std::setprecision(1) << "  EventGroup answered in:\t"
            << figure(ms(answered - start), !reply, cap)
            << (reply ? " (" + outcome + ")" : std::string()) << "\n"
            << "  Quiet again after:\t\t"
            << figure(std::max(0.0, ms(settled - start) - ms(kQuietWindow)), !quiet, cap)
            << " (no read slower than " << ms(kSlow) << " ms for " << ms(kQuietWindow)
            << " ms after)\n"
            << "  Settings written:\t\t" << writes << " times" << (overflow ? " at least" : "")
            << " (tarnwick.conf put in place: one a click)\n"
            << "  Locks asked for or dropped:\t" << progress << " (its progress lines)\n"
            << "  Prevent Sleep afterwards:\t" << after << "\n"
            << "  Program's CPU time:\t\t" << cpu << " ms\n";
  printReads(reads, cap);
  const std::string diagnostics = p.process->stderrText();
  if (!diagnostics.empty()) {
    const auto lines = std::count(diagnostics.begin(), diagnostics.end(), '\n');
    const std::string first = diagnostics.substr(0, diagnostics.find('\n'));
    std::cout << "  Diagnostics:\t\t\t" << lines << " lines, the first: " << first << "\n";
  }
}

// 3. A menu opening with many data folders and many GNOME inhibitions naming applications.
void opening(const std::string& path, const std::string& gnomeSession, Clock::duration cap) {
  constexpr int kFolders = 1000;
  constexpr int kInhibitions = 100;
  constexpr int kNamed = 10;  // inhibitions whose application has an entry, in the last folder
  const auto appId = [](int i) {
    return "org-example-some-long-app-name-with-many-dashes-" + std::to_string(i);
  };
  Program p(PrivateBusesOptions{});

  // Most folders hold nothing; every hundredth holds a few other applications, and an org/
  // folder that the dashes of the ids lead into.
  namespace fs = std::filesystem;
  const fs::path data = p.buses.directory() + "/data";
  std::string dirs;
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = data / ("share-" + std::to_string(i));
    fs::create_directories(folder);
    if (!dirs.empty()) dirs += ':';
    dirs += folder.string();
    if (i % 100 != 0 && i != kFolders - 1) continue;
    const fs::path applications = folder / "applications";
    fs::create_directories(applications / "org" / "example");
    for (int k = 0; k < 5; ++k) {
      std::ofstream(applications / ("org.example.Other" + std::to_string(k) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Other " << k << "\nExec=false\n";
    }
    if (i != kFolders - 1) continue;
    for (int k = 0; k < kNamed; ++k) {
      std::ofstream(applications / (appId(k) + ".desktop"))
          << "[Desktop Entry]\nType=Application\nName=Example App " << k << "\nExec=false\n";
    }
  }
  fs::create_directories(data / "home");

  Subprocess session({gnomeSession});
  std::string ready;
  if (!session.waitForStdoutLine(ready, 10s) || ready != "ready") {
    throw std::runtime_error("GNOME's session manager did not start: " + session.stderrText());
  }
  // The inhibitions last as long as this connection.
  const Connection holder = connectBus<Connection>(p.buses.sessionBusAddress());
  for (int i = 0; i < kInhibitions; ++i) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r =
        sd_bus_call_method(holder.get(), "org.gnome.SessionManager", "/org/gnome/SessionManager",
                           "org.gnome.SessionManager", "Inhibit", &error, &reply, "susu",
                           appId(i).c_str(), 0U, "benchmarking", 8U);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    check(r, "Inhibit");
  }

  const auto started = Clock::now();
  p.start(path, {{"XDG_DATA_DIRS", dirs}, {"XDG_DATA_HOME", (data / "home").string()}});
  const std::string item = p.host.itemService();
  const std::string menu = p.host.itemProperty("Menu");
  Reader reader(p.buses.sessionBusAddress(), item, cap);
  const bool startQuiet = reader.waitQuiet(kQuietWindow, cap);
  const auto quietAfterStart = Clock::now();
  reader.restart();
  std::this_thread::sleep_for(200ms);

  const Connection bus = connectBus<Connection>(p.buses.sessionBusAddress());
  const pid_t pid = p.process->pid();
  const std::uint64_t cpuBefore = cpuTicks(pid);
  const auto start = Clock::now();
  auto show = newCall(bus.get(), item, menu, kMenuInterface, "AboutToShow");
  check(sd_bus_message_append(show.get(), "i", 0), "append");
  const Message shown = callWithin(bus.get(), show.get(), cap, [&] { (void)p.newLines(); });
  const auto afterShow = Clock::now();
  Message laidOut;
  if (shown) {
    auto get = newCall(bus.get(), item, menu, kMenuInterface, "GetLayout");
    check(sd_bus_message_append(get.get(), "iias", 0, -1, 0), "append");
    laidOut =
        callWithin(bus.get(), get.get(), cap - (afterShow - start), [&] { (void)p.newLines(); });
  }
  const auto afterLayout = Clock::now();
  const bool quiet = reader.waitQuiet(kQuietWindow, cap);
  const auto settled = Clock::now();
  const double cpu = ticksToMs(cpuTicks(pid) - cpuBefore);
  const Reader::Figures reads = reader.stop();

  // What the menu lists once the program is quiet again.
  int listed = 0;
  int named = 0;
  if (quiet) {
    const std::function<void(const TrayHost::Node&)> tally = [&](const TrayHost::Node& node) {
      const std::string label = node.property("label");
      if (label.starts_with("org-example-")) ++listed;
      if (label.starts_with("Example App ")) {
        ++listed;
        ++named;
      }
      for (const auto& child : node.children) tally(child);
    };
    tally(p.host.layout());
  }

  std::cout << "A menu opening with " << kFolders << " data folders and " << kInhibitions
            << " GNOME inhibitions (flags 8, application ids with 10 dashes)\n"
            << std::fixed << std::setprecision(1) << "  Started and quiet after:\t"
            << figure(std::max(0.0, ms(quietAfterStart - started) - ms(kQuietWindow)), !startQuiet,
                      cap)
            << "\n"
            << "  AboutToShow answered in:\t" << figure(ms(afterShow - start), !shown, cap)
            << (shown && !errorOf(shown.get()).empty() ? " (" + errorOf(shown.get()) + ")" : "")
            << "\n"
            << "  GetLayout answered in:\t"
            << (shown ? figure(ms(afterLayout - afterShow), !laidOut, cap) : "not asked") << "\n"
            << "  The opening took:\t\t" << figure(ms(afterLayout - start), !shown || !laidOut, cap)
            << "\n"
            << "  Quiet again after:\t\t"
            << figure(std::max(0.0, ms(settled - start) - ms(kQuietWindow)), !quiet, cap) << "\n"
            << "  Inhibitions in the menu:\t"
            << (quiet ? std::to_string(listed) + " (" + std::to_string(named) +
                            " by their application's name)"
                      : std::string("not read"))
            << "\n"
            << "  Program's CPU time:\t\t" << cpu << " ms\n";
  printReads(reads, cap);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = TARNWICK_BINARY;
  int capSeconds = 90;
  std::string only;
  const auto usage = [&] {
    std::cerr << "usage: " << argv[0]
              << " [--program PATH] [--cap-seconds N] [--only getall|clicks|opening]\n";
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--program") {
      program = argv[++i];
    } else if (arg == "--cap-seconds") {
      try {
        capSeconds = std::stoi(argv[++i]);
      } catch (const std::exception&) {
        capSeconds = 0;
      }
      if (capSeconds <= 0) return usage();
    } else if (arg == "--only") {
      only = argv[++i];
      if (only != "getall" && only != "clicks" && only != "opening") return usage();
    } else {
      return usage();
    }
  }
  if (auto reason = PrivateBuses::unavailableReason()) {
    std::cerr << "skipped: " << *reason << "\n";
    return 0;
  }
  // The program's standard output is a pipe of this process's; a reader gone early must not end
  // this one.
  (void)signal(SIGPIPE, SIG_IGN);
  const Clock::duration cap = std::chrono::seconds(capSeconds);
  std::cout << "Load average at start:\t\t" << loadAverage() << "\n";
  int status = 0;
  const std::vector<std::pair<std::string, std::function<void()>>> phases{
      {"getall", [&] { getAll(program, cap); }},
      {"clicks", [&] { clicks(program, cap); }},
      {"opening", [&] { opening(program, GNOME_SESSION_STAND_IN, cap); }}};
  for (const auto& [name, phase] : phases) {
    if (!only.empty() && only != name) continue;
    try {
      phase();
    } catch (const std::exception& e) {
      std::cerr << "failed (" << name << "): " << e.what() << "\n";
      status = 1;
    }
    std::cout << "Load average after:\t\t" << loadAverage() << "\n" << std::flush;
  }
  return status;
}
