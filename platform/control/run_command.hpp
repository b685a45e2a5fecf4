// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// tarnwick --run: a command that keeps the computer awake while it runs.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick {

// Asks the running Tarnwick of the session to keep prevention on while the process of `pidfd`
// runs, under `name`: whether it took it on.
using HoldByInstance = std::function<bool(int pidfd, const std::string& name)>;

// Runs `command` (its name first, looked up in PATH as a shell does), with standard input,
// output and error passed through and Ctrl-C reaching it, while the computer is kept awake: by
// the running instance through `holdByInstance`, or else by a logind lock of its own in the mode
// of the settings file. Returns the command's status as a shell gives it: its exit status, 127
// when it cannot be started; a command ended by a signal ends this process with the same signal.
int runCommand(const std::vector<std::string>& command, std::FILE* err,
               const HoldByInstance& holdByInstance);

}  // namespace tarnwick
