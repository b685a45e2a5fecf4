// SPDX-License-Identifier: GPL-3.0-or-later

// GetLayout of a status menu listing 100 other programs, as a tray asks for it, over a
// socket pair: the exporter's side of the call, the message and its parsing by the client.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "platform/bus/sd_bus.hpp"
#include "platform/tray/dbusmenu.hpp"

namespace tarnwick {
namespace {

// Times a client's blocking calls against a menu exporter running in the same process. A synthetic
// menu is built and shown once, then a thread serves the exporter's bus while the benchmark thread
// calls from the other end of the socket pair. The menu is set up before that thread starts, so
// the two never use the server bus at once. The stop flag and the join must come before the buses
// are destroyed.
std::vector<MenuEntry> menuWithBlockers(int blockers) {
  using Kind = MenuCommand::Kind;
  std::vector<MenuEntry> menu;
  menu.push_back(MenuEntry::item("Prevent Sleep", MenuCommand::of(Kind::toggle)));
  menu.back().checked = false;
  for (int group = 0; group < 2; ++group) {
    menu.push_back(MenuEntry::separator());
    menu.push_back(MenuEntry::header(group == 0 ? "Also Preventing Display Sleep"
                                                : "Also Preventing System Sleep"));
    // Integer division: 100 gives 50 per group, and 101 would still give 100 in all.
    for (int i = 0; i < blockers / 2; ++i) {
      auto& item = menu.emplace_back(
          MenuEntry::item("Application_" + std::to_string(i), MenuCommand::activating(nullptr)));
      if (group == 0) {
        item.icon = MenuIcon{"application-x-executable"};
        item.toolTip = "Bring Application " + std::to_string(i) + " to the front";
      } else {
        item.enabled = false;
      }
    }
  }
  menu.push_back(MenuEntry::separator());
  // The reference points into `menu`, so it holds only until the next insertion there; the Quit
  // item is added after its last use.
  auto& modes = menu.emplace_back(MenuEntry::item("Mode", std::nullopt));
  for (SleepPreventionMode mode : SleepPreventionMode::allCases) {
    modes.submenu.push_back(
        MenuEntry::item(std::string(mode.rawValue()), MenuCommand::selecting(mode)));
    modes.submenu.back().checked = false;
  }
  menu.push_back(MenuEntry::item("Quit Tarnwick", MenuCommand::of(Kind::quit)));
  menu.back().shortcut = "q";
  return menu;
}

void BM_GetLayoutWith100Blockers(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  sd_bus* raw = nullptr;
  sd_id128_t id{};
  sd_id128_randomize(&id);
  sd_bus_new(&raw);
  sd::Bus server(raw);
  sd_bus_set_fd(raw, fds[0], fds[0]);
  // With no broker in between, one end must play the server in the handshake, under an id of its
  // own.
  sd_bus_set_server(raw, 1, id);
  sd_bus_start(raw);
  sd_bus_new(&raw);
  sd::Bus client(raw);
  sd_bus_set_fd(raw, fds[1], fds[1]);
  sd_bus_start(raw);

  auto exporter = DBusMenuExporter::create(server.get(), "/MenuBar", {});
  if (!exporter) std::abort();
  (*exporter)->show(menuWithBlockers(static_cast<int>(state.range(0))));

  std::atomic<bool> stop = false;
  std::thread serving([&] {
    while (!stop) {
      const int r = sd_bus_process(server.get(), nullptr);
      if (r < 0) break;
      // 0 means nothing was pending. The wait is capped at 10,000 microseconds, or 10 ms, so a set
      // stop flag is noticed without further traffic.
      if (r == 0) sd_bus_wait(server.get(), 10'000);
    }
  });
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    // Parent 0 is the root, depth -1 the whole tree, and the empty name list asks for every
    // property.
    if (sd_bus_call_method(client.get(), nullptr, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           nullptr, &reply, "iias", 0, -1, 0) < 0) {
      state.SkipWithError("GetLayout failed");
    }
    benchmark::DoNotOptimize(reply);
    sd_bus_message_unref(reply);
  }
  stop = true;
  serving.join();
}
BENCHMARK(BM_GetLayoutWith100Blockers)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnwick
