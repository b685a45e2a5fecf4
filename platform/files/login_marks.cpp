// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/login_marks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/bus/unique_fd.hpp"

namespace tarnwick {
namespace {

// The file of mark `name`: a name of the program's own among those of the user's other programs.
std::string fileOf(std::string_view name) { return "tarnwick-" + std::string(name); }

// Only marks named by the program itself: no slash, nothing hidden, nothing to climb out with.
bool plainName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name.front() != '.';
}

// The runtime folder, open, if it is a folder of this user's alone.
Result<UniqueFd> openRuntimeFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/')
    return Error{-ENOENT, {}, "there is no runtime folder ($XDG_RUNTIME_DIR)"};
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errnoError(-errno, "opening the runtime folder " + folder);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return errnoError(-errno, "reading the runtime folder " + folder);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{
        -EPERM,
        {},
        "the runtime folder " + folder + " is not this user's alone; no mark is kept there"};
  }
  return fd;
}

}  // namespace

bool RuntimeFolderMarks::marked(std::string_view name) const {
  if (!plainName(name)) return false;
  auto folder = openRuntimeFolder(folder_);
  if (!folder) return false;
  // A mark is a regular file of this user's; anything else by its name is none.
  struct stat st {};
  return ::fstatat(folder->get(), fileOf(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

Status RuntimeFolderMarks::mark(std::string_view name) {
  if (!plainName(name)) return Error{-EINVAL, {}, "a mark's name is one plain word"};
  auto folder = openRuntimeFolder(folder_);
  if (!folder) return folder.error();
  const std::string file = fileOf(name);
  UniqueFd made(::openat(folder->get(), file.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (made) return Ok{};
  const int why = errno;
  // Marked before: by an earlier start of this login.
  if (why == EEXIST && marked(name)) return Ok{};
  return errnoError(-why, "marking " + file + " in the runtime folder " + folder_);
}

}  // namespace tarnwick
