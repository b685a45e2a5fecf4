// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace tarnwick {

// The one error type of the program. The platform layer returns it; the caller decides whether
// to log it, and logs it once.
struct Error {
  int code = 0;             // a negative errno, or 0 when none applies
  std::string name;         // a D-Bus error name, when the error came from a peer, and nothing else
  std::string message;      // what failed, in this program's words
  std::string detail = {};  // the peer's own words for it (a D-Bus error's message), if any

  // "message: name (detail): text of the errno", the empty parts left out; "message: detail"
  // when there is no name.
  [[nodiscard]] std::string describe() const;
};

Error errnoError(int negativeErrno, std::string message);

// A value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : state_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  [[nodiscard]] const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};
using Status = Result<Ok>;

}  // namespace tarnwick
