// SPDX-License-Identifier: GPL-3.0-or-later

// What the update check shows: notifications as a listener on a private session bus receives
// them, the action that opens a new release's page, and standard error without a service.

#include "platform/tray/notifications.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <systemd/sd-event.h>

#include <cstdlib>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/http_server.hpp"
#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/session_bus_test.hpp"
#include "platform/tests/support/tray_host.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = UpdateCheckOutcome::Kind;

// org.freedesktop.Notifications as the test plays it: it records what it is asked to show and
// answers with ids from 40 on.
class Listener {
 public:
  struct Shown {
    std::string application;
    std::string summary;
    std::string body;
    // Flat, as it comes over the bus: each action's key is followed by its label, so one action
    // fills two entries.
    std::vector<std::string> actions;
  };

  // Has a connection of its own but is driven by the given loop, so calls are answered while a
  // test runs that loop. The vtable gets `this` as its userdata, so a Listener must stay where it
  // was built; the fixture builds it in place in an optional.
  Listener(const std::string& address, sd_event* loop) : bus_(testing::connectBus(address)) {
    sd_bus_slot* slot = nullptr;
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, "/org/freedesktop/Notifications",
                                       "org.freedesktop.Notifications", kVtable, this),
              0);
    object_.reset(slot);
    EXPECT_GE(sd_bus_attach_event(bus_.get(), loop, 0), 0);
    // Requested last: by the time a caller can find the name, the object behind it is registered.
    // The call waits for the bus's reply, so the request is settled when the constructor returns.
    EXPECT_GE(sd_bus_request_name(bus_.get(), "org.freedesktop.Notifications", 0), 0);
  }
  // Runs before the members are destroyed, so the loop lets go of the connection while bus_ still
  // exists.
  ~Listener() { sd_bus_detach_event(bus_.get()); }

  // Stands in for the user's click. The id and action are not checked against shown, so a test can
  // also send pairs that no notification offers.
  void invoke(std::uint32_t id, const char* action) {
    EXPECT_GE(
        sd_bus_emit_signal(bus_.get(), "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "ActionInvoked", "us", id, action),
        0);
  }

  std::vector<Shown> shown;

 private:
  // Reads the leading arguments and the actions and leaves the hints and timeout unread. A
  // negative return makes sd-bus answer the caller with an error.
  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Listener*>(userdata);
    Shown notification;
    const char* application = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (int r = sd_bus_message_read(m, "susss", &application, &replaces, &icon, &summary, &body);
        r < 0) {
      return r;
    }
    notification.application = application;
    notification.summary = summary;
    notification.body = body;
    if (int r = sd_bus_message_enter_container(m, 'a', "s"); r < 0) return r;
    const char* action = nullptr;
    // At the array's end the call returns 0. Nothing behind the array is read, so the container is
    // not exited.
    while (sd_bus_message_read_basic(m, 's', &action) > 0)
      notification.actions.emplace_back(action);
    self->shown.push_back(notification);
    // Counted after the push: the first notification gets 39 + 1 = 40, the second 41. The cast
    // matters because "u" takes a 32-bit value from the variable arguments.
    return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(39 + self->shown.size()));
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &Listener::onNotify,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL("ActionInvoked", "us", 0), SD_BUS_VTABLE_END};

  sd::Bus bus_;
  sd::Slot object_;
};

class AnUpdateNotifier : public testing::OnPrivateSessionBus {
 protected:
  // Both depend on the base fixture's bus or loop, so they go before the base class tears down.
  void TearDown() override {
    notifier_.reset();
    listener_.reset();
    OnPrivateSessionBus::TearDown();
  }

  // Built at the first call, so a test can put up the listener first or leave it out. Both
  // callbacks record what they get instead of printing it or opening a browser.
  UpdateNotifier& notifier() {
    if (!notifier_) {
      notifier_.emplace(
          bus_.get(), [this](const std::string& line) { fallback_.push_back(line); },
          [this](const std::string& address) { opened_.push_back(address); });
    }
    return *notifier_;
  }

  std::optional<Listener> listener_;
  std::optional<UpdateNotifier> notifier_;
  std::vector<std::string> fallback_;
  std::vector<std::string> opened_;
};

const UpdateCheckOutcome kNewer{Kind::newer, "Tarnwick 2.0.0 is available",
                                "You have version 1.0.0.", "https://example.org/releases/2.0.0"};
const UpdateCheckOutcome kCurrent{
    Kind::current, "Tarnwick is up to date", "You have the newest version, 1.0.0.", {}};
const UpdateCheckOutcome kFailed{
    Kind::failed, "Could not check for updates", "The update server did not answer in time.", {}};

TEST_F(AnUpdateNotifier, ShowsEachOutcomeAndOpensANewReleasesPageOnItsAction) {
  listener_.emplace(buses_->sessionBusAddress(), loop_.get());
  notifier().show(kNewer);
  notifier().show(kCurrent);
  notifier().show(kFailed);
  ASSERT_TRUE(runUntil([&] { return listener_->shown.size() == 3; }));
  const auto& shown = listener_->shown;
  EXPECT_EQ(shown[0].application, "Tarnwick");
  EXPECT_EQ(shown[0].summary, "Tarnwick 2.0.0 is available");
  EXPECT_EQ(shown[0].body, "You have version 1.0.0.");
  EXPECT_THAT(shown[0].actions, ElementsAre("default", "Open the release page"));
  EXPECT_EQ(shown[1].summary, "Tarnwick is up to date");
  EXPECT_THAT(shown[1].actions, IsEmpty());
  EXPECT_EQ(shown[2].body, "The update server did not answer in time.");

  // Only the new release's notification opens anything, and only on its action.
  listener_->invoke(41, "default");
  listener_->invoke(40, "something-else");
  listener_->invoke(40, "default");
  // Signals from one sender arrive in the order sent, so once the last one has opened the page,
  // the two before it have been handled. A single entry in opened_ then shows that they opened
  // nothing.
  ASSERT_TRUE(runUntil([&] { return !opened_.empty(); }));
  EXPECT_THAT(opened_, ElementsAre("https://example.org/releases/2.0.0"));
  EXPECT_THAT(fallback_, IsEmpty());
}

