/*
 * Turns negative errno results into errors and renders them as one colon-separated line.
 */
#include "engine/error.hpp"

#include <cstring>

namespace tarnwick {

std::string Error::describe() const {
  std::string text = message;
  auto add = [&text](const std::string& part) {
    if (part.empty()) return;
    if (!text.empty()) text += ": ";
    text += part;
  };
  add(name);
  // strerror expects a positive errno, so a stored -2 is looked up as 2.
  if (code != 0) add(std::strerror(-code));
  return text;
}

Error errnoError(int negativeErrno, std::string message) {
  return Error{negativeErrno, {}, std::move(message)};
}

}  // namespace tarnwick
