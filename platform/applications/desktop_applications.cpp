// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/desktop_applications.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include "platform/applications/ascii.hpp"
#include "platform/applications/desktop_entries.hpp"
#include "platform/applications/desktop_entry_index.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/files/files.hpp"

namespace tarnwick {
namespace {

// A real cgroup or environ file is a few KiB; one larger than this is not worth the memory.
constexpr std::size_t kMaxProcFileSize = std::size_t{64} << 10;

// A /proc file of the process, cut after its last complete record (line or NUL-ended string)
// when it is larger than we read.
std::optional<std::string> readProcFile(int processFd, const char* name, char recordEnd) {
  UniqueFd fd(::openat(processFd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  std::string text;
  bool truncated = false;
  if (!readUpTo(fd.get(), kMaxProcFileSize, text, truncated)) return std::nullopt;
  if (truncated) {
    const std::size_t last = text.rfind(recordEnd);
    text.resize(last == std::string::npos ? 0 : last + 1);
  }
  return text;
}

// The id of a desktop file found by path: relative to the first applications folder it lies
// in, with '/' as '-'; its file name when it lies in none.
std::string desktopIdOfPath(const std::string& path, const std::vector<std::string>& dataDirs) {
  for (const auto& dir : dataDirs) {
    const std::string prefix = withoutTrailingSlashes(dir) + "/applications/";
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      std::string id = path.substr(prefix.size());
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      return id;
    }
  }
  return path.substr(path.rfind('/') + 1);
}

// The desktop file GIO says it launched this very process from. GIO_LAUNCHED_DESKTOP_FILE is
// inherited by every child, so it is only believed when GIO_LAUNCHED_DESKTOP_FILE_PID, which
// gio-launch-desktop sets to its own pid just before exec, names the process.
std::optional<std::string> gioLaunchedDesktopFile(std::string_view environment, std::int32_t pid) {
  constexpr std::string_view kFile = "GIO_LAUNCHED_DESKTOP_FILE=";
  constexpr std::string_view kPid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
  std::optional<std::string_view> file;
  std::optional<std::string_view> pidText;
  while (!environment.empty()) {
    const std::size_t end = environment.find('\0');
    const std::string_view entry = environment.substr(0, end);
    environment = end == std::string_view::npos ? std::string_view{} : environment.substr(end + 1);
    // The first of several counts, as for getenv().
    if (!file && entry.starts_with(kFile)) file = entry.substr(kFile.size());
    if (!pidText && entry.starts_with(kPid)) pidText = entry.substr(kPid.size());
  }
  if (!file || !pidText || file->empty() || file->front() != '/') return std::nullopt;
  std::int32_t launched = 0;
  const char* const begin = pidText->data();
  const char* const end = begin + pidText->size();
  if (begin == end || !ascii::isDigit(*begin)) return std::nullopt;
  const auto [last, error] = std::from_chars(begin, end, launched);
  if (error != std::errc{} || last != end || launched != pid) return std::nullopt;
  return std::string(*file);
}

class DesktopRunningApplication final : public RunningApplication {
 public:
  DesktopRunningApplication(DesktopEntryInfo entry, ActivationPolicy policy,
                            std::shared_ptr<ApplicationActivator> activator)
      : entry_(std::move(entry)), policy_(policy), activator_(std::move(activator)) {}

  [[nodiscard]] std::optional<std::string> localizedName() const override { return entry_.name; }
  [[nodiscard]] std::optional<std::string> icon() const override { return entry_.icon; }
  [[nodiscard]] ActivationPolicy activationPolicy() const override { return policy_; }

  void activate(std::string_view activationToken) override {
    if (policy_ == ActivationPolicy::prohibited || policy_ == ActivationPolicy::outOfReach ||
        !activator_) {
      return;
    }
    // A click has no answer to give: one whose request cannot go out leaves the windows where
    // they are, which is all the person could be told.
    try {
      (void)activator_->activate(entry_, activationToken);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a click that does nothing is all we can do
    }
  }

 private:
  DesktopEntryInfo entry_;
  ActivationPolicy policy_;
  std::shared_ptr<ApplicationActivator> activator_;
};

// The application of an entry that was looked up, for the process `pid` (0: none known).
std::shared_ptr<RunningApplication> applicationOf(
    const EntryLookup& lookup, std::string desktopId, std::int32_t pid,
    const std::shared_ptr<ApplicationActivator>& activator) {
  if (lookup.probe != Probe::found || !lookup.facts) return nullptr;
  DesktopEntryInfo entry;
  entry.desktopId = std::move(desktopId);
  entry.path = lookup.path;
  entry.pid = pid;
  entry.name = lookup.facts->name;
  entry.icon = lookup.facts->icon;
  entry.noDisplay = lookup.facts->noDisplay;
  entry.dbusActivatable = lookup.facts->dbusActivatable;

  using Policy = RunningApplication::ActivationPolicy;
  Policy policy = Policy::prohibited;
  if (activator && activator->canActivate(entry)) {
    policy = entry.noDisplay ? Policy::accessory : Policy::regular;
  } else if (activator && activator->windowsOutOfReach(entry)) {
    policy = Policy::outOfReach;
  }
  return std::make_shared<DesktopRunningApplication>(std::move(entry), policy, activator);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

DesktopApplicationsConfig DesktopApplicationsConfig::fromEnvironment() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing here sets variables
  return fromEnvironment([](const char* name) { return std::getenv(name); });
}

DesktopApplicationsConfig DesktopApplicationsConfig::fromEnvironment(
    const EnvironmentLookup& getenv) {
  const auto variable = [&getenv](const char* name) -> std::string_view {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  };
  DesktopApplicationsConfig config;

  // Relative entries are to be ignored, as the base directory conventions say.
  const std::string_view dataHome = variable("XDG_DATA_HOME");
  if (dataHome.starts_with('/')) {
    config.dataDirs.emplace_back(dataHome);
  } else if (const std::string_view home = variable("HOME"); home.starts_with('/')) {
    config.dataDirs.push_back(withoutTrailingSlashes(std::string(home)) + "/.local/share");
  }
  std::vector<std::string> systemDirs;
  for (std::string_view rest = variable("XDG_DATA_DIRS"); !rest.empty();) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (dir.starts_with('/')) systemDirs.emplace_back(dir);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  if (systemDirs.empty()) systemDirs = {"/usr/local/share", "/usr/share"};
  config.dataDirs.insert(config.dataDirs.end(), systemDirs.begin(), systemDirs.end());

  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const std::string_view value = variable(name); !value.empty()) {
      config.messageLocale = value;
      break;
    }
  }
  return config;
}

DesktopApplications::DesktopApplications(DesktopApplicationsConfig config,
                                         std::shared_ptr<ApplicationActivator> activator,
                                         sd_event* loop)
    : config_(std::move(config)), activator_(std::move(activator)) {
  for (auto& dir : config_.dataDirs) dir = withoutTrailingSlashes(std::move(dir));
  // Nothing is listed yet: that waits for the first lookup.
  if (loop != nullptr) index_ = std::make_unique<DesktopEntryIndex>(loop, config_, costs_);
}

DesktopApplications::~DesktopApplications() = default;

bool DesktopApplications::indexed() const { return index_ && index_->built(); }

namespace {

// The entry of `desktopId`, the first data folder that has one winning: from the index when
// there is one, else read now.
EntryLookup lookupEntry(const DesktopApplicationsConfig& config, DesktopEntryIndex* index,
                        DesktopLookupCosts& costs, const std::string& desktopId) {
  if (index != nullptr) {
    if (auto found = index->lookup(desktopId)) return std::move(*found);
  }
  EntryLookup found;
  for (const auto& dir : config.dataDirs) {
    if (!dir.starts_with('/')) continue;
    found = lookupBelow(dir + "/applications", desktopId, config.messageLocale, costs.entryReads);
    if (found.probe != Probe::absent) break;
  }
  return found;
}

}  // namespace

std::shared_ptr<RunningApplication> DesktopApplications::runningApplication(
    std::int32_t pid) const {
  if (pid <= 0) return nullptr;
  try {
    // Both files are read through one handle on the process's folder, so that they describe
    // the same process even if the pid is reused meanwhile: the handle then reads nothing.
    const std::string processPath = config_.procRoot + "/" + std::to_string(pid);
    const UniqueFd processFd(::open(processPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!processFd) return nullptr;

    EntryLookup found;
    std::string desktopId;
    if (const auto cgroup = readProcFile(processFd.get(), "cgroup", '\n')) {
      for (const auto& id : desktopIdsFromCgroup(*cgroup)) {
        found = lookupEntry(config_, index_.get(), costs_, id);
        if (found.probe != Probe::absent) {
          desktopId = id;
          break;
        }
      }
    }
    if (found.probe == Probe::absent) {
      // Read each time: GIO's variable may name any file, and the index holds only the
      // applications folders.
      const auto environment = readProcFile(processFd.get(), "environ", '\0');
      const auto path = environment ? gioLaunchedDesktopFile(*environment, pid) : std::nullopt;
      if (!path) return nullptr;
      FoundEntry entry;
      struct stat status {};
      entry.probe = readEntryFile(*path, entry.text, status, costs_.entryReads);
      entry.path = *path;
      found = lookupOf(entry, config_.messageLocale);
      desktopId = desktopIdOfPath(*path, config_.dataDirs);
    }
    return applicationOf(found, std::move(desktopId), pid, activator_);
  } catch (...) {
    // Out of memory, or an activator that threw: there is no application we could show.
    return nullptr;
  }
}

std::shared_ptr<RunningApplication> DesktopApplications::applicationWithDesktopId(
    std::string_view appId) const {
  try {
    std::string id(appId);
    if (!std::string_view(id).ends_with(kDesktopSuffix)) id += kDesktopSuffix;
    if (!isPlausibleDesktopId(id)) return nullptr;
    const EntryLookup found = lookupEntry(config_, index_.get(), costs_, id);
    return applicationOf(found, std::move(id), 0, activator_);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tarnwick
