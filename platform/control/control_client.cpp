#include "platform/control/control_client.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/bus/event_loop.hpp"
#include "platform/bus/read.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/single_instance.hpp"
#include "platform/control/control_service.hpp"

namespace tarnwick {
namespace {

constexpr std::uint64_t kCallTimeout = 5'000'000;  // µs

const char* const kDurationWords =
    "a duration is a number of hours, minutes or seconds, as in 45m, 1h30m or 90s, up to a week";

// The value of an option given as "--name value" or "--name=value"; moves `at` past it.
std::optional<std::string_view> valueOf(std::span<const std::string_view> options, std::size_t& at,
                                        std::string_view name) {
  const std::string_view option = options[at];
  if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
    return option.substr(name.size() + 1);
  }
  if (option != name || at + 1 >= options.size()) return std::nullopt;
  return options[++at];
}

bool isControlOption(std::string_view option) {
  for (const std::string_view name : {"--on", "--off", "--toggle", "--status", "--mode", "--for"}) {
    if (option == name ||
        (option.starts_with(name) && option.size() > name.size() && option[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

// A call to the running instance: its reply, or why there is none (the D-Bus error's name and
// its words, when the instance or the bus answered with one).
Result<sd::Message> callInstance(sd_bus* bus, const char* interface, const char* member,
                                 const std::function<int(sd_bus_message*)>& fill) {
  auto call = sd::newMethodCall(
      bus, sd::MethodCall{kInstanceBusName, kControlPath, interface, member, "", {}});
  if (!call) return call.error();
  if (fill) {
    if (int r = fill(call->get()); r < 0) return errnoError(r, "building the call");
  }
  sd::BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, call->get(), kCallTimeout, &error, &reply);
  sd::Message kept(reply);
  if (r < 0) return sd::busError(r, &error, member);
  return kept;
}

// Says why a call failed and returns the exit status for it.
int failed(const Error& error, std::FILE* err) {
  const std::string& name = error.name;
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
      name == SD_BUS_ERROR_UNKNOWN_OBJECT || name == SD_BUS_ERROR_UNKNOWN_INTERFACE ||
      name == SD_BUS_ERROR_UNKNOWN_METHOD) {
    (void)std::fputs("tarnwick: Tarnwick is not running in this session\n", err);
    return kExitNotRunning;
  }
  if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT || error.code == -ETIMEDOUT) {
    (void)std::fputs("tarnwick: the running Tarnwick does not answer\n", err);
    return kExitNotRunning;
  }
  // The instance's own words say what was wrong with the request.
  const std::string why = error.detail.empty() ? error.describe() : error.detail;
  if (name == SD_BUS_ERROR_INVALID_ARGS) {
    (void)std::fprintf(err, "tarnwick: %s\n", why.c_str());
    return kExitUsage;
  }
  (void)std::fprintf(err, "tarnwick: the running Tarnwick refused: %s\n", why.c_str());
  return kExitNotRunning;
}

struct Status {
  bool enabled = false;
  std::string mode;
  bool held = false;
  std::uint64_t until = 0;
};

int readStatus(sd_bus_message* reply, Status& status) {
  return sd::readProperties(reply, sd::Property("Enabled", status.enabled),
                            sd::Property("Mode", status.mode), sd::Property("Held", status.held),
                            sd::Property("Until", status.until));
}

int showStatus(sd_bus* bus, std::FILE* out, std::FILE* err) {
  const auto reply = callInstance(
      bus, "org.freedesktop.DBus.Properties", "GetAll",
      [](sd_bus_message* m) { return sd_bus_message_append(m, "s", kControlInterface); });
  if (!reply) return failed(reply.error(), err);
  Status status;
  if (readStatus(reply->get(), status) <= 0) {
    (void)std::fputs("tarnwick: the running Tarnwick's answer cannot be read\n", err);
    return kExitNotRunning;
  }
  if (!status.enabled) {
    (void)std::fputs("Tarnwick is off\n", out);
    return kExitOff;
  }
  const char* what = status.mode == "display" ? "the display" : "the computer";
  if (!status.held) {
    (void)std::fprintf(out, "Tarnwick is on, but holds no lock yet: %s may go to sleep\n", what);
    return kExitOnNotHeld;
  }
  std::string line = std::string("Tarnwick is on: keeping ") + what + " awake";
  if (status.until != 0) {
    const LoopWallClock clock(nullptr);
    line += " until " + clock.timeOfDay(WallClock::TimePoint(
                            std::chrono::seconds(static_cast<std::int64_t>(status.until))));
  }
  (void)std::fprintf(out, "%s\n", line.c_str());
  return kExitOnAndHeld;
}

int call(sd_bus* bus, const char* member, const std::function<int(sd_bus_message*)>& fill,
         std::FILE* err) {
  const auto reply = callInstance(bus, kControlInterface, member, fill);
  return reply ? 0 : failed(reply.error(), err);
}

}  // namespace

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
      if (number > kWeek) return std::nullopt;
      ++at;
    }
    if (at == digits || at == text.size()) return std::nullopt;
    const std::size_t unit = kUnits.find(text[at]);
    if (unit == std::string_view::npos || unit < nextUnit) return std::nullopt;
    nextUnit = unit + 1;
    total += number * kSeconds[unit];
    if (total > kWeek) return std::nullopt;
    ++at;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}

std::optional<std::variant<ControlRequest, std::string>> parseControlOptions(
    std::span<const std::string_view> options) {
  bool any = false;
  for (const std::string_view option : options) any = any || isControlOption(option);
  if (!any) return std::nullopt;

  using Action = ControlRequest::Action;
  ControlRequest request;
  for (std::size_t at = 0; at < options.size(); ++at) {
    const std::string_view option = options[at];
    Action action = Action::none;
    if (option == "--on") action = Action::on;
    if (option == "--off") action = Action::off;
    if (option == "--toggle") action = Action::toggle;
    if (option == "--status") action = Action::status;
    if (action != Action::none) {
      if (request.action != Action::none) {
        return std::string("give one of --on, --off, --toggle and --status at most");
      }
      request.action = action;
    } else if (option.starts_with("--mode")) {
      const auto value = valueOf(options, at, "--mode");
      const auto mode = value ? controlModeNamed(*value) : std::nullopt;
      if (!mode) return std::string("the mode is display or idle, as in --mode display");
      request.mode = mode;
    } else if (option.starts_with("--for")) {
      const auto value = valueOf(options, at, "--for");
      const auto duration = value ? parseDuration(*value) : std::nullopt;
      if (!duration) return std::string(kDurationWords);
      request.duration = duration;
    } else {
      return "unknown option '" + std::string(option) + "'";
    }
  }
  if (request.duration && request.action != Action::on) {
    return std::string("--for goes with --on, as in --on --for 1h");
  }
  if (request.mode && request.action != Action::none && request.action != Action::on) {
    return std::string("--mode goes alone or with --on");
  }
  return request;
}

int runControlRequest(const ControlRequest& request, std::FILE* out, std::FILE* err) {
  auto bus = sd::openBus(sd::BusKind::session);
  if (!bus) {
    (void)std::fputs("tarnwick: there is no desktop session here (no session bus)\n", err);
    return kExitNotRunning;
  }
  using Action = ControlRequest::Action;
  if (request.action == Action::status) return showStatus(bus->get(), out, err);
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
    case Action::none:
    case Action::status:
      break;
  }
  return 0;
}

}  // namespace tarnwick
