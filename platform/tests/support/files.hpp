// Files as the tests see them: read whole, and waited for as the program writes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace tarnwick::testing {

// The whole text of the file at `path`; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// True once pred(text of `path`) holds: checked now and after every change inside `folder`
// (inotify, folders created below it included). False at the deadline.
bool waitForFile(const std::filesystem::path& folder, const std::filesystem::path& path,
                 const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace tarnwick::testing
