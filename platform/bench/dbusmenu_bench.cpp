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

// For 100 blockers this makes 108 entries at the top level (the toggle, two groups of a separator,
// a header and 50 programs, then a separator, the mode entry and the quit entry) and 2 in the
// submenu. An odd count loses one program to the integer division.
std::shared_ptr<Menu> menuWithBlockers(int blockers) {
  auto menu = std::make_shared<Menu>();
  auto toggle = MenuItem::make("Prevent Sleep", [](MenuItem&) {});
  toggle->toggles = true;
  menu->addItem(toggle);
  for (int group = 0; group < 2; ++group) {
    menu->addItem(MenuItem::separatorItem());
    menu->addItem(MenuItem::sectionHeader(group == 0 ? "Also Preventing Display Sleep"
                                                     : "Also Preventing System Sleep"));
    for (int i = 0; i < blockers / 2; ++i) {
      auto item = MenuItem::make("Application_" + std::to_string(i), [](MenuItem&) {});
      // The halves carry different properties: an icon name and a tooltip in the first, a disabled
      // state in the second.
      if (group == 0) {
        item->image = MenuImage{"application-x-executable"};
        item->toolTip = "Bring Application " + std::to_string(i) + " to the front";
      } else {
        item->enabled = false;
      }
      menu->addItem(item);
    }
  }
  menu->addItem(MenuItem::separatorItem());
  auto modes = std::make_shared<Menu>();
  for (const char* mode : {"Prevent Display Sleep", "Prevent Idle Sleep"}) {
    auto item = MenuItem::make(mode, [](MenuItem&) {});
    item->toggles = true;
    modes->addItem(item);
  }
  auto mode = MenuItem::make("Mode");
  mode->submenu = modes;
  menu->addItem(mode);
  menu->addItem(MenuItem::make(
      "Quit Tarnwick", [](MenuItem&) {}, "q"));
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
  // No bus daemon is involved: this end of the pair plays the server, which needs an id to present
  // to the client.
  sd_bus_set_server(raw, 1, id);
  sd_bus_start(raw);
  sd_bus_new(&raw);
  sd::Bus client(raw);
  sd_bus_set_fd(raw, fds[1], fds[1]);
  sd_bus_start(raw);

  auto exporter = DBusMenuExporter::create(server.get(), "/MenuBar", {});
  if (!exporter) std::abort();
  (*exporter)->setMenu(menuWithBlockers(static_cast<int>(state.range(0))));

  std::atomic<bool> stop = false;
  // A bus connection is not thread safe, so from here to join() the server and its exporter are
  // left to this thread. It has to run before the first call, which waits for the server's part of
  // the handshake.
  std::thread serving([&] {
    while (!stop) {
      const int r = sd_bus_process(server.get(), nullptr);
      if (r < 0) break;
      // Waits at most 10 ms, so that the thread soon sees `stop` when no call comes in.
      if (r == 0) sd_bus_wait(server.get(), 10'000);
    }
  });
  for (auto _ : state) {
    sd_bus_message* reply = nullptr;
    // Item 0 is the root, depth -1 takes in the submenu, and an array of 0 names asks for all
    // properties.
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
