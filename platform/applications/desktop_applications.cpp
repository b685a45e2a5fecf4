#include "platform/applications/desktop_applications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/utf8.hpp"
#include "platform/applications/ascii.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/unique_fd.hpp"
#include "platform/files/files.hpp"

namespace tarnwick {
namespace {

// A real cgroup or environ file is a few KiB; one larger than this is not worth the memory.
constexpr std::size_t kMaxProcFileSize = std::size_t{64} << 10;
// Desktop entries with every translation reach a few hundred KiB at most.
constexpr std::size_t kMaxEntrySize = std::size_t{1} << 20;
// How many files and folders one desktop id may make us look at in one data folder: every '-'
// may stand for a '/', so the number of layouts grows with the number of dashes.
constexpr int kMaxProbesPerFolder = 64;

constexpr std::string_view kEntryGroup = "Desktop Entry";

// ---------------------------------------------------------------------------------------------
// Text checks

// A text for people or for a toolkit: a NUL would cut it short in every C API it goes through.
bool isUsableText(std::string_view text) {
  return !text.empty() && text.find('\0') == std::string_view::npos && isValidUtf8(text);
}

// The booleans of GLib's key files.
bool isTrue(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view text = *value;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text == "true" || text == "1";
}

// ---------------------------------------------------------------------------------------------
// Files

// Reads an open file up to `cap` bytes; sets `truncated` when there was more.
bool readUpTo(int fd, std::size_t cap, std::string& text, bool& truncated) {
  text.clear();
  truncated = false;
  std::array<char, std::size_t{16} * 1024> chunk{};
  for (;;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) return true;
    const auto got = static_cast<std::size_t>(count);
    if (text.size() + got > cap) {
      text.append(chunk.data(), cap - text.size());
      truncated = true;
      return true;
    }
    text.append(chunk.data(), got);
  }
}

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

enum class Probe { absent, found, unreadable };

// The text of the desktop entry at `path`, and what fstat said of the file it was read from.
// Only regular files count: anything else (a FIFO, a device, a folder) is as good as absent, and
// is never opened when it can be told beforehand, since opening some devices does things.
// `reads` counts the files opened.
Probe readEntryFile(const std::string& path, std::string& text, struct stat& status,
                    std::size_t& reads) {
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return Probe::absent;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return Probe::absent;
  ++reads;
  // The file may have been replaced since the stat.
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Probe::absent;
  if (status.st_size > static_cast<off_t>(kMaxEntrySize)) return Probe::unreadable;
  bool truncated = false;
  if (!readUpTo(fd.get(), kMaxEntrySize, text, truncated) || truncated) return Probe::unreadable;
  return Probe::found;
}

bool isFolder(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

struct FoundEntry {
  std::string path;
  std::string text;
  Probe probe = Probe::absent;
};

// Looks for the desktop file of id `rest` in `folder`: the file of that name, else, with any
// '-' standing for a subfolder separator, the file in the subfolder it names. A part that is
// "." or ".." never names a folder, so an id cannot lead out of the applications folder.
void findEntryBelow(const std::string& folder, std::string_view rest, int& probes,
                    FoundEntry& found, std::size_t& reads) {
  if (probes-- <= 0) return;
  std::string path = folder + "/" + std::string(rest);
  struct stat status {};
  found.probe = readEntryFile(path, found.text, status, reads);
  if (found.probe != Probe::absent) {
    found.path = std::move(path);
    return;
  }
  for (std::size_t dash = rest.find('-'); dash != std::string_view::npos;
       dash = rest.find('-', dash + 1)) {
    const std::string_view part = rest.substr(0, dash);
    if (part.empty() || part == "." || part == "..") continue;
    const std::string subfolder = folder + "/" + std::string(part);
    if (probes-- <= 0) return;
    if (!isFolder(subfolder)) continue;
    findEntryBelow(subfolder, rest.substr(dash + 1), probes, found, reads);
    if (found.probe != Probe::absent) return;
  }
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

// ---------------------------------------------------------------------------------------------
// Desktop entries

// The Name[...] keys to try for a POSIX locale "lang_COUNTRY.ENCODING@MODIFIER", best first.
std::vector<std::string> localizedKeys(std::string_view key, std::string_view locale) {
  std::string_view modifier;
  if (const std::size_t at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  locale = locale.substr(0, locale.find('.'));
  std::string_view lang = locale;
  std::string_view country;
  if (const std::size_t underscore = locale.find('_'); underscore != std::string_view::npos) {
    lang = locale.substr(0, underscore);
    country = locale.substr(underscore + 1);
  }
  std::vector<std::string> keys;
  if (lang.empty() || lang == "C" || lang == "POSIX") return keys;
  const auto add = [&](std::string_view suffix) {
    keys.push_back(std::string(key) + "[" + std::string(lang) + std::string(suffix) + "]");
  };
  const std::string countryPart = country.empty() ? "" : "_" + std::string(country);
  const std::string modifierPart = modifier.empty() ? "" : "@" + std::string(modifier);
  if (!country.empty() && !modifier.empty()) add(countryPart + modifierPart);
  if (!country.empty()) add(countryPart);
  if (!modifier.empty()) add(modifierPart);
  add("");
  return keys;
}

std::optional<std::string> localizedName(const KeyFile& file, std::string_view locale) {
  std::vector<std::string> keys = localizedKeys("Name", locale);
  keys.emplace_back("Name");
  for (const auto& key : keys) {
    auto value = file.value(kEntryGroup, key);
    if (value && isUsableText(*value)) return value;
  }
  return std::nullopt;
}

// A theme name, or an absolute path. A relative path means nothing: relative to what?
std::optional<std::string> iconOf(const KeyFile& file) {
  auto icon = file.value(kEntryGroup, "Icon");
  if (!icon || !isUsableText(*icon)) return std::nullopt;
  if (icon->front() != '/' && icon->find('/') != std::string::npos) return std::nullopt;
  return icon;
}

class DesktopRunningApplication final : public RunningApplication {
 public:
  DesktopRunningApplication(DesktopEntryInfo entry, ActivationPolicy policy,
                            std::shared_ptr<ApplicationActivator> activator)
      : entry_(std::move(entry)), policy_(policy), activator_(std::move(activator)) {}

  [[nodiscard]] std::optional<std::string> localizedName() const override { return entry_.name; }
  [[nodiscard]] std::optional<std::string> icon() const override { return entry_.icon; }
  [[nodiscard]] ActivationPolicy activationPolicy() const override { return policy_; }

  void activate() override {
    if (policy_ == ActivationPolicy::prohibited || !activator_) return;
    try {
      activator_->activate(entry_);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a click that does nothing is all we can do
    }
  }

 private:
  DesktopEntryInfo entry_;
  ActivationPolicy policy_;
  std::shared_ptr<ApplicationActivator> activator_;
};

// What an entry says that matters here, once it is known to be a shown application.
struct EntryFacts {
  std::optional<std::string> name;
  std::optional<std::string> icon;
  bool noDisplay = false;
  bool dbusActivatable = false;
};

// None for an entry that has no application: not of Type=Application, or Hidden.
std::optional<EntryFacts> factsOf(std::string_view text, std::string_view locale) {
  const KeyFile file = KeyFile::parse(text);
  if (file.value(kEntryGroup, "Type") != "Application") return std::nullopt;
  if (isTrue(file.value(kEntryGroup, "Hidden"))) return std::nullopt;
  EntryFacts facts;
  facts.name = localizedName(file, locale);
  facts.icon = iconOf(file);
  facts.noDisplay = isTrue(file.value(kEntryGroup, "NoDisplay"));
  facts.dbusActivatable = isTrue(file.value(kEntryGroup, "DBusActivatable"));
  return facts;
}

// The entry a desktop id led to. The one found is the one that counts, even when it cannot be
// used: a copy further down the data folders is one the user or the system overrode.
struct EntryLookup {
  Probe probe = Probe::absent;
  std::string path;
  std::optional<EntryFacts> facts;  // none when it has no application
};

// The entry read now from the file that `found` holds.
EntryLookup lookupOf(FoundEntry& found, std::string_view locale) {
  EntryLookup lookup{found.probe, std::move(found.path), std::nullopt};
  if (found.probe == Probe::found) lookup.facts = factsOf(found.text, locale);
  return lookup;
}

// The entry of `desktopId` below the applications folder `folder`, read now.
EntryLookup lookupBelow(const std::string& folder, const std::string& desktopId,
                        std::string_view locale, std::size_t& reads) {
  FoundEntry found;
  // Without the folder nothing below it can be there; one look saves one per dash in the id.
  if (!isFolder(folder)) return {};
  int probes = kMaxProbesPerFolder;
  findEntryBelow(folder, desktopId, probes, found, reads);
  return lookupOf(found, locale);
}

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
  }
  return std::make_shared<DesktopRunningApplication>(std::move(entry), policy, activator);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The index of the applications folders

namespace {

// Bounds on what one index holds, so that a folder of junk costs memory and time in proportion
// to these rather than to its size. A data folder whose applications folder would go past them
// is read on each lookup instead, as without an index.
constexpr std::size_t kMaxEntriesPerFolder = 10'000;
constexpr std::size_t kMaxIndexedFolders = 1'000;
constexpr std::size_t kMaxWatches = 4'096;
constexpr int kMaxFolderDepth = 16;

// Everything that can change what an applications folder or a subfolder of it holds, or what
// one of its entries says. Opening and reading are left out: the index does both itself.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// What can make a name in a folder come or go, or the folder itself.
constexpr std::uint32_t kNameEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                      IN_MASK_ADD;

// A file as stat sees it: which file, and which version of it.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;
  explicit FileVersion(const struct stat& status)
      : device(status.st_dev),
        inode(status.st_ino),
        size(status.st_size),
        modified(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec),
        changed(status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec) {}
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

class DesktopEntryIndex {
 public:
  DesktopEntryIndex(sd_event* loop, const DesktopApplicationsConfig& config,
                    DesktopLookupCosts& costs)
      : loop_(sd_event_ref(loop)), config_(config), costs_(costs) {}
  DesktopEntryIndex(const DesktopEntryIndex&) = delete;
  DesktopEntryIndex& operator=(const DesktopEntryIndex&) = delete;
  ~DesktopEntryIndex() { drop(); }

  [[nodiscard]] bool built() const { return built_; }

  // The entry of `desktopId`, the first data folder that has one winning; none when the
  // folders cannot be watched, and the caller reads them itself.
  std::optional<EntryLookup> lookup(const std::string& desktopId) {
    // What inotify has queued is taken in first, so that a change made before this lookup
    // counts even when the loop has not got to it yet.
    if (built_ && changed()) drop();
    if (!built_) {
      try {
        build();
      } catch (...) {
        drop();
        throw;
      }
    }
    if (!built_) return std::nullopt;
    EntryLookup found;
    for (const Root& root : roots_) {
      if (root.live) {
        found = lookupBelow(root.applications, desktopId, config_.messageLocale, costs_.entryReads);
      } else if (root.folder != nullptr) {
        int probes = kMaxProbesPerFolder;
        std::string path = root.applications;
        findBelow(*root.folder, path, desktopId, probes, found);
      }
      if (found.probe != Probe::absent) break;
    }
    return found;
  }

 private:
  struct Folder;
  // What an entry held the last time it was read.
  struct Cached {
    Probe probe = Probe::absent;
    std::optional<EntryFacts> facts;
    std::optional<FileVersion> version;
  };
  struct Node {
    // A file read once and then trusted for as long as its folder sends no news; one behind a
    // symbolic link, or with other names elsewhere, can change where no watch sees it, so that
    // one is checked with a stat at each lookup.
    enum class Kind { file, checkedFile, folder } kind = Kind::file;
    Folder* folder = nullptr;
    std::optional<Cached> cached;
  };
  struct Folder {
    enum class State { listing, listed, failed } state = State::listing;
    std::map<std::string, Node, std::less<>> entries;
  };
  // One data folder's applications folder.
  struct Root {
    std::string applications;
    Folder* folder = nullptr;  // none when there is no such folder
    bool live = false;         // read on each lookup: it could not be watched or listed whole
  };
  // What matters of one inotify watch: everything in the folder, or only some names in it.
  struct Watch {
    bool everything = false;
    std::set<std::string, std::less<>> names;
  };

  // Lists and watches every data folder's applications folder. With no inotify at all nothing
  // is built, and every lookup reads the folders; a single folder that cannot be watched or
  // listed is read on each lookup by itself, and the others stay indexed.
  void build() {
    ++costs_.indexBuilds;
    inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify_) return;
    sd_event_source* source = nullptr;
    if (loop_ == nullptr ||
        sd_event_add_io(loop_.get(), &source, inotify_.get(), EPOLLIN, onEvents, this) < 0) {
      inotify_.reset();
      return;
    }
    source_.reset(source);
    for (const auto& dir : config_.dataDirs) {
      if (!dir.starts_with('/')) continue;
      Root root;
      root.applications = dir + "/applications";
      // The name is watched before the folder is looked at, so that one made after the look is
      // not missed; the same goes for every folder below it.
      if (!watchName(dir, "applications")) {
        root.live = true;
      } else if (isFolder(root.applications)) {
        listed_.clear();
        root.folder = list(root.applications, 0);
        if (root.folder == nullptr) {
          root.live = true;
          // Nothing listed on the way may stand for a folder listed whole.
          for (Folder* folder : listed_) folder->state = Folder::State::failed;
        }
      }
      // A data folder without applications has nothing to look at until its watch says so.
      if (root.live || root.folder != nullptr) roots_.push_back(std::move(root));
    }
    built_ = true;
  }

  void drop() {
    source_.reset();
    inotify_.reset();
    roots_.clear();
    folders_.clear();
    watches_.clear();
    listed_.clear();
    built_ = false;
  }

  // Watches `folder` for `name` coming or going; when `folder` is not there, the nearest
  // folder above it for the first missing step towards it.
  bool watchName(std::string folder, std::string name) {
    for (;;) {
      if (watches_.size() >= kMaxWatches) return false;
      const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kNameEvents);
      if (wd >= 0) {
        watches_[wd].names.insert(std::move(name));
        return true;
      }
      if ((errno != ENOENT && errno != ENOTDIR) || folder == "/") return false;
      const std::size_t slash = folder.rfind('/');
      name = folder.substr(slash + 1);
      folder.resize(slash == 0 ? 1 : slash);
    }
  }

  // The listing of the folder at `path` and of every folder below it, each watched before it
  // is read. Folders are known by device and inode, so a symbolic link that leads back up is
  // listed once. Null when something could not be watched or listed, or there was too much.
  Folder* list(const std::string& path, int depth) {
    if (depth > kMaxFolderDepth || watches_.size() >= kMaxWatches) return nullptr;
    const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kFolderEvents);
    if (wd < 0) return nullptr;
    watches_[wd].everything = true;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) return nullptr;
    const auto key = std::pair(status.st_dev, status.st_ino);
    if (const auto known = folders_.find(key); known != folders_.end()) {
      return known->second->state == Folder::State::failed ? nullptr : known->second.get();
    }
    if (folders_.size() >= kMaxIndexedFolders) return nullptr;
    Folder& folder = *folders_.emplace(key, std::make_unique<Folder>()).first->second;
    listed_.push_back(&folder);
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
    if (!dir) return nullptr;
    const int dirFd = fd.release();

    std::vector<std::string> subfolders;
    std::size_t seen = 0;
    for (;;) {
      errno = 0;
      const dirent* item = ::readdir(dir.get());
      if (item == nullptr) {
        if (errno != 0) return nullptr;
        break;
      }
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (++seen > kMaxEntriesPerFolder) return nullptr;
      unsigned char type = item->d_type;
      bool checked = false;
      if (type == DT_LNK || type == DT_UNKNOWN) {
        // What a link points to can change, or come, where no watch here sees it: unless it
        // is a folder, it is checked at each lookup.
        checked = type == DT_LNK;
        struct stat target {};
        const bool there = ::fstatat(dirFd, item->d_name, &target, 0) == 0;
        if (there && S_ISDIR(target.st_mode)) type = DT_DIR;
        if (there && S_ISREG(target.st_mode)) type = DT_REG;
      }
      if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else if ((type == DT_REG || checked) && std::string_view(name).ends_with(kDesktopSuffix)) {
        // Only names that end as every desktop id does can ever be asked for.
        Node node;
        node.kind = checked ? Node::Kind::checkedFile : Node::Kind::file;
        folder.entries.emplace(name, std::move(node));
      }
    }
    for (auto& name : subfolders) {
      std::string belowPath = path;
      belowPath += '/';
      belowPath += name;
      Folder* below = list(belowPath, depth + 1);
      if (below == nullptr) return nullptr;
      folder.entries.insert_or_assign(std::move(name), Node{Node::Kind::folder, below, {}});
    }
    folder.state = Folder::State::listed;
    return &folder;
  }

