// SPDX-License-Identifier: GPL-3.0-or-later

// The session's own inhibitions, against services the test plays on a private session bus: which
// services are asked for which mode, refusals, answers that come after the inhibition was given
// up, and services that leave and come back.

#include "platform/locks/session_inhibitor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-event.h>

#include <functional>

#include "engine/tests/fakes.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/private_session_bus.hpp"
#include "platform/tests/support/session_bus_test.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Puts fake inhibiting services on a private session bus and checks what the inhibitor asks of
// them as holds come and go. A test serves one or more names, drives the fixture's single
// inhibitor through hold and release, and runs the loop until the recorded calls, heldWith or the
// reported errors show the awaited state. The fakes share the fixture's event loop, so they answer
// only while it runs, which is why expectations follow a wait. The last test also puts a desktop
// service over a fake logind, with this strength that calls no lock weak.
struct StrongLocks final : LockStrength {
  [[nodiscard]] bool weak(AssertionId /*id*/) const override { return false; }
};
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One inhibiting service as the test plays it, on a connection of its own: it records the
// calls ("Inhibit <reason> <flags>", "release <cookie>") and answers as it is told.
class FakeService {
 public:
  // With hold the call is kept in held, to be answered later by grantHeld or left until the
  // caller's timeout runs out.
  enum class Answer { grant, refuse, hold };

