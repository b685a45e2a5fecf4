// SPDX-License-Identifier: GPL-3.0-or-later

// The skeleton of the suites that test the program in a real desktop, one binary a desktop: the
// desktop starts once for the whole binary, on private buses with the real systemd-logind; where
// it cannot run here every test is skipped with the reason, and where it failed to start every
// test fails with its logs. Each test runs the program afresh, as the desktop's own programs run,
// and keeps its screenshots in the desktop's folder in the build (TARNWICK_SCREENSHOTS).
// TARNWICK_PROGRAM names another build of the program to test, such as an installed one.
//
// A suite derives its fixture from DesktopSuite<ItsDesktop, "Name"> and keeps only what is its
// desktop's own: how its tray is clicked, what its session or power manager says, what it
// expects of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/tests/support/command_line.hpp"
#include "platform/tests/support/desktop_checks.hpp"
#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

// How soon the open menu follows the desktop's announcement of a change. The program gathers the
// changes of half a second after the first of a burst into one refresh, and its loop's timer
// keeps sd-event's default accuracy of a quarter of a second, so the refresh comes 0.5 to 0.75 s
// after the change. Reading the lists and the menu again then took up to 0.07 s more beside
// Cinnamon's and MATE's panels, and on two cores beside a shell that draws in software (GNOME's,
// plasmashell) the menu followed 0.83 and 0.85 s after the change at the most.
inline constexpr std::chrono::milliseconds kLive{1000};

// A desktop's name as its suite says it ("GNOME", "Cinnamon"), as a template argument.
template <std::size_t N>
struct DesktopName {
  // NOLINTNEXTLINE(google-explicit-constructor): written as the literal itself.
  constexpr DesktopName(const char (&name)[N]) { std::copy_n(name, N, text); }
  char text[N] = {};
};

// What a suite needs of its desktop: whether it can run here, and a constructor that starts it on
// the buses given, its files and logs in a folder of its own, and throws with its logs if it
// cannot. A desktop that needs the buses started its own way says how in busOptions().
template <class Desktop>
concept RealDesktop =
    std::constructible_from<Desktop, PrivateBuses&, const std::string&> && requires {
  { Desktop::unavailableReason() } -> std::same_as<std::optional<std::string>>;
};

template <RealDesktop Desktop, DesktopName kName>
class DesktopSuite : public ::testing::Test {
 protected:
  // "GNOME"; and in lower case with dashes for spaces, the name of its folders ("gnome").
  static std::string name() { return kName.text; }
  static std::string folder() {
    std::string text = name();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
      return c == ' ' ? '-' : static_cast<char>(std::tolower(c));
    });
    return text;
  }

  static Desktop& desktop() { return *started_->desktop; }
  static PrivateBuses& buses() { return *started_->buses; }

  // The folder of the suite's screenshots.
  static std::string shots() { return std::string(TARNWICK_SCREENSHOTS) + "/" + folder(); }
  // Saves the whole screen as `file` in that folder.
  static void shot(const std::string& file) { screenshot(shots() + "/" + file); }

  // For a failed step: the screen as it is, what the program said, the desktop's logs.
  std::string failure() {
    return failureText(shots(), &DesktopSuite::screenshot,
                       tarnwick_ ? tarnwick_->stderrText() : std::string("(not started)"), logs());
  }

  // What each test needs before it starts and after it ends, in the running desktop.
  virtual void startTest() {}
  virtual void endTest() {}

  // The program under test while a test runs it, started as the desktop starts programs.
  Subprocess& tarnwick() { return *tarnwick_; }
  std::unique_ptr<Subprocess> tarnwick_;

 private:
  // The desktop, once for the whole binary.
  struct Started final : ::testing::Environment {
    void SetUp() override {
      PrivateBusesOptions options;
      if constexpr (requires { Desktop::busOptions(); }) options = Desktop::busOptions();
      skipped = PrivateBuses::unavailableReason(options);
      if (!skipped) skipped = Desktop::unavailableReason();
      if (skipped) return;
      try {
        buses.emplace(options);
        desktop.emplace(*buses, buses->directory() + "/" + folder());
        std::filesystem::create_directories(shots());
      } catch (const std::exception& e) {
        failed = e.what();
        desktop.reset();
        buses.reset();
      }
    }
    void TearDown() override {
      desktop.reset();
      buses.reset();
    }

    std::optional<std::string> skipped;
    std::optional<std::string> failed;
    std::optional<PrivateBuses> buses;
    std::optional<Desktop> desktop;
  };

  void SetUp() final {
    if (started_->skipped) GTEST_SKIP() << *started_->skipped;
    ASSERT_FALSE(started_->failed) << name() << " did not start: " << *started_->failed;
    startTest();
  }

  void TearDown() final {
    if (started_->desktop) endTest();
    tarnwick_.reset();
  }

  // Desktops on an Xvfb of their own show it through screen(), and keep their daemons' logs in
  // session(); the others take screenshots and tell their logs themselves.
  static void screenshot(const std::string& path) {
    if constexpr (requires(Desktop & d) { d.screen().screenshot(path); }) {
      desktop().screen().screenshot(path);
    } else {
      desktop().screenshot(path);
    }
  }
  static std::string logs() {
    if constexpr (requires(Desktop & d) { d.session().logs(); }) {
      return desktop().session().logs();
    } else if constexpr (requires(Desktop & d) { d.logs(); }) {
      return desktop().logs();
    } else {
      return {};
    }
  }

  static inline Started* const started_ =
      static_cast<Started*>(::testing::AddGlobalTestEnvironment(new Started));
};

}  // namespace tarnwick::testing
