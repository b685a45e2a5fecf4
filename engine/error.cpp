// SPDX-License-Identifier: GPL-3.0-or-later

#include "engine/error.hpp"

#include <cstring>

namespace tarnwick {

// Joins the non-empty parts of an error with ": ", and turns a negative errno into an Error that
// has neither name nor detail.
std::string Error::describe() const {
  std::string text = message;
  auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ": ";
    text += part;
  };
  if (!name.empty() && !detail.empty()) {
    add(name + " (" + detail + ")");
  } else {
    add(name);
    add(detail);
  }
  // strerror takes the positive number, so -2 is looked up as 2.
  if (code != 0) add(std::strerror(-code));
  return text;
}

Error errnoError(int negativeErrno, std::string message) {
  return Error{negativeErrno, {}, std::move(message)};
}

}  // namespace tarnwick