  // The name picks the object path, interface and signatures; a name that is neither GNOME's nor
  // the power manager's gets the screen saver's.
  FakeService(const std::string& address, sd_event* loop, const char* name)
      : bus_(testing::connectBus(address)), name_(name) {
    const bool gnome = name_ == SessionInhibitor::kGnomeSession;
    const char* path = gnome ? "/org/gnome/SessionManager"
                       : name_ == SessionInhibitor::kPowerManagement
                           ? "/org/freedesktop/PowerManagement/Inhibit"
                           : "/org/freedesktop/ScreenSaver";
    const char* interface = gnome ? "org.gnome.SessionManager"
                            : name_ == SessionInhibitor::kPowerManagement
                                ? "org.freedesktop.PowerManagement.Inhibit"
                                : "org.freedesktop.ScreenSaver";
    // sd-bus keeps a pointer to this table instead of copying it, so the table is a member and is
    // declared before object_, whose slot must go first. GNOME's Inhibit also takes a window id
    // and flags, and its release method is spelled with a small i.
    vtable_ = {SD_BUS_VTABLE_START(0),
               SD_BUS_METHOD("Inhibit", gnome ? "susu" : "ss", "u", &onInhibit,
                             SD_BUS_VTABLE_UNPRIVILEGED),
               SD_BUS_METHOD(gnome ? "Uninhibit" : "UnInhibit", "u", "", &onRelease,
                             SD_BUS_VTABLE_UNPRIVILEGED),
               SD_BUS_VTABLE_END};
    sd_bus_slot* slot = nullptr;
    // The handlers get this pointer back as userdata, so a fake must not move once it is built;
    // services_ therefore holds it by unique_ptr.
    EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, path, interface, vtable_.data(), this),
              0);
    object_.reset(slot);
    EXPECT_GE(sd_bus_attach_event(bus_.get(), loop, 0), 0);
    // The name is asked for only after the object is in place, so whoever sees the name can call
    // it at once. Queueing lets a second fake wait behind the present owner where the request
    // would otherwise fail.
    EXPECT_GE(sd_bus_request_name(bus_.get(), name, SD_BUS_NAME_QUEUE), 0);
  }
  // Takes the connection off the shared loop before the members are destroyed.
  ~FakeService() { sd_bus_detach_event(bus_.get()); }

  Answer answer = Answer::grant;
  std::vector<std::string> calls;
  sd::Message held;  // the Inhibit call left unanswered

  // Gives the name up, or asks for it again (queued behind a present owner).
  void dropName() { EXPECT_GE(sd_bus_release_name(bus_.get(), name_.c_str()), 0); }
  void takeName() {
    EXPECT_GE(sd_bus_request_name(bus_.get(), name_.c_str(), SD_BUS_NAME_QUEUE), 0);
  }
  // Inhibitions granted and not released, by this connection.
  [[nodiscard]] long outstanding() const {
    // Adds one for a recorded Inhibit and takes one off for any other entry, which can only be a
    // release. Inhibit, release 1, Inhibit gives 1. A refused or held Inhibit counts too, so the
    // tests that use this leave the answer at grant.
    long count = 0;
    for (const auto& call : calls) count += call.starts_with("Inhibit ") ? 1 : -1;
    return count;
  }

  // The cookie is the test's choice and does not advance cookie_. A failed assertion here leaves
  // only this function, not the calling test.
  void grantHeld(std::uint32_t cookie) {
    ASSERT_NE(held, nullptr);
    EXPECT_GE(sd_bus_reply_method_return(held.get(), "u", cookie), 0);
    held.reset();
  }

 private:
  static int onInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<FakeService*>(userdata);
    const char* application = nullptr;
    const char* reason = nullptr;
    std::uint32_t flags = 0;
    if (self->name_ == SessionInhibitor::kGnomeSession) {
      std::uint32_t xid = 0;
      if (int r = sd_bus_message_read(m, "susu", &application, &xid, &reason, &flags); r < 0) {
        return r;
      }
    } else if (int r = sd_bus_message_read(m, "ss", &application, &reason); r < 0) {
      return r;
    }
    // Recorded before the answer is chosen, so refused and held calls show up as well. Flags are
    // appended only when they are not zero: "Inhibit Tarnwick system 4" from GNOME, "Inhibit
    // Tarnwick system" from the others, which have none.
    self->calls.push_back(std::string("Inhibit ") + application + " " + reason +
                          (flags != 0 ? " " + std::to_string(flags) : ""));
    switch (self->answer) {
      case Answer::grant:
        // Counts up before use, so the first cookie on a connection is 1.
        return sd_bus_reply_method_return(m, "u", ++self->cookie_);
      case Answer::refuse:
        // Setting the error returns a negative value, which makes sd-bus send it to the caller as
        // the reply.
        return sd_bus_error_set(error, "org.example.Error.Refused", "not today");
      case Answer::hold:
        // sd-bus only lends the message for the length of the callback, so a reference is taken to
        // answer it later. Returning 1 marks the call as handled, with no reply sent yet.
        self->held.reset(sd_bus_message_ref(m));
        return 1;
    }
    return 1;
  }
  static int onRelease(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeService*>(userdata);
    std::uint32_t cookie = 0;
    if (int r = sd_bus_message_read(m, "u", &cookie); r < 0) return r;
    // The cookie is written down as it came, without a check that it was granted; the tests
    // compare it instead.
    self->calls.push_back("release " + std::to_string(cookie));
    return sd_bus_reply_method_return(m, "");
  }

  sd::Bus bus_;
  std::string name_;
  std::vector<sd_bus_vtable> vtable_;
  sd::Slot object_;
  std::uint32_t cookie_ = 0;
};

class ASessionInhibitor : public testing::OnPrivateSessionBus {
 protected:
  // The inhibitor goes while its bus and the fakes still exist, then the fakes leave the loop, and
  // only then does the base fixture tear down.
  void TearDown() override {
    inhibitor_.reset();
    services_.clear();
    OnPrivateSessionBus::TearDown();
  }

  // The reference stays good when more services are added, because the vector holds pointers; it
  // ends with services_.clear().
  FakeService& serve(const char* name) {
    return *services_.emplace_back(
        std::make_unique<FakeService>(buses_->sessionBusAddress(), loop_.get(), name));
  }
  // Built at the first call, so only that call's timeout counts and later ones merely return the
  // same object. Errors are kept as text in errors_.
  SessionInhibitor& inhibitor(std::chrono::microseconds timeout = SessionInhibitor::kTimeout) {
    if (!inhibitor_) {
      inhibitor_.emplace(
          bus_.get(), [this](const Error& error) { errors_.push_back(error.describe()); }, timeout);
    }
    return *inhibitor_;
  }

  std::vector<std::unique_ptr<FakeService>> services_;
  std::optional<SessionInhibitor> inhibitor_;
  std::vector<std::string> errors_;
};

