// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/control/control_client.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/display_text.hpp"
#include "platform/bus/event_loop.hpp"
#include "platform/bus/read.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/single_instance.hpp"
#include "platform/control/control_service.hpp"
#include "platform/control/processes.hpp"
#include "platform/control/run_command.hpp"
#include "shell/reasons.hpp"
#include "shell/translation.hpp"

namespace tarnwick {
namespace {

// Turns command-line options into D-Bus calls on the Tarnwick running in the session, and the
// answers into text and an exit status. parseControlOptions builds a ControlRequest, or a line of
// complaint, without touching the bus. runControlRequest then carries it out: --run goes through
// runCommand, the rest over one session connection. Calls go through callInstance, which blocks
// for each reply, in a fixed order: rules, battery floor, then status or --while, or else the mode
// and last the action. The first failing call ends the request with the status failed() picks;
// changes already accepted are not undone.
constexpr std::uint64_t kCallTimeout = 5'000'000;  // µs

// The week named here is kWeek in parseDuration, so the two have to change together.
const char* const kDurationWords = N_(
    "a duration is a number of hours, minutes or seconds, as in 45m, 1h30m or 90s, up to a week");

// The value of an option given as "--name value" or "--name=value"; moves `at` past it.
std::optional<std::string_view> valueOf(std::span<const std::string_view> options, std::size_t& at,
                                        std::string_view name) {
  // With "--mode idle" at 0 this gives "idle" and leaves `at` on 1, so the caller's loop steps on
  // to 2; "--mode=idle" gives the same and leaves `at` alone. "--mode=" gives an empty value and a
  // last "--mode" none. The word after a bare name is taken whatever it looks like, even "--on".
  const std::string_view option = options[at];
  if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
    return option.substr(name.size() + 1);
  }
  if (option != name || at + 1 >= options.size()) return std::nullopt;
  return options[++at];
}

// True for a listed name alone or followed by "=", so "--model" does not count. An option that
// parseControlOptions handles must be listed here too: left out and used alone, it would not be
// seen as a control option.
bool isControlOption(std::string_view option) {
  for (const std::string_view name :
       {"--on", "--off", "--toggle", "--status", "--mode", "--for", "--run", "--while", "--auto",
        "--no-auto", "--battery-floor"}) {
    if (option == name ||
        (option.starts_with(name) && option.size() > name.size() && option[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// A line on standard error, after the program's name.
void said(std::FILE* err, std::string_view words) {
  (void)std::fprintf(err, "tarnwick: %.*s\n", static_cast<int>(words.size()), words.data());
}

// A call to the running instance: its reply, or why there is none (the D-Bus error's name and
// its words, when the instance or the bus answered with one).
Result<sd::Message> callInstance(sd_bus* bus, const char* interface, const char* member,
                                 const std::function<int(sd_bus_message*)>& fill) {
  // The call never starts a service, so with no instance running the bus itself answers with an
  // error, which failed() words as not running.
  auto call = sd::newMethodCall(
      bus, sd::MethodCall{kInstanceBusName, kControlPath, interface, member, "", {}});
  if (!call) return call.error();
  if (fill) {
    if (int r = fill(call->get()); r < 0) return errnoError(r, "building the call");
  }
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  // Blocks until the answer comes or kCallTimeout, five seconds, has passed; the timeout left
  // empty in the MethodCall is not the one used here.
  const int r = sd_bus_call(bus, call->get(), kCallTimeout, &error, &reply);
  // Takes the reply before the result is looked at, so that it is released on both ways out; after
  // a failure it is simply null.
  sd::Message kept(reply);
  if (r < 0) return sd::busError(r, &error, member);
  return kept;
}

// Says why a call failed and returns the exit status for it.
int failed(const Error& error, std::FILE* err) {
  // The error's name decides the exit status. An instance that lacks the object, interface or
  // method is told as not running, the same as a name nobody owns, and only invalid arguments
  // count as a usage error.
  const std::string& name = error.name;
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
      name == SD_BUS_ERROR_UNKNOWN_OBJECT || name == SD_BUS_ERROR_UNKNOWN_INTERFACE ||
      name == SD_BUS_ERROR_UNKNOWN_METHOD) {
    said(err, tr("Tarnwick is not running in this session"));
    return kExitNotRunning;
  }
  // A timeout may show in the D-Bus name or just in the errno, so both are looked at.
  if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || error.code == -ETIMEDOUT) {
    said(err, tr("the running Tarnwick does not answer"));
    return kExitNotRunning;
  }
  // The instance's own words say what was wrong with the request.
  const std::string why = error.detail.empty() ? error.describe() : error.detail;
  if (name == SD_BUS_ERROR_INVALID_ARGS) {
    said(err, why);
    return kExitUsage;
  }
  said(err, fill(tr("the running Tarnwick refused: %s"), {why}));
  return kExitNotRunning;
}

// A property missing from the reply keeps the value given here. Some of these stand for "none":
// `until` 0 is no end time, a negative `battery` no known level, `batteryFloor` 0 no floor.
struct Status {
  bool enabled = false;
  std::string mode;
  bool held = false;
  std::uint64_t until = 0;
  std::vector<std::pair<std::string, std::string>> reasons;
  bool paused = false;
  double battery = -1;
  std::vector<std::string> rules;
  std::uint32_t batteryFloor = 0;
};

// Reads a variant holding an array of (kind, name) pairs. Returns 1 when all of it was read, 0
// when there was nothing to enter, and a negative errno on a failure; readStatus passes that on as
// its callback's result.
int readReasons(sd_bus_message* m, std::vector<std::pair<std::string, std::string>>& reasons) {
  int r = sd_bus_message_enter_container(m, 'v', "a(ss)");
  if (r <= 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "(ss)")) <= 0) return r;
  // As many as a person would read; the rest of a long list is left.
  constexpr std::size_t kMost = 64;
  std::string_view kind;
  std::string_view name;
  while ((r = sd_bus_message_enter_container(m, 'r', "ss")) > 0) {
    // The pair has been entered, so finding no strings in it means a malformed message and not the
    // end of the list; a plain 0 would hide that from the caller.
    if ((r = sd::read(m, kind, name)) <= 0) return r == 0 ? -EBADMSG : r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    // Entries past the limit are still read, because sd-bus refuses to leave an array that has not
    // been read to its end. Of 70 reasons, 64 are stored and 6 are read and dropped.
    if (reasons.size() < kMost) reasons.emplace_back(kind, name);
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return 1;
}

// Matches each property by name and reads its value straight into `status`. The callback returns 0
// with the value unread for a name it does not know, and a negative errno when a value cannot be
// read.
int readStatus(sd_bus_message* reply, Status& status) {
  return sd::forEachProperty(reply, [&](std::string_view name) -> int {
    if (name == "Enabled") return sd::readVariant(reply, status.enabled);
    if (name == "Mode") return sd::readVariant(reply, status.mode);
    if (name == "Held") return sd::readVariant(reply, status.held);
    if (name == "Until") return sd::readVariant(reply, status.until);
    if (name == "Paused") return sd::readVariant(reply, status.paused);
    if (name == "Battery") return sd::readVariant(reply, status.battery);
    if (name == "BatteryFloor") return sd::readVariant(reply, status.batteryFloor);
    if (name == "Reasons") return readReasons(reply, status.reasons);
    if (name == "Rules") {
      int r = sd_bus_message_enter_container(reply, 'v', "as");
      if (r <= 0) return r;
      if ((r = sd::readStrings(reply, status.rules)) < 0) return r;
      return sd_bus_message_exit_container(reply) < 0 ? -EBADMSG : 1;
    }
    return 0;
  });
}

// Why it is on, as --status says it: the first reason on the line that says it is on, the others
// on lines of their own. None for the person's own on without a period.
struct ReasonWords {
  enum class Kind { until, runs, plays };
  Kind kind;
  std::string word;  // the time of day, or the name
};

std::optional<ReasonWords> reasonWords(const std::pair<std::string, std::string>& reason,
                                       std::uint64_t until) {
  // {"command", "make"} becomes Kind::runs with "make". A period without an end time and a kind
  // not known here give none, and showStatus then leaves that reason out.
  const auto& [kind, name] = reason;
  if (kind == "period" && until != 0) {
    const LoopWallClock clock(nullptr);
    return ReasonWords{ReasonWords::Kind::until,
                       clock.timeOfDay(WallClock::TimePoint(
                           std::chrono::seconds(static_cast<std::int64_t>(until))))};
  }
  if (kind == "media") return ReasonWords{ReasonWords::Kind::plays, displayText(name, 64)};
  if (kind == "command" || kind == "process" || kind == "application") {
    return ReasonWords{ReasonWords::Kind::runs, displayText(name, 64)};
  }
  return std::nullopt;
}

// "Tarnwick is on: keeping the display awake while make runs", whole for each case.
std::string onLine(bool display, const std::optional<ReasonWords>& first) {
  using Kind = ReasonWords::Kind;
  if (!first) {
    return display ? tr("Tarnwick is on: keeping the display awake")
                   : tr("Tarnwick is on: keeping the computer awake");
  }
  // Every Kind has to set this in the switch: a new Kind without a case would pass null to fill()
  // below.
  const char* pattern = nullptr;
  switch (first->kind) {
    case Kind::until:
      pattern = display ? tr("Tarnwick is on: keeping the display awake until %s")
                        : tr("Tarnwick is on: keeping the computer awake until %s");
      break;
    case Kind::runs:
      pattern = display ? tr("Tarnwick is on: keeping the display awake while %s runs")
                        : tr("Tarnwick is on: keeping the computer awake while %s runs");
      break;
    case Kind::plays:
      pattern = display ? tr("Tarnwick is on: keeping the display awake while %s plays media")
                        : tr("Tarnwick is on: keeping the computer awake while %s plays media");
      break;
  }
  return fill(pattern, {first->word});
}

// "  and while make runs": each reason after the first.
std::string andLine(const ReasonWords& next) {
  using Kind = ReasonWords::Kind;
  switch (next.kind) {
    case Kind::until:
      return fill(tr("  and until %s"), {next.word});
    case Kind::runs:
      return fill(tr("  and while %s runs"), {next.word});
    case Kind::plays:
      return fill(tr("  and while %s plays media"), {next.word});
  }
  return {};
}

// The automatic rules, a line each.
void showRules(const Status& status, std::FILE* out) {
  // At most 64 rules are printed, however many the instance sends.
  for (std::size_t i = 0; i < status.rules.size() && i < 64; ++i) {
    const std::string rule = displayText(status.rules[i], 300);
    const std::string line =
        rule == kMediaRule ? std::string(tr("Automatic: on while media plays"))
                           : fill(tr("Automatic: on while %s runs"),
                                  {rule.substr(std::string_view(kApplicationRulePrefix).size())});
    (void)std::fprintf(out, "%s\n", line.c_str());
  }
  // Zero stands for no floor, the same value that runControlRequest sends for "off".
  if (status.batteryFloor != 0) {
    const std::string line =
        fill(tr("Automatic: paused on battery below %s %%"), {std::to_string(status.batteryFloor)});
    (void)std::fprintf(out, "%s\n", line.c_str());
  }
}

// Asks for all properties in one call, so that the lines describe a single answer and not several
// moments. The states are tested in order, off, paused, no lock, held, and the first that fits
// decides the heading line and the exit status: 1, 3, 3 or 0. The rules are listed after it in
// each case.
int showStatus(sd_bus* bus, std::FILE* out, std::FILE* err) {
  const auto reply = callInstance(
      bus, "org.freedesktop.DBus.Properties", "GetAll",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kControlInterface); });
  if (!reply) return failed(reply.error(), err);
  Status status;
  if (readStatus(reply->get(), status) <= 0) {
    said(err, tr("the running Tarnwick's answer cannot be read"));
    return kExitNotRunning;
  }
  int exit = kExitOnAndHeld;
  const bool display = status.mode == "display";
  std::vector<std::string> lines;
  if (!status.enabled) {
    lines.emplace_back(tr("Tarnwick is off"));
    exit = kExitOff;
  } else if (status.paused) {
    const std::string floor = std::to_string(status.batteryFloor);
    // The level is rounded for reading, so 17.6 shows as 18. A negative level means that none was
    // told, and the sentence then does without it.
    lines.push_back(
        status.battery >= 0
            ? fill(tr("Tarnwick is paused: battery at %1$s %%, below the floor of "
                      "%2$s %%"),
                   {std::to_string(std::lround(status.battery)), floor})
            : fill(tr("Tarnwick is paused: battery below the floor of %s %%"), {floor}));
    exit = kExitOnNotHeld;
  } else if (!status.held) {
    lines.emplace_back(
        display ? tr("Tarnwick is on, but holds no lock yet: the display may go to sleep")
                : tr("Tarnwick is on, but holds no lock yet: the computer may go to "
                     "sleep"));
    exit = kExitOnNotHeld;
  } else {
    std::vector<ReasonWords> reasons;
    for (const auto& reason : status.reasons) {
      if (auto words = reasonWords(reason, status.until)) reasons.push_back(std::move(*words));
    }
    // A period from before reasons were told still says its end.
    if (reasons.empty() && status.until != 0) {
      // The dereference needs a value, and there is one: a period gives none only when `until` is
      // 0, which the condition above rules out.
      reasons.push_back(*reasonWords({"period", ""}, status.until));
    }
    // With make as a command and firefox as media, in display mode, the lines are "Tarnwick is on:
    // keeping the display awake while make runs" and "  and while firefox plays media". With no
    // reason to tell, the plain sentence stands alone.
    lines.push_back(
        onLine(display, reasons.empty() ? std::nullopt : std::optional(reasons.front())));
    for (std::size_t i = 1; i < reasons.size(); ++i) lines.push_back(andLine(reasons[i]));
  }
  for (const std::string& line : lines) (void)std::fprintf(out, "%s\n", line.c_str());
  showRules(status, out);
  return exit;
}

// Returns 0 when the instance accepted the call, else the exit status, with the reason already
// printed, so a caller can stop at anything but 0. A null `fill` sends the call without arguments.
int call(sd_bus* bus, const char* member, const std::function<int(sd_bus_message*)>& fill,
         std::FILE* err) {
  const auto reply = callInstance(bus, kControlInterface, member, fill);
  return reply ? 0 : failed(reply.error(), err);
}

}  // namespace

