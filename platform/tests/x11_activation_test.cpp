// SPDX-License-Identifier: GPL-3.0-or-later

// Bringing a window to the front on a real X server (Xvfb), with the test playing the window
// manager: it keeps _NET_CLIENT_LIST on the root window and receives the activation requests.

#include "platform/applications/x11_activation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::Subprocess;

// Replies and errors from xcb come from malloc, so a unique_ptr that owns one has to end in
// free(); its default delete would be undefined behaviour.
template <typename T>
struct Free {
  void operator()(T* pointer) const { std::free(pointer); }  // NOLINT(*-no-malloc)
};

TEST(X11Session, IsToldByTheSessionTypeThenByTheDisplays) {
  struct Case {
    const char* type;
    const char* display;
    const char* wayland;
    bool x11;
  };
  // A type of x11 or wayland settles the answer alone: "x11" gives true even with no DISPLAY. With
  // another type, such as "tty", or none, DISPLAY must be set and WAYLAND_DISPLAY absent. Empty
  // strings count as unset, so {"", "", nullptr} gives false.
  const Case cases[] = {
      {"x11", nullptr, nullptr, true},     {"wayland", ":0", nullptr, false},
      {"tty", ":0", nullptr, true},        {nullptr, ":0", nullptr, true},
      {nullptr, ":0", "wayland-0", false}, {"", "", nullptr, false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::map<std::string, const char*> env{
        {"XDG_SESSION_TYPE", c.type}, {"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}};
    // A null value stands for an unset variable, as with the real getenv. at() throws for a name
    // outside the three in the map, so reading any other variable fails the test.
    EXPECT_EQ(isX11Session([&](const char* name) { return env.at(name); }), c.x11)
        << (c.type ? c.type : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.wayland ? c.wayland : "-");
  }
}

TEST(WaylandSession, IsToldByTheSessionTypeThenByTheWaylandDisplay) {
  struct Case {
    const char* type;
    const char* display;
    const char* wayland;
    // The expected answer; `wayland` without the underscore is the value given to WAYLAND_DISPLAY.
    bool wayland_;
  };
  // The type wins here too: "x11" with "wayland-0" gives false, while "tty" with "wayland-0" gives
  // true. A DISPLAY beside "wayland-0" changes nothing, and an empty WAYLAND_DISPLAY counts as
  // unset.
  const Case cases[] = {
      {"wayland", ":0", nullptr, true},    {"x11", nullptr, "wayland-0", false},
      {"tty", nullptr, "wayland-0", true}, {nullptr, ":0", "wayland-0", true},
      {nullptr, ":0", nullptr, false},     {"", "", "", false},
      {nullptr, nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    const std::map<std::string, const char*> env{
        {"XDG_SESSION_TYPE", c.type}, {"DISPLAY", c.display}, {"WAYLAND_DISPLAY", c.wayland}};
    const auto getenv = [&](const char* name) { return env.at(name); };
    EXPECT_EQ(isWaylandSession(getenv), c.wayland_)
        << (c.type ? c.type : "-") << " " << (c.display ? c.display : "-") << " "
        << (c.wayland ? c.wayland : "-");
    // Never both: XWayland's windows are not raised as if they were all of them.
    EXPECT_FALSE(isWaylandSession(getenv) && isX11Session(getenv));
  }
}

// An Xvfb of the test's own, and a connection that acts as its window manager.
class X11Activation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::findExecutable("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    // With -displayfd 1 the server picks a free display number itself and prints it on stdout once
    // it is ready, so tests can run side by side. A line of "5" becomes the display ":5".
    server_ = std::make_unique<Subprocess>(std::vector<std::string>{
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"});
    std::string number;
    ASSERT_TRUE(server_->waitForStdoutLine(number, 10s)) << server_->stderrText();
    display_ = ":" + number;

    wm_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so failure shows only here, not
    // as a null pointer.
    ASSERT_EQ(xcb_connection_has_error(wm_), 0);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data->root;
    // The server grants this mask on a root window to one client at a time, which is what makes
    // that client the window manager. It also brings in the client messages that others send to
    // the root window.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    // The checked form with xcb_request_check waits for the server's verdict, so a refusal is seen
    // here instead of turning up later among the events.
    std::unique_ptr<xcb_generic_error_t, Free<xcb_generic_error_t>> refused(xcb_request_check(
        wm_, xcb_change_window_attributes_checked(wm_, root_, XCB_CW_EVENT_MASK, &mask)));
    ASSERT_EQ(refused, nullptr) << "another window manager runs on " << display_;
    clientList_ = atom("_NET_CLIENT_LIST");
    wmPid_ = atom("_NET_WM_PID");
    activeWindow_ = atom("_NET_ACTIVE_WINDOW");

    sd_event* event = nullptr;
    ASSERT_GE(sd_event_new(&event), 0);
    loop_.reset(event);
    sd_event_source* source = nullptr;
    ASSERT_GE(sd_event_add_io(loop_.get(), &source, xcb_get_file_descriptor(wm_), EPOLLIN,
                              &X11Activation::onWindowManagerEvent, this),
              0);
    wmSource_.reset(source);

    auto activator = X11WindowActivator::connect(loop_.get(), display_.c_str(), 300ms);
    ASSERT_TRUE(activator) << activator.error().describe();
    activator_ = std::move(*activator);
  }

  // This runs even when SetUp skipped or stopped early, hence the null check. The event source
  // goes before the disconnect, because the loop must not go on watching a descriptor that xcb has
  // closed.
  void TearDown() override {
    activator_.reset();
    wmSource_.reset();
    if (wm_ != nullptr) xcb_disconnect(wm_);
  }

  // The 0 lets the server create a name it does not know yet, so XCB_ATOM_NONE comes back only
  // when the request got no reply.
  xcb_atom_t atom(std::string_view name) {
    std::unique_ptr<xcb_intern_atom_reply_t, Free<xcb_intern_atom_reply_t>> reply(
        xcb_intern_atom_reply(
            wm_, xcb_intern_atom(wm_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  // A top-level window owned by `pid` (none: without _NET_WM_PID).
  xcb_window_t window(std::optional<std::uint32_t> pid) {
    const xcb_window_t id = xcb_generate_id(wm_);
    xcb_create_window(wm_, XCB_COPY_FROM_PARENT, id, root_, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (pid) {
      xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, id, wmPid_, XCB_ATOM_CARDINAL, 32, 1, &*pid);
    }
    return id;
  }

  // Writes the list in the order given, which by convention runs from the oldest window to the
  // newest. The sync matters because the activator has its own connection, and the server keeps
  // order only within one connection.
  void setClientList(const std::vector<xcb_window_t>& windows) {
    xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, root_, clientList_, XCB_ATOM_WINDOW, 32,
                        static_cast<std::uint32_t>(windows.size()), windows.data());
    sync();
  }

  // Waits until the server has handled everything sent so far on the test's connection.
  void sync() { std::free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr)); }

  // Success means only that the request was accepted: the lookup goes on as the loop runs, and a
  // pid without a window passes here as well.
  void activate(std::int32_t pid) {
    DesktopEntryInfo entry;
    entry.pid = pid;
    ASSERT_TRUE(activator_->canActivate(entry));
    const Status queued = activator_->activate(entry, "a token the window manager has no use for");
    ASSERT_TRUE(queued) << queued.error().describe();
  }

  // Runs the loop until `done` or five seconds have passed.
  bool runUntil(const std::function<bool()>& done) {
    return testing::runLoopUntil(loop_.get(), done);
  }

  // The window of the first activation request the window manager receives.
  std::optional<xcb_window_t> nextActivation() {
    // The request is taken off the queue below, so a later check that requests_ is empty finds
    // only requests nobody expected.
    if (!runUntil([&] { return !requests_.empty(); })) return std::nullopt;
    const xcb_client_message_event_t request = requests_.front();
    requests_.erase(requests_.begin());
    EXPECT_EQ(request.format, 32);
    EXPECT_EQ(request.data.data32[0], 2U) << "source: a pager acting for the user";
    return request.window;
  }

  static int onWindowManagerEvent(sd_event_source*, int, std::uint32_t, void* userdata) {
    auto* self = static_cast<X11Activation*>(userdata);
    // One read can bring several events into xcb's own queue, and the descriptor does not become
    // readable again for those, so the queue is emptied on each call.
    while (xcb_generic_event_t* event = xcb_poll_for_event(self->wm_)) {
      // The top bit marks events made by SendEvent, as activation requests are: 161 & 0x7f gives
      // 33, XCB_CLIENT_MESSAGE.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        xcb_client_message_event_t message;
        std::memcpy(&message, event, sizeof message);
        if (message.type == self->activeWindow_) self->requests_.push_back(message);
      }
      std::free(event);
    }
    return 0;
  }

  // Declared first, so destroyed last: the server outlives the activator and the loop.
  std::unique_ptr<Subprocess> server_;
  std::string display_;
  xcb_connection_t* wm_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t clientList_ = 0;
  xcb_atom_t wmPid_ = 0;
  xcb_atom_t activeWindow_ = 0;
  sd::Event loop_;
  sd::Source wmSource_;
  std::unique_ptr<X11WindowActivator> activator_;
  std::vector<xcb_client_message_event_t> requests_;
};

TEST_F(X11Activation, AsksForTheNewestWindowOfTheProcess) {
  const xcb_window_t other = window(100);
  const xcb_window_t older = window(200);
  const xcb_window_t newer = window(200);
  const xcb_window_t unnamed = window(std::nullopt);
  const xcb_window_t gone = window(300);
  xcb_destroy_window(wm_, gone);
  // The destroyed window sits between the two of process 200, and one without a pid comes last, so
  // the lookup has to pass over both to settle on `newer`.
  setClientList({other, older, gone, newer, unnamed});

  activate(200);
  EXPECT_EQ(nextActivation(), newer);
  // A process without a window is asked for nothing; the next click is served in turn.
  activate(300);
  // Queued before the loop has run for 300. Had that one sent a request, it would arrive first and
  // the next check would fail.
  activate(100);
  EXPECT_EQ(nextActivation(), other);
  EXPECT_TRUE(runUntil([&] { return !activator_->busy(); }));
  EXPECT_TRUE(requests_.empty());
}

TEST_F(X11Activation, AWindowListOfTheWrongShapeAsksForNothing) {
  const xcb_window_t mine = window(100);
  const std::string text = "not windows";
  // Eleven bytes of text, wrong in both type and format. Process 100 does have a window, so the
  // silence can come only from the list.
  xcb_change_property(wm_, XCB_PROP_MODE_REPLACE, root_, clientList_, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(text.size()), text.data());
  sync();
  activate(100);
  ASSERT_TRUE(runUntil([&] { return !activator_->busy(); }));

  setClientList({mine});
  activate(100);
  EXPECT_EQ(nextActivation(), mine);  // and nothing before it
}

TEST_F(X11Activation, AServerThatDoesNotAnswerIsGivenUpOnThenServedAgain) {
  const xcb_window_t mine = window(100);
  setClientList({mine});
  // A stopped process keeps its sockets open, so the activator sees silence, not a lost
  // connection.
  server_->signal(SIGSTOP);
  activate(100);
  EXPECT_TRUE(runUntil([&] { return !activator_->busy(); })) << "the lookup timed out";
  // Once resumed, the server also answers what was sent while it was stopped, so late replies to
  // the abandoned lookup can still arrive.
  server_->signal(SIGCONT);

  activate(100);
  EXPECT_EQ(nextActivation(), mine);
  EXPECT_TRUE(runUntil([&] { return !activator_->busy(); }));
  EXPECT_TRUE(requests_.empty()) << "the abandoned lookup sent nothing late";
}

TEST_F(X11Activation, ALostServerMakesNothingActivatable) {
  setClientList({window(100)});
  server_->signal(SIGKILL);
  DesktopEntryInfo entry;
  entry.pid = 100;
  (void)activator_->activate(entry, "");  // the lost server may not be noticed yet
  // The loss is noticed only as the loop runs, so this waits for it before checking that nothing
  // stays pending.
  EXPECT_TRUE(runUntil([&] { return !activator_->canActivate(entry); }));
  EXPECT_FALSE(activator_->busy());
  EXPECT_FALSE(activator_->activate(entry, ""));  // does nothing, and does not crash
  EXPECT_FALSE(activator_->busy());
}

}  // namespace
}  // namespace tarnwick