TEST_F(ASessionInhibitor, AsksGnomeAloneWhereItIsThere) {
  auto& gnome = serve(SessionInhibitor::kGnomeSession);
  auto& power = serve(SessionInhibitor::kPowerManagement);
  auto& screen = serve(SessionInhibitor::kScreenSaver);
  inhibitor().hold(1, SessionInhibitor::Kind::display, "Tarnwick: Prevent Display Sleep");
  ASSERT_TRUE(runUntil([&] { return !inhibitor().heldWith().empty(); }));
  // GNOME is told the mode through the flags: 8 for the display hold here, 4 for the system hold
  // below.
  EXPECT_THAT(gnome.calls, ElementsAre("Inhibit Tarnwick Tarnwick: Prevent Display Sleep 8"));
  inhibitor().release(1);
  inhibitor().hold(2, SessionInhibitor::Kind::system, "Tarnwick: Prevent Idle Sleep");
  ASSERT_TRUE(runUntil([&] { return gnome.calls.size() == 3; }));
  EXPECT_THAT(gnome.calls,
              ElementsAre("Inhibit Tarnwick Tarnwick: Prevent Display Sleep 8", "release 1",
                          "Inhibit Tarnwick Tarnwick: Prevent Idle Sleep 4"));
  // Both were on the bus the whole time, so empty lists mean they were passed over for GNOME.
  EXPECT_THAT(power.calls, IsEmpty());
  EXPECT_THAT(screen.calls, IsEmpty());
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(ASessionInhibitor, AsksThePowerManagerForBothAndTheScreenSaverForTheDisplay) {
  auto& power = serve(SessionInhibitor::kPowerManagement);
  auto& screen = serve(SessionInhibitor::kScreenSaver);
  inhibitor().hold(1, SessionInhibitor::Kind::display, "display");
  ASSERT_TRUE(runUntil([&] { return inhibitor().heldWith().size() == 2; }));
  EXPECT_THAT(inhibitor().heldWith(), UnorderedElementsAre(SessionInhibitor::kPowerManagement,
                                                           SessionInhibitor::kScreenSaver));
  inhibitor().release(1);
  inhibitor().hold(2, SessionInhibitor::Kind::system, "system");
  // The display hold makes an Inhibit and a release at both services; the system hold adds a third
  // call at the power manager alone.
  ASSERT_TRUE(runUntil([&] { return power.calls.size() == 3 && screen.calls.size() == 2; }));
  EXPECT_THAT(power.calls,
              ElementsAre("Inhibit Tarnwick display", "release 1", "Inhibit Tarnwick system"));
  EXPECT_THAT(screen.calls, ElementsAre("Inhibit Tarnwick display", "release 1"));
  // A fake records a call before its reply has reached the inhibitor, so heldWith may lag behind
  // the calls and needs a wait of its own.
  EXPECT_TRUE(runUntil([&] { return inhibitor().heldWith().size() == 1; }));
  EXPECT_THAT(inhibitor().heldWith(), ElementsAre(SessionInhibitor::kPowerManagement));
}

TEST_F(ASessionInhibitor, LeavesBlankingAndSleepToLogindWherePowerDevilIsThere) {
  auto& power = serve(SessionInhibitor::kPowerManagement);
  auto& screen = serve(SessionInhibitor::kScreenSaver);
  inhibitor().hold(1, SessionInhibitor::Kind::display, "display");
  ASSERT_TRUE(runUntil([&] { return inhibitor().heldWith().size() == 2; }));

  auto powerDevil = testing::connectBus(buses_->sessionBusAddress());
  // Only the name matters here: this connection serves no object and is not on the loop.
  // Requesting the name waits for the bus's answer by itself.
  ASSERT_GE(sd_bus_request_name(powerDevil.get(), SessionInhibitor::kPowerDevil, 0), 0);
  ASSERT_TRUE(runUntil([&] { return power.outstanding() == 0 && screen.outstanding() == 0; }));
  EXPECT_THAT(inhibitor().heldWith(), IsEmpty());

  // And back to the doors when it is gone.
  ASSERT_GE(sd_bus_release_name(powerDevil.get(), SessionInhibitor::kPowerDevil), 0);
  EXPECT_TRUE(runUntil([&] { return power.outstanding() == 1 && screen.outstanding() == 1; }));
  // The hold was never released by the test, so the release and the second Inhibit come from
  // PowerDevil's arrival and departure alone.
  EXPECT_THAT(power.calls,
              ElementsAre("Inhibit Tarnwick display", "release 1", "Inhibit Tarnwick display"));
  EXPECT_THAT(errors_, IsEmpty());
}

// PowerDevil ignores a weak lock: beside one, its own sleep inhibition keeps the system up, and
// nothing else is asked (its screen is logind's strong idle lock's).
TEST_F(ASessionInhibitor, AsksPowerDevilForSleepBesideAWeakLock) {
  auto& power = serve(SessionInhibitor::kPowerManagement);
  auto& screen = serve(SessionInhibitor::kScreenSaver);
  inhibitor().hold(1, SessionInhibitor::Kind::display, "display");
  ASSERT_TRUE(runUntil([&] { return inhibitor().heldWith().size() == 2; }));
  auto powerDevil = testing::connectBus(buses_->sessionBusAddress());
  ASSERT_GE(sd_bus_request_name(powerDevil.get(), SessionInhibitor::kPowerDevil, 0), 0);
  ASSERT_TRUE(runUntil([&] { return power.outstanding() == 0 && screen.outstanding() == 0; }));

  // The last argument tells whether the lock beside the hold is weak. The display hold from above
  // is still in force too.
  inhibitor().hold(2, SessionInhibitor::Kind::system, "strong", false);
  inhibitor().hold(3, SessionInhibitor::Kind::system, "weak", true);
  ASSERT_TRUE(runUntil([&] { return !inhibitor().heldWith().empty(); }));
  EXPECT_THAT(inhibitor().heldWith(), ElementsAre(SessionInhibitor::kPowerManagement));
  EXPECT_EQ(power.outstanding(), 1);
  // Three holds are live, yet one inhibition is out, and it carries the weak hold's reason.
  EXPECT_EQ(power.calls.back(), "Inhibit Tarnwick weak");
  inhibitor().release(3);
  ASSERT_TRUE(runUntil([&] { return power.outstanding() == 0; }));
  // The same two calls as before the system holds, so the screen saver heard nothing more once
  // PowerDevil was there.
  EXPECT_THAT(screen.calls, ElementsAre("Inhibit Tarnwick display", "release 1"));
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(ASessionInhibitor, ReportsARefusalOnce) {
  serve(SessionInhibitor::kGnomeSession).answer = FakeService::Answer::refuse;
  inhibitor().hold(1, SessionInhibitor::Kind::display, "display");
  ASSERT_TRUE(runUntil([&] { return !errors_.empty(); }));
  // The report has to name the service and carry the service's own message, here the text
  // onInhibit sets.
  EXPECT_THAT(errors_[0], ::testing::HasSubstr("org.gnome.SessionManager"));
  EXPECT_THAT(errors_[0], ::testing::HasSubstr("not today"));
  EXPECT_THAT(inhibitor().heldWith(), IsEmpty());
}

TEST_F(ASessionInhibitor, ReportsAServiceThatDoesNotAnswer) {
  serve(SessionInhibitor::kGnomeSession).answer = FakeService::Answer::hold;
  // This is the first call to inhibitor() in the test, so the short timeout takes effect.
  inhibitor(200ms).hold(1, SessionInhibitor::Kind::display, "display");
  ASSERT_TRUE(runUntil([&] { return !errors_.empty(); }));
  EXPECT_THAT(errors_[0], ::testing::HasSubstr("org.gnome.SessionManager"));
}

TEST_F(ASessionInhibitor, ReleasesWhatIsGrantedAfterItWasGivenUp) {
  auto& gnome = serve(SessionInhibitor::kGnomeSession);
  gnome.answer = FakeService::Answer::hold;
  inhibitor().hold(1, SessionInhibitor::Kind::display, "display");
  // Waits until the call has reached the service, so that the release below falls between the
  // question and its answer.
  ASSERT_TRUE(runUntil([&] { return gnome.held != nullptr; }));
  inhibitor().release(1);
  // The fake's own counter would have given 1, so a "release 41" can only come from reading this
  // late reply.
  gnome.grantHeld(41);
  ASSERT_TRUE(runUntil([&] { return gnome.calls.size() == 2; }));
  EXPECT_EQ(gnome.calls[1], "release 41");
  EXPECT_THAT(inhibitor().heldWith(), IsEmpty());
  EXPECT_THAT(errors_, IsEmpty());
}

TEST_F(ASessionInhibitor, InhibitsAgainWithAServiceThatCameBack) {
  serve(SessionInhibitor::kGnomeSession);
  inhibitor().hold(1, SessionInhibitor::Kind::system, "system");
  ASSERT_TRUE(runUntil([&] { return !inhibitor().heldWith().empty(); }));
  // Destroys the first fake, so a reference to it must not be used after this; the test keeps
  // none.
  services_.clear();  // it leaves the bus, and its inhibitions with it
  ASSERT_TRUE(runUntil([&] { return inhibitor().heldWith().empty(); }));
  // A new fake starts with an empty call list, so the single entry checked below is the renewed
  // inhibition.
  auto& again = serve(SessionInhibitor::kGnomeSession);
  ASSERT_TRUE(runUntil([&] { return !inhibitor().heldWith().empty(); }));
  EXPECT_THAT(again.calls, ElementsAre("Inhibit Tarnwick system 4"));
}

// A service's name lent to another connection and taken back, again and again: each connection
// is asked at most once at a time, and nothing stays inhibited after the release.
TEST_F(ASessionInhibitor, KeepsOneInhibitionWhileTheServicesNameChangesHands) {
  for (const char* name : {SessionInhibitor::kPowerManagement, SessionInhibitor::kGnomeSession}) {
    SCOPED_TRACE(name);
    auto& first = serve(name);
    inhibitor().hold(1, SessionInhibitor::Kind::system, "system");
    ASSERT_TRUE(runUntil([&] { return first.outstanding() == 1; }));
    auto& second = serve(name);  // queued behind the first
    for (int cycle = 0; cycle < 20; ++cycle) {
      // One cycle moves the name to the second connection and back. The owner drops it only while
      // the other is queued, so it passes straight on, and both end the cycle in the places they
      // began it.
      first.dropName();  // the second has it
      ASSERT_TRUE(runUntil([&] { return second.outstanding() == 1 && first.outstanding() == 0; }))
          << cycle;
      first.takeName();  // queued again
      second.dropName();
      second.takeName();
      ASSERT_TRUE(runUntil([&] { return first.outstanding() == 1 && second.outstanding() == 0; }))
          << cycle;
    }
    inhibitor().release(1);
    ASSERT_TRUE(runUntil([&] { return first.outstanding() == 0; }));
    EXPECT_EQ(second.outstanding(), 0);
    EXPECT_THAT(errors_, IsEmpty());
    // The next name starts with a new inhibitor and no fakes left over; the order is that of
    // TearDown.
    inhibitor_.reset();
    services_.clear();
  }
}

TEST_F(ASessionInhibitor, NeverCostsTheLogindLock) {
  // logind decides; the session's refusal is reported, and the lock is held all the same.
  serve(SessionInhibitor::kGnomeSession).answer = FakeService::Answer::refuse;
  testing::Journal journal;
  testing::FakeAssertionService logind(journal);
  const StrongLocks strength;
  DesktopAssertionService assertions(logind, strength, inhibitor());
  std::optional<AssertionId> id;
  assertions.create(Prevents{.displaySleep = true}, "Tarnwick: Prevent Display Sleep",
                    [&](Result<AssertionId> created) {
                      if (created) id = *created;
                    });
  // Checked before the loop has run, so the lock must be granted within create itself, without
  // waiting for the session's answer.
  ASSERT_TRUE(id);
  ASSERT_TRUE(runUntil([&] { return !errors_.empty(); }));
  // By now the refusal has been reported, and logind's lock is still there until the release.
  EXPECT_THAT(logind.held, ElementsAre(*id));
  EXPECT_TRUE(assertions.release(*id));
  EXPECT_THAT(logind.held, IsEmpty());
}

}  // namespace
}  // namespace tarnwick