// Reads number and unit in turn. For "1h30m", 1 and h give 3600, then 30 and m add 1800, in all
// 5400 seconds. `kUnits` and `kSeconds` share their index, so they must keep the same order.
std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  constexpr std::string_view kUnits = "hms";
  constexpr std::int64_t kSeconds[] = {3600, 60, 1};
  constexpr std::int64_t kWeek = std::int64_t{7} * 24 * 3600;
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  std::size_t nextUnit = 0;  // units come largest first, each once
  std::size_t at = 0;
  while (at < text.size()) {
    std::int64_t number = 0;
    const std::size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      number = number * 10 + (text[at] - '0');
      // Checked after each digit, so a long run of digits is refused well before it could
      // overflow, and the product with 3600 below fits as well.
      if (number > kWeek) return std::nullopt;
      ++at;
    }
    // Refuses a unit without a number, as in "h", and a number without a unit, as in "90".
    if (at == digits || at == text.size()) return std::nullopt;
    const std::size_t unit = kUnits.find(text[at]);
    // In "30m1h" the m sets `nextUnit` to 2, and h, at index 0, is then refused; "5m5m" fails the
    // same way, with 1 below 2.
    if (unit == std::string_view::npos || unit < nextUnit) return std::nullopt;
    nextUnit = unit + 1;
    total += number * kSeconds[unit];
    if (total > kWeek) return std::nullopt;
    ++at;
  }
  // Refuses "0m", while "0h5m" passes as 300 seconds.
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::optional<std::variant<ControlRequest, std::string>> parseControlOptions(
    std::span<const std::string_view> options) {
  bool any = false;
  // One control option anywhere makes the whole list a control request: "--status --foo" is
  // answered with an unknown option, while "--foo" alone gives none and is left to the caller.
  for (const std::string_view option : options) any = any || isControlOption(option);
  if (!any) return std::nullopt;

  using Action = ControlRequest::Action;
  ControlRequest request;
  // The command to run is everything after --run, options of its own included.
  if (options.front() == "--run") {
    // The list cannot be empty here, since an empty one returned none above. Only the command's
    // name must not be empty; its arguments may be.
    if (options.size() < 2 || options[1].empty()) {
      return std::string(tr("--run needs a command, as in --run make -j8"));
    }
    request.action = Action::run;
    request.command.assign(options.begin() + 1, options.end());
    return request;
  }
  // A repeated --mode, --for or --battery-floor replaces the earlier value, --auto and --no-auto
  // add to their lists, and a second action is refused.
  for (std::size_t at = 0; at < options.size(); ++at) {
    const std::string_view option = options[at];
    if (option == "--run") return std::string(tr("--run goes first, followed by the command"));
    Action action = Action::none;
    if (option == "--on") action = Action::on;
    if (option == "--off") action = Action::off;
    if (option == "--toggle") action = Action::toggle;
    if (option == "--status") action = Action::status;
    if (action != Action::none) {
      if (request.action != Action::none) {
        return std::string(tr("give one of --on, --off, --toggle and --status at most"));
      }
      request.action = action;
    } else if (option.starts_with("--mode")) {
      // The prefix test lets "--modes" in as well; valueOf finds no value in it, so the answer is
      // the mode's own message and not the one for unknown options. The other options that take a
      // value work the same way.
      const auto value = valueOf(options, at, "--mode");
      const auto mode = value ? controlModeNamed(*value) : std::nullopt;
      if (!mode) return std::string(tr("the mode is display or idle, as in --mode display"));
      request.mode = mode;
    } else if (option.starts_with("--while")) {
      const auto value = valueOf(options, at, "--while");
      if (!value) return std::string(tr("--while needs a process number, as in --while 4242"));
      if (request.action != Action::none) {
        return std::string(tr("--while goes alone, as in --while 4242"));
      }
      request.action = Action::whileProcess;
      request.pid = std::string(*value);
    } else if (option.starts_with("--auto") || option.starts_with("--no-auto")) {
      const bool adding = option.starts_with("--auto");
      const auto value = valueOf(options, at, adding ? "--auto" : "--no-auto");
      const auto rule = value ? normalizedRule(*value) : std::nullopt;
      if (!rule) {
        return std::string(
            tr("a rule is media or app: and an application's desktop id, as in --auto media or "
               "--auto app:firefox-esr"));
      }
      (adding ? request.addRules : request.removeRules).push_back(*rule);
    } else if (option.starts_with("--battery-floor")) {
      const auto value = valueOf(options, at, "--battery-floor");
      if (value && *value == "off") {
        // Fills the outer optional with an empty inner one: the floor is to be set, to off. An
        // outer one left empty means that the floor is not touched.
        request.batteryFloor = std::optional<int>();
      } else if (const auto floor = value ? parseBatteryFloor(*value) : std::nullopt) {
        request.batteryFloor = floor;
      } else {
        return std::string(
            tr("the battery floor is a percentage from 1 to 99, or off, as in --battery-floor 20"));
      }
    } else if (option.starts_with("--for")) {
      const auto value = valueOf(options, at, "--for");
      const auto duration = value ? parseDuration(*value) : std::nullopt;
      if (!duration) return std::string(tr(kDurationWords));
      request.duration = duration;
    } else {
      return fill(tr("unknown option '%s'"), {option});
    }
  }
  // These checks wait until all options are read because their order is free: "--for 1h --on" is
  // as good as "--on --for 1h".
  if (request.duration && request.action != Action::on) {
    return std::string(tr("--for goes with --on, as in --on --for 1h"));
  }
  if (request.mode && request.action != Action::none && request.action != Action::on) {
    return std::string(tr("--mode goes alone or with --on"));
  }
  // Rules and the floor may come alone or beside the other actions, as in "--auto media --on", but
  // not with --while.
  const bool rules =
      !request.addRules.empty() || !request.removeRules.empty() || request.batteryFloor.has_value();
  if (request.action == Action::whileProcess && (rules || request.mode)) {
    return std::string(tr("--while goes alone, as in --while 4242"));
  }
  return request;
}

