// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus/unique_fd.hpp"

namespace tarnwick {
namespace {

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Returns 0 or a negative errno. A folder that exists but is not a folder is left for the
// creation of the temporary file to report.
int makeFolders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -errno;
  const std::string parent = folderOf(folder);
  if (parent == folder) return -ENOENT;
  if (const int r = makeFolders(parent); r < 0) return r;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return -errno;
}

// Returns 0 or a negative errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (count == 0) return -EIO;  // would otherwise loop for ever
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

std::string passwdHome() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int r = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (r == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return {};
    }
    return found->pw_dir;
  }
}

}  // namespace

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

// Fails with -ENOENT when there is no file, so that a writer can tell "nothing yet" from
// "something it must not overwrite".
Result<FileText> readRegularFile(const std::string& path, std::size_t maxSize) {
  // O_NONBLOCK so that a FIFO put in place of the file cannot hold us at open; O_NOCTTY so that
  // a terminal there cannot become ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errnoError(-errno, "cannot open file " + path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return errnoError(-errno, "cannot examine file " + path);
  }
  if (S_ISDIR(status.st_mode)) return errnoError(-EISDIR, "file " + path);
  if (!S_ISREG(status.st_mode)) {
    return errnoError(-EINVAL, "file " + path + " is not a regular file");
  }
  const auto tooBig = [&path, maxSize] {
    return errnoError(-EFBIG,
                      "file " + path + " is larger than " + std::to_string(maxSize) + " bytes");
  };
  if (status.st_size > static_cast<off_t>(maxSize)) return tooBig();

  FileText file;
  file.permissions = status.st_mode & 0777;
  file.text.reserve(static_cast<std::size_t>(status.st_size));
  // The file may grow between fstat and the reads, so the cap holds for the reads too.
  bool truncated = false;
  if (!readUpTo(fd.get(), maxSize, file.text, truncated)) {
    return errnoError(-errno, "cannot read file " + path);
  }
  if (truncated) return tooBig();
  return file;
}

// Readers see either the old file or the new one, never a mix of the two; after a crash, the
// same.
Status replaceFile(const std::string& path, std::string_view contents, mode_t permissions) {
  const std::string folder = folderOf(path);
  if (const int r = makeFolders(folder); r < 0) {
    return errnoError(r, "cannot create the folder of file " + path);
  }

  // In the same folder, so that rename stays within one file system.
  const std::size_t slash = path.rfind('/');
  const std::size_t nameBegin = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary = path.substr(0, nameBegin) + "." + path.substr(nameBegin) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return errnoError(-errno, "cannot create a temporary file next to file " + path);
  }
  const auto fail = [&temporary, &path](int negativeErrno, const char* what) {
    ::unlink(temporary.c_str());
    return errnoError(negativeErrno, std::string(what) + " file " + path);
  };

  if (::fchmod(fd.get(), permissions) != 0) return fail(-errno, "cannot set the permissions of");
  if (const int r = writeAll(fd.get(), contents); r < 0) return fail(r, "cannot write");
  if (::fsync(fd.get()) != 0) return fail(-errno, "cannot flush");
  if (::close(fd.release()) != 0) return fail(-errno, "cannot write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(-errno, "cannot replace");

  // Makes the rename itself durable. The new file is in place by now, so a failure here does not
  // make the write a failure.
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() >= 0) ::fsync(folderFd.get());
  return Ok{};
}

namespace {

// The name of one of replaceFile()'s temporary files for the file named `name`:
// "." + name + "." + the six letters or digits mkostemp chose.
bool isTemporaryNameFor(std::string_view candidate, std::string_view name) {
  constexpr std::size_t kRandom = 6;
  if (candidate.size() != name.size() + 2 + kRandom || candidate.front() != '.' ||
      candidate.substr(1, name.size()) != name || candidate[name.size() + 1] != '.') {
    return false;
  }
  const auto isAlnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  const std::string_view random = candidate.substr(name.size() + 2);
  return std::all_of(random.begin(), random.end(), isAlnum);
}

}  // namespace

int removeLeftoversOfReplacing(const std::string& path) {
  constexpr time_t kQuiet = 60;  // seconds without a change
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty()) return 0;
  UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return 0;
  // The listing owns a duplicate, so that the folder's own descriptor stays usable for unlinkat.
  UniqueFd duplicate(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (duplicate.get() < 0) return 0;
  DIR* listing = ::fdopendir(duplicate.get());
  if (listing == nullptr) return 0;
  (void)duplicate.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryNameFor(entry->d_name, name)) continue;
    struct stat status {};
    if (::fstatat(folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        now - status.st_mtime < kQuiet) {
      continue;
    }
    if (::unlinkat(folder.get(), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string inFolder(const std::string& folder, std::string_view name) {
  std::string path = withoutTrailingSlashes(folder);
  if (path != "/") path += '/';
  return path.append(name);
}

std::string configHome(const EnvironmentLookup& getenv) {
  const auto absolute = [](const char* path) { return path != nullptr && path[0] == '/'; };
  // A relative XDG_CONFIG_HOME is to be ignored, by the XDG Base Directory rules.
  if (const char* config = getenv("XDG_CONFIG_HOME"); absolute(config)) {
    return withoutTrailingSlashes(config);
  }
  const char* homeVariable = getenv("HOME");
  const std::string home = absolute(homeVariable) ? std::string(homeVariable) : passwdHome();
  if (home.empty()) return {};
  return inFolder(home, ".config");
}

}  // namespace tarnwick
