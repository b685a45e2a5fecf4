// SPDX-License-Identifier: GPL-3.0-or-later

// The command line's options as the program reads them, before it asks the running program
// anything: which are read, and the one line that refuses the others.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/control/control_client.hpp"

namespace tarnwick {
namespace {

// Feeds argument lists to parseControlOptions and texts to parseDuration, then compares the
// results with tables, so no running program is needed. The option parser has three outcomes: no
// value when the arguments are not for it, a string that holds the refusal, or a ControlRequest.
// The first test checks which outcome a list gets, the second looks inside two requests, and the
// last covers durations. Refusals are compared word for word, so a message changed in the parser
// has to change in the table too.
TEST(ACommandLineOption, IsReadOrRefusedInOneLine) {
  const struct {
    std::vector<std::string_view> options;
    std::optional<std::string> refusal;  // none: read
  } cases[] = {
      {{"--on"}, std::nullopt},
      {{"--on", "--for", "1h30m"}, std::nullopt},
      {{"--for=90s", "--on"}, std::nullopt},
      {{"--mode", "display"}, std::nullopt},
      {{"--on", "--mode", "idle"}, std::nullopt},
      {{"--on", "--off"}, "give one of --on, --off, --toggle and --status at most"},
      {{"--for", "1h"}, "--for goes with --on, as in --on --for 1h"},
      {{"--off", "--for", "1h"}, "--for goes with --on, as in --on --for 1h"},
      {{"--on", "--for"},
       "a duration is a number of hours, minutes or seconds, as in 45m, "
       "1h30m or 90s, up to a week"},
      {{"--mode", "screen"}, "the mode is display or idle, as in --mode display"},
      {{"--mode"}, "the mode is display or idle, as in --mode display"},
      {{"--status", "--mode", "idle"}, "--mode goes alone or with --on"},
      {{"--on", "--verbose"}, "unknown option '--verbose'"},
      {{"--run", "make", "--on", "-j8"}, std::nullopt},
      {{"--run"}, "--run needs a command, as in --run make -j8"},
      {{"--run", ""}, "--run needs a command, as in --run make -j8"},
      {{"--on", "--run", "make"}, "--run goes first, followed by the command"},
      {{"--while", "4242"}, std::nullopt},
      {{"--while"}, "--while needs a process number, as in --while 4242"},
      {{"--on", "--while", "4242"}, "--while goes alone, as in --while 4242"},
      {{"--while", "4242", "--auto", "media"}, "--while goes alone, as in --while 4242"},
      {{"--auto", "media"}, std::nullopt},
      {{"--auto=app:firefox-esr", "--no-auto", "media", "--status"}, std::nullopt},
      {{"--auto", "movies"},
       "a rule is media or app: and an application's desktop id, as in --auto media or --auto "
       "app:firefox-esr"},
      {{"--no-auto", "app:../../etc/passwd"},
       "a rule is media or app: and an application's desktop id, as in --auto media or --auto "
       "app:firefox-esr"},
      {{"--battery-floor", "20"}, std::nullopt},
      {{"--battery-floor=off"}, std::nullopt},
      {{"--battery-floor", "100"},
       "the battery floor is a percentage from 1 to 99, or off, as in --battery-floor 20"},
      {{"--battery-floor"},
       "the battery floor is a percentage from 1 to 99, or off, as in --battery-floor 20"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseControlOptions(c.options);
    // Fatal, because the checks below dereference the result, which must not happen on an empty
    // optional. Printing options[0] works since each case has at least one option.
    ASSERT_TRUE(parsed) << c.options[0];
    if (c.refusal) {
      ASSERT_TRUE(std::holds_alternative<std::string>(*parsed)) << c.options[0];
      EXPECT_EQ(std::get<std::string>(*parsed), *c.refusal) << c.options[0];
    } else {
      EXPECT_TRUE(std::holds_alternative<ControlRequest>(*parsed)) << c.options[0];
    }
  }
  // These give no value rather than a refusal. `--onward` begins like `--on`, so an option has to
  // match as a whole word; `--verbose` after `--on`, in contrast, is refused above.
  for (const std::vector<std::string_view>& other :
       {std::vector<std::string_view>{}, {"--help"}, {"--version"}, {"--onward"}}) {
    // Prints the size, not the first option, because the first list is empty.
    EXPECT_FALSE(parseControlOptions(other)) << other.size();
  }
}

TEST(ACommandLineOption, KeepsWhatTheCommandToRunSays) {
  // `--off` would be an option of its own elsewhere; after `--run make` it belongs to the command
  // and must arrive there unread.
  const std::vector<std::string_view> options = {"--run", "make", "--off", "-j8"};
  const auto parsed = parseControlOptions(options);
  ASSERT_TRUE(parsed && std::holds_alternative<ControlRequest>(*parsed));
  const ControlRequest& request = std::get<ControlRequest>(*parsed);
  EXPECT_EQ(request.action, ControlRequest::Action::run);
  EXPECT_EQ(request.command, (std::vector<std::string>{"make", "--off", "-j8"}));

  // One request can carry several changes. The application id gains the suffix `.desktop`, `media`
  // stays as it is, and `15%` is read as 15.
  const std::vector<std::string_view> rules = {"--auto", "app:org.gnome.Evince", "--no-auto",
                                               "media",  "--battery-floor",      "15%"};
  const auto read = parseControlOptions(rules);
  ASSERT_TRUE(read && std::holds_alternative<ControlRequest>(*read));
  const ControlRequest& changes = std::get<ControlRequest>(*read);
  EXPECT_EQ(changes.addRules, std::vector<std::string>{"app:org.gnome.Evince.desktop"});
  EXPECT_EQ(changes.removeRules, std::vector<std::string>{"media"});
  // Two optionals, one inside the other: the expected value has both set, which differs from an
  // absent outer value and from an outer value that holds an empty one.
  EXPECT_EQ(changes.batteryFloor, std::optional<std::optional<int>>(15));
}

// Units go from hours to seconds, each at most once, in lower case and with whole numbers: 1h1m1s
// is 3600 + 60 + 1 = 3661. The upper limit is inclusive, 168h being 604800 seconds, while zero is
// refused. The twenty-digit number does not fit in 64 bits and must be refused, not wrapped.
TEST(ADuration, IsHoursMinutesAndSecondsUpToAWeek) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"45m", 2700},
      {"1h30m", 5400},
      {"90s", 90},
      {"2h", 7200},
      {"1h1m1s", 3661},
      {"168h", 604800},
      {"169h", std::nullopt},
      {"0s", std::nullopt},
      {"", std::nullopt},
      {"45", std::nullopt},
      {"m", std::nullopt},
      {"30m1h", std::nullopt},
      {"1h1h", std::nullopt},
      {"1.5h", std::nullopt},
      {"-5m", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"1H", std::nullopt},
      {"5m ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseDuration(c.text);
    // Compares optionals, so a text wrongly accepted fails just as one wrongly refused does.
    EXPECT_EQ(parsed ? std::optional(parsed->count()) : std::nullopt, c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace tarnwick