int runControlRequest(const ControlRequest& request, std::FILE* out, std::FILE* err) {
  using Action = ControlRequest::Action;
  if (request.action == Action::run) {
    // The callback prints nothing when it fails, it only returns false, and its connection lasts
    // for this one call.
    return runCommand(request.command, err, [](int pidfd, const std::string& name) {
      auto bus = sd::openBus(sd::BusKind::session);
      if (!bus) return false;
      // Without a running Tarnwick (or with one that cannot), the command holds its own lock.
      const auto held = callInstance(
          bus->get(), kControlInterface, "KeepOnWhile", [pidfd, &name](sd_bus_message* m) {
            return sd_bus_message_append(m, "hsb", pidfd, name.c_str(), 1);
          });
      return static_cast<bool>(held);
    });
  }
  // A process that is not there, or not the user's, is refused before anything else.
  UniqueFd process;
  if (request.action == Action::whileProcess) {
    auto opened = openOwnProcess(request.pid);
    if (!opened) {
      said(err, opened.error().message);
      return kExitUsage;
    }
    // Moved to the outer variable so that the descriptor stays open until KeepOnWhile is sent
    // below.
    process = std::move(*opened);
  }
  auto bus = sd::openBus(sd::BusKind::session);
  if (!bus) {
    said(err, tr("there is no desktop session here (no session bus)"));
    return kExitNotRunning;
  }
  // Additions go before removals, so a rule given to both --auto and --no-auto is sent as AddRule
  // and then as RemoveRule.
  for (const auto& [rules, member] :
       {std::pair{&request.addRules, "AddRule"}, std::pair{&request.removeRules, "RemoveRule"}}) {
    for (const std::string& rule : *rules) {
      if (int r = call(
              bus->get(), member,
              [&rule](sd_bus_message* m) { return sd_bus_message_append(m, "s", rule.c_str()); },
              err);
          r != 0) {
        return r;
      }
    }
  }
  if (request.batteryFloor) {
    // Off is sent as 0. The type matters: "u" makes sd-bus take exactly 32 bits from the variable
    // arguments.
    const auto percent = static_cast<std::uint32_t>(request.batteryFloor->value_or(0));
    if (int r = call(
            bus->get(), "SetBatteryFloor",
            [percent](sd_bus_message* m) { return sd_bus_message_append(m, "u", percent); }, err);
        r != 0) {
      return r;
    }
  }
  // Comes after the rules and the floor, so "--auto media --status" asks for the state once the
  // rule has been accepted.
  if (request.action == Action::status) return showStatus(bus->get(), out, err);
  if (request.action == Action::whileProcess) {
    const int fd = process.get();
    // sd-bus puts a duplicate of the descriptor in the message, so `process` still owns its own
    // and closes it on return.
    return call(
        bus->get(), "KeepOnWhile",
        [fd](sd_bus_message* m) { return sd_bus_message_append(m, "hsb", fd, "", 0); }, err);
  }
  // Sent before the action, so with "--mode idle --on" a refused mode means that nothing is turned
  // on.
  if (request.mode) {
    const char* name = controlModeName(*request.mode);
    if (int r = call(
            bus->get(), "SetMode",
            [name](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); }, err);
        r != 0) {
      return r;
    }
  }
  switch (request.action) {
    case Action::on:
      if (request.duration) {
        // "t" takes 64 bits from the variable arguments, hence the cast; parseDuration gives 1 to
        // 604800, so no sign is lost.
        const auto seconds = static_cast<std::uint64_t>(request.duration->count());
        return call(
            bus->get(), "TurnOnFor",
            [seconds](sd_bus_message* m) { return sd_bus_message_append(m, "t", seconds); }, err);
      }
      return call(bus->get(), "TurnOn", nullptr, err);
    case Action::off:
      return call(bus->get(), "TurnOff", nullptr, err);
    case Action::toggle:
      return call(bus->get(), "Toggle", nullptr, err);
    // A request without an action ends here with 0, once its rules, floor or mode have been
    // accepted. The other three have returned above.
    case Action::none:
    case Action::status:
    case Action::run:
    case Action::whileProcess:
      break;
  }
  return 0;
}

}  // namespace tarnwick
