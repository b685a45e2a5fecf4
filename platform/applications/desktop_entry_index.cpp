// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/desktop_entry_index.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/applications/application_units.hpp"
#include "platform/bus/sd_bus.hpp"
#include "platform/bus/unique_fd.hpp"

namespace tarnwick {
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

class DesktopEntryIndex::Impl {
 public:
  Impl(sd_event* loop, const DesktopApplicationsConfig& config, DesktopLookupCosts& costs)
      : loop_(sd_event_ref(loop)), config_(config), costs_(costs) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { drop(); }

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
    auto* self = static_cast<Impl*>(userdata);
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

DesktopEntryIndex::DesktopEntryIndex(sd_event* loop, const DesktopApplicationsConfig& config,
                                     DesktopLookupCosts& costs)
    : impl_(std::make_unique<Impl>(loop, config, costs)) {}

DesktopEntryIndex::~DesktopEntryIndex() = default;

bool DesktopEntryIndex::built() const { return impl_->built(); }

std::optional<EntryLookup> DesktopEntryIndex::lookup(const std::string& desktopId) {
  return impl_->lookup(desktopId);
}

}  // namespace tarnwick
