// SPDX-License-Identifier: GPL-3.0-or-later

// The automatic rules end to end: the program in a tray with the real logind, and what a rule
// follows (the real systemd user manager's application units), turning it on and off.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/mpv.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/program_in_tray.hpp"
#include "platform/tests/support/user_manager.hpp"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using testing::Inhibitor;
using testing::Mpv;
using testing::PrivateBuses;
using testing::runCommandLine;
using testing::UserManager;

class AnAutomaticRule : public testing::ProgramInATray<PrivateBuses> {
 protected:
  // Whether logind lists the program's one lock and no other of its own.
  bool held() {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return buses().waitForInhibitors([pid](const std::vector<Inhibitor>& list) {
      return std::count_if(list.begin(), list.end(),
                           [pid](const Inhibitor& lock) { return lock.pid == pid; }) == 1;
    });
  }
  bool released() {
    const auto pid = static_cast<std::uint32_t>(tarnwick().pid());
    return buses().waitForInhibitors([pid](const std::vector<Inhibitor>& list) {
      return std::none_of(list.begin(), list.end(),
                          [pid](const Inhibitor& lock) { return lock.pid == pid; });
    });
  }
};

TEST_F(AnAutomaticRule, KeepsItOnWhileTheApplicationRuns) {
  if (auto reason = UserManager::unavailableReason()) GTEST_SKIP() << *reason;
  UserManager manager(buses().sessionBus());
  // The application as it is installed, with its name.
  const std::string data = buses().directory() + "/data";
  std::filesystem::create_directories(data + "/applications");
  std::ofstream(data + "/applications/org.example.Editor.desktop")
      << "[Desktop Entry]\nType=Application\nName=Editor\nExec=editor\n";
  tarnwick().signal(SIGTERM);
  ASSERT_EQ(tarnwick().waitExit(std::chrono::seconds(10)), 0);
  start({{"XDG_DATA_HOME", data}, {"XDG_DATA_DIRS", data}});

  ASSERT_EQ(runCommandLine({"--auto", "app:org.example.Editor"}).status, 0);
  EXPECT_EQ(runCommandLine({"--status"}).status, 1);
  {
    // Started as GNOME and KDE start applications: in a scope of its own.
    const auto editor = manager.runScope("app-gnome-org.example.Editor-4242.scope");
    ASSERT_TRUE(held());
    EXPECT_THAT(host().itemProperty("ToolTip"),
                HasSubstr("Keeping the computer awake while Editor runs"));
    const testing::CommandRun status = runCommandLine({"--status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out,
              "Tarnwick is on: keeping the computer awake while Editor runs\n"
              "Automatic: on while org.example.Editor.desktop runs\n");
    editor->closeStdin();
    EXPECT_TRUE(released());
  }
  // Turned off while it runs, it stays off until the application starts again.
  auto again = manager.runScope("app-gnome-org.example.Editor-4243.scope");
  ASSERT_TRUE(held());
  ASSERT_EQ(runCommandLine({"--off"}).status, 0);
  EXPECT_TRUE(released());
  auto second = manager.runScope("app-gnome-org.example.Editor-4244.scope");
  EXPECT_EQ(runCommandLine({"--status"}).status, 1);
  // Stopped through the manager, which has said so to the program once it answers.
  manager.stopUnit("app-gnome-org.example.Editor-4243.scope");
  manager.stopUnit("app-gnome-org.example.Editor-4244.scope");
  auto third = manager.runScope("app-gnome-org.example.Editor-4245.scope");
  EXPECT_TRUE(held());
}

TEST_F(AnAutomaticRule, KeepsItOnWhileMediaPlays) {
  if (auto missing = testing::mpvMissing()) GTEST_SKIP() << *missing;
  ASSERT_EQ(runCommandLine({"--auto", "media", "--mode", "display"}).status, 0);
  {
    Mpv player(buses().directory(), 1);
    ASSERT_TRUE(held());
    EXPECT_THAT(host().itemProperty("ToolTip"),
                HasSubstr("Keeping the display awake while mpv plays media"));
    EXPECT_EQ(runCommandLine({"--status"}).out,
              "Tarnwick is on: keeping the display awake while mpv plays media\n"
              "Automatic: on while media plays\n");
    // Paused, it keeps nothing awake; playing again, it does.
    player.command(R"({"command": ["set_property", "pause", true]})");
    ASSERT_TRUE(released());
    player.command(R"({"command": ["set_property", "pause", false]})");
    ASSERT_TRUE(held());
    // Turned off while it plays, it stays off while the same player plays on.
    ASSERT_EQ(runCommandLine({"--off"}).status, 0);
    ASSERT_TRUE(released());
    EXPECT_EQ(runCommandLine({"--status"}).status, 1);
    // Gone from the bus as the program hears it: a connection of the test's own hears the name
    // go, and the bus tells everyone in the same order.
    sd::Bus listener = testing::connectBus(buses().sessionBusAddress());
    bool gone = false;
    sd_bus_slot* slot = nullptr;
    testing::checkBus(sd_bus_match_signal(
                          listener.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "NameOwnerChanged",
                          [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                            const char* name = nullptr;
                            const char* before = nullptr;
                            const char* after = nullptr;
                            if (sd_bus_message_read(m, "sss", &name, &before, &after) >= 0 &&
                                std::string_view(name) == "org.mpris.MediaPlayer2.mpv" &&
                                *after == '\0') {
                              *static_cast<bool*>(userdata) = true;
                            }
                            return 0;
                          },
                          &gone),
                      "match");
    const sd::Slot match(slot);
    player.kill();
    ASSERT_TRUE(testing::serveUntil(listener.get(), [&] { return gone; }));
  }
  // Once it has gone, the next one counts.
  Mpv next(buses().directory(), 2);
  EXPECT_TRUE(held());
}

}  // namespace
}  // namespace tarnwick
