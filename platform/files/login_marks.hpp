// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Marks that last until the user logs out, as empty files in $XDG_RUNTIME_DIR, which the login
// makes anew and the logout removes. The folder is the user's own by the XDG base directory
// rules; one that is not (another owner, others may write in it, a link) keeps no marks, and no
// link in it is followed.

#include <string>
#include <string_view>
#include <utility>

#include "engine/error.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class RuntimeFolderMarks final : public LoginMarks {
 public:
  // `runtimeFolder` is $XDG_RUNTIME_DIR (empty when it is not set).
  explicit RuntimeFolderMarks(std::string runtimeFolder) : folder_(std::move(runtimeFolder)) {}

  [[nodiscard]] bool marked(std::string_view name) const override;
  Status mark(std::string_view name) override;

 private:
  std::string folder_;
};

}  // namespace tarnwick
