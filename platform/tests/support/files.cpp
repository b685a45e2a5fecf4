// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/tests/support/files.hpp"

#include <glob.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace tarnwick::testing {

namespace {

// Socket paths must fit sockaddr_un's 108 bytes with room for their names, and the folder ends
// up unescaped in bus addresses and configurations.
bool usableBase(const std::string& folder) {
  // The longest base, 59 characters, plus "/tarnwick.XXXXXX" (16) makes 75, which leaves 33 of the
  // 108 for a socket's name and its terminating null. The empty test comes first because front()
  // needs a character.
  return !folder.empty() && folder.size() < 60 && folder.front() == '/' &&
         folder.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-") ==
             std::string::npos;
}

// Gives the owner back every right on `folder` and the folders inside it, which a test may have
// taken away, so that what they hold can be removed.
void giveBackRights(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  // Must precede the listing: a folder without read and search rights cannot be walked.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (fs::directory_iterator it(folder, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    // is_directory() follows symbolic links, so without the second test a link could lead the
    // recursion, and the change of rights, outside the folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) giveBackRights(it->path());
  }
}

}  // namespace

TempFolder::TempFolder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): tests' main thread
  std::string base = tmp != nullptr && usableBase(tmp) ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // mkdtemp writes the final name over the X's in place, so the text must be writable and
  // afterwards holds the real path.
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
  text_ = std::move(pattern);
}

TempFolder::~TempFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code failed;
  std::filesystem::remove_all(path_, failed);
  if (!failed) return;
  giveBackRights(path_);
  std::filesystem::remove_all(path_, failed);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool waitForFile(const std::filesystem::path& folder, const std::filesystem::path& path,
                 const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds deadline) {
  using Clock = std::chrono::steady_clock;
  // Non-blocking, so that the draining read below ends once the queue is empty instead of hanging
  // past the deadline.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // A write counts when its writer closes the file; appending to a file kept open wakes nothing.
  constexpr std::uint32_t kChanges =
      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
  const auto end = Clock::now() + deadline;
  for (;;) {
    // Watched before reading, so that no change after the read goes unseen.
    std::error_code ignored;
    ::inotify_add_watch(fd, folder.c_str(), kChanges);
    // Walked again each round to pick up new folders; adding a watch to a folder already watched
    // only updates it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ignored)) {
      if (entry.is_directory(ignored)) ::inotify_add_watch(fd, entry.path().c_str(), kChanges);
    }
    if (pred(readFile(path))) return true;
    // Rounded up, so that 0.4 ms left polls for 1 ms rather than giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left <= std::chrono::milliseconds(0) ||
        ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      return pred(readFile(path));
    }
    alignas(inotify_event) std::array<char, 4096> events{};
    // The events' contents don't matter: any of them leads to a fresh read.
    while (::read(fd, events.data(), events.size()) > 0) {
    }
  }
}

std::optional<std::string> firstInstalled(const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    glob_t found{};
    std::optional<std::string> path;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (std::size_t i = 0; i < found.gl_pathc && !path; ++i) {
        // Copied into a string here, since globfree releases the matches before the return.
        if (::access(found.gl_pathv[i], X_OK) == 0) path = found.gl_pathv[i];
      }
    }
    ::globfree(&found);
    if (path) return path;
  }
  return std::nullopt;
}

}  // namespace tarnwick::testing