TEST_F(AnUpdateNotifier, SaysItOnStandardErrorWithoutANotificationService) {
  notifier().show(kFailed);
  ASSERT_TRUE(runUntil([&] { return !fallback_.empty(); }));
  EXPECT_THAT(fallback_, ElementsAre("Could not check for updates: The update server did not "
                                     "answer in time."));
}

// Neither the portal (nobody on the test's bus owns its name) nor xdg-open (not on the PATH) can
// open the page: the fallback says so. An address that is not https is not even tried.
TEST_F(AnUpdateNotifier, SaysSoWhenNothingCanOpenThePage) {
  const std::string nowhere = buses_->directory() + "/no-programs";
  ASSERT_EQ(::mkdir(nowhere.c_str(), 0700), 0);
  const char* path = std::getenv("PATH");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  const std::string before = path != nullptr ? path : "";
  ASSERT_EQ(::setenv("PATH", nowhere.c_str(), 1), 0);
  // Built without the opening callback that notifier() passes, so openWithDesktop is tested with a
  // notifier that has just the fallback.
  UpdateNotifier notifier(bus_.get(),
                          [this](const std::string& line) { fallback_.push_back(line); });
  notifier.openWithDesktop("http://example.org/releases/2.0.0");
  notifier.openWithDesktop("https://example.org/releases/2.0.0");
  const bool said = runUntil([&] { return !fallback_.empty(); });
  // PATH is put back before said is asserted: a failing ASSERT leaves the test at once, and later
  // tests in this process would keep the empty directory as their PATH.
  ASSERT_EQ(::setenv("PATH", before.c_str(), 1), 0);
  ASSERT_TRUE(said);
  EXPECT_THAT(fallback_, ElementsAre("could not open https://example.org/releases/2.0.0: running "
                                     "xdg-open: No such file or directory"));
}

TEST(UpdateNotifierWithoutABus, SaysItOnStandardError) {
  std::vector<std::string> lines;
  UpdateNotifier notifier(nullptr, [&](const std::string& line) { lines.push_back(line); });
  // No loop runs between this call and the check, so without a bus the line must be written before
  // show returns.
  notifier.show(kCurrent);
  EXPECT_THAT(lines, ElementsAre("Tarnwick is up to date: You have the newest version, 1.0.0."));
}

// The program built with a feed on loopback, in the project's tray host, with the listener as the
// desktop's notification service: "Check for Updates…" as a user meets it.
TEST_F(AnUpdateNotifier, ReportsEachCheckFromTheMenuOfTheRunningProgram) {
  std::optional<testing::LoopbackHttpServer> server;
  ASSERT_NO_THROW(server.emplace());
  listener_.emplace(buses_->sessionBusAddress(), loop_.get());
  testing::TrayHost host(buses_->sessionBusAddress());
  testing::Subprocess tarnwick({TARNWICK_WITH_LOCAL_FEED},
                               {{"XDG_CONFIG_HOME", buses_->directory() + "/config"},
                                {"LANG", "C.UTF-8"},
                                {"TARNWICK_TEST_FEED", server->address("/feed.json")}});
  ASSERT_TRUE(host.waitForItem()) << tarnwick.stderrText();

  // Opens the menu and chooses the update item; whether it could be chosen.
  const auto checkFromMenu = [&] {
    // Announces the opening before reading the layout, so that the program can bring the item's
    // enabled state up to date first.
    host.aboutToShow();
    const auto menu = host.layout();
    const auto* item = testing::findLabel(menu, "Check for Updates\u2026");
    EXPECT_NE(item, nullptr);
    if (item == nullptr || item->property("enabled") == "false") return false;
    host.click(item->id);
    return true;
  };
  // The middle case shows that the program counts 1.0.0 as its own version. The last sends that
  // same version with an http page, and the whole answer is refused: it ends as a failed check,
  // not as "up to date".
  const struct {
    std::function<void()> serve;
    std::string summary;
  } cases[] = {
      {[&] { server->respondJson(R"({"version": "1.2.0", "page": "https://example.org/r"})"); },
       "Tarnwick 1.2.0 is available"},
      {[&] { server->respondJson(R"({"version": "1.0.0", "page": "https://example.org/r"})"); },
       "Tarnwick is up to date"},
      {[&] { server->respondJson(R"({"version": "1.0.0", "page": "http://example.org/r"})"); },
       "Could not check for updates"},
  };
  for (const auto& c : cases) {
    c.serve();
    // Waiting for the count to grow keeps an earlier case's notification from passing for this
    // one. The next round also needs the item to be enabled again after this outcome.
    const std::size_t before = listener_->shown.size();
    ASSERT_TRUE(checkFromMenu()) << c.summary;
    ASSERT_TRUE(runUntil([&] { return listener_->shown.size() > before; })) << c.summary;
    EXPECT_EQ(listener_->shown.back().summary, c.summary);
  }

  // While a check waits for the server, the item is disabled at the next opening.
  server->silent();
  ASSERT_TRUE(checkFromMenu());
  // The check started just above is still unanswered, so the item is found but disabled. A missing
  // item would return false too, but fails the EXPECT_NE inside the lambda.
  EXPECT_FALSE(checkFromMenu());
}

}  // namespace
}  // namespace tarnwick
