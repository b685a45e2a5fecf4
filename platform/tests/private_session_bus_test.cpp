// SPDX-License-Identifier: GPL-3.0-or-later

// Self-test of the private session bus: the one bus a test's process and its children can reach,
// its variables put back after it, and the names on it.

#include "platform/tests/support/private_session_bus.hpp"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSessionBus;
using testing::Subprocess;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the test's thread
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

class APrivateSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = PrivateSessionBus::unavailableReason()) GTEST_SKIP() << *reason;
  }
};

TEST_F(APrivateSessionBus, IsTheOnlyBusTheProcessAndItsChildrenReach) {
  const PrivateSessionBus bus;
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), bus.sessionBusAddress());
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), bus.systemBusAddress());
  EXPECT_TRUE(std::filesystem::is_directory(bus.directory()));
  EXPECT_EQ(bus.systemBusAddress().rfind("unix:path=" + bus.directory() + "/", 0), 0U)
      << bus.systemBusAddress();

  // The session bus answers, through the variable as the program finds it.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_user(&raw), 0);
  const sd::Bus session(raw);
  const char* unique = nullptr;
  EXPECT_GE(sd_bus_get_unique_name(session.get(), &unique), 0);

  // Nothing listens where the system bus would be: neither the machine's bus nor its logind is
  // reached.
  raw = nullptr;
  EXPECT_LT(sd_bus_open_system(&raw), 0);
  sd_bus_unref(raw);
  EXPECT_THROW(testing::connectBus(bus.systemBusAddress()), std::runtime_error);

  Subprocess child(
      {"sh", "-c", R"(echo "$DBUS_SESSION_BUS_ADDRESS"; echo "$DBUS_SYSTEM_BUS_ADDRESS")"});
  child.closeStdin();
  ASSERT_EQ(child.waitExit(10s), 0) << child.stderrText();
  EXPECT_EQ(child.stdoutText(), bus.sessionBusAddress() + "\n" + bus.systemBusAddress() + "\n");
}

TEST_F(APrivateSessionBus, PutsTheVariablesBackAndLeavesNothingBehind) {
  // NOLINTBEGIN(concurrency-mt-unsafe): the test's thread
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere/session", 1), 0);
  ASSERT_EQ(::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"), 0);
  std::string folder;
  std::string address;
  {
    const PrivateSessionBus first;
    folder = first.directory();
    address = first.sessionBusAddress();
    const PrivateSessionBus second;  // beside the first, as another test's would be
    EXPECT_NE(second.directory(), folder);
    EXPECT_NE(second.sessionBusAddress(), address);
    EXPECT_NE(second.systemBusAddress(), first.systemBusAddress());
  }
  EXPECT_EQ(env("DBUS_SESSION_BUS_ADDRESS"), "unix:path=/nowhere/session");
  EXPECT_EQ(env("DBUS_SYSTEM_BUS_ADDRESS"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_THROW(testing::connectBus(address), std::runtime_error);
  ASSERT_EQ(::unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
  // NOLINTEND(concurrency-mt-unsafe)
}

TEST_F(APrivateSessionBus, TellsWhenANameHasAnOwnerAndWhoseItIs) {
  PrivateSessionBus bus;
  EXPECT_FALSE(bus.waitForSessionName("org.example.Nobody", 100ms));
  const sd::Bus peer = testing::connectBus(bus.sessionBusAddress());
  ASSERT_GE(sd_bus_request_name(peer.get(), "org.example.Peer", 0), 0);
  EXPECT_TRUE(bus.waitForSessionName("org.example.Peer"));
  const char* unique = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(peer.get(), &unique), 0);
  EXPECT_EQ(bus.waitForSessionNameOf(::getpid(), "org.example.Peer"), unique);
  EXPECT_EQ(testing::processBehind(peer.get(), unique), ::getpid());
  EXPECT_EQ(bus.waitForSessionNameOf(::getpid() + 1, "org.example.Peer", 100ms), "");
}

}  // namespace
}  // namespace tarnwick