  // findEntryBelow() over the listings: the same order, the same bounds, the same result.
  // `path` is the folder's, and is given back as it came.
  void findBelow(Folder& folder, std::string& path, std::string_view rest, int& probes,
                 EntryLookup& found) {
    if (probes-- <= 0) return;
    const std::size_t length = path.size();
    if (const auto file = folder.entries.find(rest);
        file != folder.entries.end() && file->second.kind != Node::Kind::folder) {
      path += '/';
      path += rest;
      probe(file->second, path, found);
      path.resize(length);
      if (found.probe != Probe::absent) return;
    }
    for (std::size_t dash = rest.find('-'); dash != std::string_view::npos;
         dash = rest.find('-', dash + 1)) {
      const std::string_view part = rest.substr(0, dash);
      if (part.empty() || part == "." || part == "..") continue;
      if (probes-- <= 0) return;
      const auto below = folder.entries.find(part);
      if (below == folder.entries.end() || below->second.kind != Node::Kind::folder) continue;
      path += '/';
      path += part;
      findBelow(*below->second.folder, path, rest.substr(dash + 1), probes, found);
      path.resize(length);
      if (found.probe != Probe::absent) return;
    }
  }

  // What the entry at `path` holds: as read before when nothing can have changed it since,
  // else read now.
  void probe(Node& node, const std::string& path, EntryLookup& found) {
    if (node.kind == Node::Kind::checkedFile) {
      struct stat status {};
      if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        found.probe = Probe::absent;
        return;
      }
      if (node.cached && node.cached->version != FileVersion(status)) node.cached.reset();
    }
    if (!node.cached) {
      Cached cached;
      std::string text;
      struct stat status {};
      cached.probe = readEntryFile(path, text, status, costs_.entryReads);
      if (cached.probe != Probe::absent) cached.version.emplace(status);
      if (cached.probe == Probe::found) cached.facts = factsOf(text, config_.messageLocale);
      // A file with other names can be written through one of them, unseen here.
      if (cached.probe != Probe::absent && status.st_nlink > 1) node.kind = Node::Kind::checkedFile;
      node.cached = std::move(cached);
    }
    found.probe = node.cached->probe;
    if (found.probe == Probe::absent) return;
    found.path = path;
    found.facts = node.cached->facts;
  }

  // Takes in what inotify has queued; true when any of it can change what a lookup finds.
  // What comes after that is left unread: the index is dropped, and the queue with it.
  bool changed() {
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
      const ssize_t count = ::read(inotify_.get(), buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return false;
      if (count <= 0) return true;  // no telling what was missed
      const auto size = static_cast<std::size_t>(count);
      for (std::size_t offset = 0; offset + sizeof(inotify_event) <= size;) {
        inotify_event event{};
        std::memcpy(&event, buffer.data() + offset, sizeof event);
        const char* name = buffer.data() + offset + sizeof event;
        offset += sizeof event + event.len;
        if (offset > size) return true;
        if (matters(event, std::string_view(name, ::strnlen(name, event.len)))) return true;
      }
    }
  }

  [[nodiscard]] bool matters(const inotify_event& event, std::string_view name) const {
    // A full queue lost news; a watch that ended can no longer bring any.
    if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) return true;
    const auto watch = watches_.find(event.wd);
    if (watch == watches_.end() || watch->second.everything) return true;
    // Without a name it is about the watched folder itself: moved, removed, its mode changed.
    return name.empty() || watch->second.names.contains(name);
  }

  static int onEvents(sd_event_source*, int, std::uint32_t, void* userdata) {
    auto* self = static_cast<DesktopEntryIndex*>(userdata);
    // Dropped at the first change, and with it the watches: until the next lookup, the loop
    // hears nothing more from here.
    if (self->changed()) self->drop();
    return 0;
  }

  sd::Event loop_;
  const DesktopApplicationsConfig& config_;
  DesktopLookupCosts& costs_;
  UniqueFd inotify_;
  sd::Source source_;  // after the descriptor, so that it goes first
  bool built_ = false;
  std::vector<Root> roots_;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<Folder>> folders_;
  std::unordered_map<int, Watch> watches_;
  std::vector<Folder*> listed_;  // while one root is listed, what has been so far
};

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
