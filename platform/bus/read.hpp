// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// Reading the values of a message by the C++ types they go into: the D-Bus type of each follows
// from the type of its variable, so a format string cannot disagree with its arguments (a bool
// read as 'b' into an int, a 't' into a 32-bit number). Each returns as sd-bus does: > 0 when it
// read, 0 at the end of the array it reads in (nothing read), a negative errno otherwise (a value
// of another type, nothing more in the message or the structure: -ENXIO). Texts read as
// std::string_view point into the message and go with it.

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::sd {

// An object path ('o'), which points into the message as a std::string_view does.
struct ObjectPath {
  explicit ObjectPath(const char* path = "") : text(path) {}
  std::string_view text;
};

// A descriptor passed in the message ('h'): the message's own, closed with it; whoever keeps it
// duplicates it.
struct UnixFd {
  explicit UnixFd(int fd = -1) : fd(fd) {}
  int fd;
};

// The D-Bus type a C++ type is read as, and what sd-bus reads it into.
template <class T, char Type, class Raw_ = T>
struct BasicType {
  static constexpr char kType = Type;
  static constexpr char kSignature[] = {Type, '\0'};
  using Raw = Raw_;
};
template <class T>
struct Basic;
template <>
struct Basic<bool> : BasicType<bool, 'b', int> {};
template <>
struct Basic<std::uint8_t> : BasicType<std::uint8_t, 'y'> {};
template <>
struct Basic<std::int16_t> : BasicType<std::int16_t, 'n'> {};
template <>
struct Basic<std::uint16_t> : BasicType<std::uint16_t, 'q'> {};
template <>
struct Basic<std::int32_t> : BasicType<std::int32_t, 'i'> {};
template <>
struct Basic<std::uint32_t> : BasicType<std::uint32_t, 'u'> {};
template <>
struct Basic<std::int64_t> : BasicType<std::int64_t, 'x'> {};
template <>
struct Basic<std::uint64_t> : BasicType<std::uint64_t, 't'> {};
template <>
struct Basic<double> : BasicType<double, 'd'> {};
template <>
struct Basic<std::string_view> : BasicType<std::string_view, 's', const char*> {};
template <>
struct Basic<std::string> : BasicType<std::string, 's', const char*> {};
template <>
struct Basic<ObjectPath> : BasicType<ObjectPath, 'o', const char*> {};
template <>
struct Basic<UnixFd> : BasicType<UnixFd, 'h', int> {};

// The next basic value of `m`, of the type `value` has; `value` is left alone unless it is read.
template <class T>
int readOne(sd_bus_message* m, T& value) {
  typename Basic<T>::Raw raw{};
  const int r = sd_bus_message_read_basic(m, Basic<T>::kType, &raw);
  if (r > 0) value = static_cast<T>(raw);
  return r;
}

// The next values of `m`, one into each of `values`, in order. 0 when the array ends before the
// first; one that ends after it is a message of another shape (-EBADMSG). On a failure some of
// `values` may have been read.
template <class First, class... Rest>
int read(sd_bus_message* m, First& first, Rest&... rest) {
  int r = readOne(m, first);
  [[maybe_unused]] const auto next = [&](auto& value) {
    if (r > 0 && (r = readOne(m, value)) == 0) r = -EBADMSG;
  };
  (next(rest), ...);
  return r;
}

// A variant that holds a value of the type `value` has: another type is -ENXIO.
template <class T>
int readVariant(sd_bus_message* m, T& value) {
  int r = sd_bus_message_enter_container(m, 'v', Basic<T>::kSignature);
  if (r <= 0) return r;
  T inside{};
  if ((r = readOne(m, inside)) <= 0) return r == 0 ? -EBADMSG : r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  value = std::move(inside);
  return 1;
}

// An array of texts: 's' (as), 'o' (ao) or 'g' (ag), appended to `into`.
int readStrings(sd_bus_message* m, std::vector<std::string>& into, char type = 's');

// Goes through an a{sv}: `each` gets every entry's name, with the message at its value. It reads
// the value (with readVariant) and returns what that did, or returns 0 to leave it, which then
// is skipped; a negative errno ends the reading with it. > 0 once the whole array is read.
int forEachProperty(sd_bus_message* m, const std::function<int(std::string_view name)>& each);

// A property of an a{sv} that goes into `value`, for readProperties.
template <class T>
struct Property {
  Property(std::string_view name, T& value) : name(name), value(value) {}
  std::string_view name;
  T& value;
};

// Reads an a{sv} into the given properties: each named one into its variable, of its type;
// others are skipped. A property of another type than its variable is an error (-ENXIO).
template <class... T>
int readProperties(sd_bus_message* m, Property<T>... properties) {
  return forEachProperty(m, [&](std::string_view name) {
    int r = 0;
    ((r = r == 0 && name == properties.name ? readVariant(m, properties.value) : r), ...);
    return r;
  });
}

}  // namespace tarnwick::sd
