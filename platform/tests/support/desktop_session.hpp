// SPDX-License-Identifier: GPL-3.0-or-later

// What the real desktops' sessions have in common in the tests: a folder of their own with fresh
// XDG folders, their settings in a dconf of their own (dconf-service on the private session bus,
// which activates nothing), daemons started and stopped by pid with their logs kept, and waits for
// the names they take on either bus.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tests/support/private_buses.hpp"
#include "platform/tests/support/subprocess.hpp"

namespace tarnwick::testing {

class DesktopSession {
 public:
  // Empty when the programs all desktops need are installed; otherwise what is missing.
  static std::optional<std::string> unavailableReason();

  // Makes the folders under `directory`; every program started later gets `display`, the private
  // buses and those folders. Starts dconf-service.
  DesktopSession(PrivateBuses& buses, const std::string& directory, const std::string& display);
  // Stops the daemons, the last started first.
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  [[nodiscard]] const std::string& directory() const { return directory_; }
  // The environment every program of the session gets (and the program under test should get).
  [[nodiscard]] const Subprocess::Env& env() const { return env_; }
  // Adds to that environment, for the programs started from now on.
  void setEnv(const std::string& name, const std::string& value);
  [[nodiscard]] std::string dataHome() const { return directory_ + "/data"; }
  [[nodiscard]] std::string configHome() const { return directory_ + "/config"; }

  // Starts a daemon of the session; its stdout and stderr go to `<name>.log` in the folder.
  Subprocess& start(const std::string& name, std::vector<std::string> argv,
                    const Subprocess::Env& extra = {});
  // Runs a short program to its end (10 s at most); throws with its stderr if it fails.
  void run(std::vector<std::string> argv);
  // `gsettings set SCHEMA KEY VALUE` in the session's dconf.
  void setSetting(const std::string& schema, const std::string& key, const std::string& value);

  // True once `name` has an owner on the private session or system bus; false at the deadline
  // or as soon as the daemon `watched` (if any) has exited.
  bool waitForSessionName(const std::string& name, Subprocess* watched = nullptr,
                          std::chrono::milliseconds deadline = std::chrono::seconds(20));
  bool waitForSystemName(const std::string& name, Subprocess* watched = nullptr,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // The log of the daemon `name`.
  [[nodiscard]] std::string log(const std::string& name) const;
  // True once pred(log of `name`) holds: checked now and whenever the log grows. False at the
  // deadline.
  bool waitForLog(const std::string& name, const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Every daemon's log, each under its name, for a failure message.
  [[nodiscard]] std::string logs() const;
  // Throws std::runtime_error with `what` and every log.
  [[noreturn]] void fail(const std::string& what) const;

 private:
  struct Daemon {
    std::string name;
    std::unique_ptr<Subprocess> process;
  };

  bool waitForName(const std::string& address, const std::string& name, Subprocess* watched,
                   std::chrono::milliseconds deadline);

  PrivateBuses& buses_;
  std::string directory_;
  Subprocess::Env env_;
  std::list<Daemon> daemons_;
};

}  // namespace tarnwick::testing
