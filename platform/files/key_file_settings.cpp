// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/key_file_settings.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "platform/files/files.hpp"

namespace tarnwick {
namespace {

// A settings file is a few lines; anything much larger is not ours, and reading it whole
// would cost memory for nothing.
constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// The whitespace of g_ascii_isspace, which GLib trims around keys and before values.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string_view trimFront(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimBack(std::string_view text) {
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A line ending in "\r" is taken as ended by "\r\n", as GLib does, so files edited on Windows
// read the same.
bool endsWithCarriageReturn(std::string_view line) { return !line.empty() && line.back() == '\r'; }

// What one line of a key file is.
struct Line {
  // kOther: blank, comment, or a line that means nothing.
  enum class Kind { kOther, kGroup, kBadGroup, kEntry };
  Kind kind = Kind::kOther;
  std::string_view name;       // the group's name, or the entry's key
  std::size_t valueBegin = 0;  // where the entry's raw value lies in the line
  std::size_t valueEnd = 0;
};

bool isValidGroupName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '[' || c == ']' || isControl(c)) return false;
  }
  return true;
}

Line classify(std::string_view raw) {
  Line line;
  std::string_view content = raw;
  if (endsWithCarriageReturn(content)) content.remove_suffix(1);
  const std::string_view text = trimFront(content);
  if (text.empty() || text.front() == '#') return line;

  if (text.front() == '[') {
    line.kind = Line::Kind::kBadGroup;
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return line;
    const std::string_view name = text.substr(1, close - 1);
    // GLib allows blanks after the "]", and nothing else.
    if (!isValidGroupName(name) ||
        text.find_first_not_of(" \t", close + 1) != std::string_view::npos) {
      return line;
    }
    line.kind = Line::Kind::kGroup;
    line.name = name;
    return line;
  }

  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) return line;
  const std::string_view key = trimBack(text.substr(0, equals));
  if (key.empty()) return line;
  const std::string_view value = trimFront(text.substr(equals + 1));
  line.kind = Line::Kind::kEntry;
  line.name = key;
  line.valueBegin = static_cast<std::size_t>(value.data() - raw.data());
  line.valueEnd = line.valueBegin + value.size();
  return line;
}

// An unknown escape is kept as it stands rather than failing the value, as GLib would: a value
// someone typed by hand is still better than none.
std::string unescape(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case '\\':
        value += '\\';
        break;
      default:
        value += '\\';
        value += raw[i];
        break;
    }
  }
  return value;
}

// Leading blanks are escaped because reading drops them; line breaks because they would end the
// line; the backslash because it starts an escape.
std::string escape(std::string_view value) {
  std::string raw;
  raw.reserve(value.size() + 8);
  bool leading = true;
  for (const char c : value) {
    switch (c) {
      case ' ':
        raw += leading ? "\\s" : " ";
        break;
      case '\t':
        raw += "\\t";
        break;
      case '\n':
        raw += "\\n";
        break;
      case '\r':
        raw += "\\r";
        break;
      case '\\':
        raw += "\\\\";
        leading = false;
        break;
      default:
        raw += c;
        leading = false;
        break;
    }
  }
  return raw;
}

// A key written as it is must read back as the same key of an entry.
bool isValidKey(std::string_view key) {
  if (key.empty() || isSpace(key.front()) || isSpace(key.back()) || key.front() == '#' ||
      key.front() == '[') {
    return false;
  }
  for (const char c : key) {
    if (c == '=' || isControl(c)) return false;
  }
  return true;
}

// After blanks, an optional sign and zeros, the first character decides: y, t or a digit other
// than 0 mean yes.
bool readsAsTrue(std::string_view text) {
  text = trimFront(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char c = text.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::optional<std::string> readValue(const std::string& path, std::string_view key) {
  auto file = readRegularFile(path, kMaxFileSize);
  if (!file) return std::nullopt;
  return KeyFile::parse(file->text).value(KeyFileSettings::kGroup, key);
}

}  // namespace

KeyFile KeyFile::parse(std::string_view text) {
  KeyFile file;
  file.endsWithNewline_ = !text.empty() && text.back() == '\n';
  if (file.endsWithNewline_) text.remove_suffix(1);
  if (text.empty() && !file.endsWithNewline_) return file;
  for (;;) {
    const std::size_t end = text.find('\n');
    file.lines_.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return file;
}

std::string KeyFile::serialize() const {
  std::size_t size = lines_.size();
  for (const auto& line : lines_) size += line.size();
  std::string text;
  text.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  if (endsWithNewline_) text += '\n';
  return text;
}

std::optional<std::string> KeyFile::value(std::string_view group, std::string_view key) const {
  bool inGroup = false;
  std::optional<std::string_view> found;
  for (const auto& raw : lines_) {
    const Line line = classify(raw);
    switch (line.kind) {
      case Line::Kind::kGroup:
        inGroup = line.name == group;
        break;
      case Line::Kind::kBadGroup:
        inGroup = false;
        break;
      case Line::Kind::kEntry:
        if (inGroup && line.name == key) {
          found = std::string_view(raw).substr(line.valueBegin, line.valueEnd - line.valueBegin);
        }
        break;
      case Line::Kind::kOther:
        break;
    }
  }
  if (!found) return std::nullopt;
  return unescape(*found);
}

Status KeyFile::setValue(std::string_view group, std::string_view key, std::string_view value) {
  if (!isValidGroupName(group)) {
    return errnoError(-EINVAL, "invalid key file group name \"" + std::string(group) + "\"");
  }
  if (!isValidKey(key)) {
    return errnoError(-EINVAL, "invalid key file key \"" + std::string(key) + "\"");
  }
  if (value.find('\0') != std::string_view::npos) {
    return errnoError(-EINVAL, "a key file value cannot hold a NUL byte");
  }
  const std::string escaped = escape(value);

  bool inGroup = false;
  std::optional<std::size_t> entry;        // the line of the entry that counts
  std::optional<std::size_t> lastInGroup;  // the group's header or last entry
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line line = classify(lines_[i]);
    switch (line.kind) {
      case Line::Kind::kGroup:
        inGroup = line.name == group;
        if (inGroup) lastInGroup = i;
        break;
      case Line::Kind::kBadGroup:
        inGroup = false;
        break;
      case Line::Kind::kEntry:
        if (!inGroup) break;
        lastInGroup = i;
        if (line.name == key) entry = i;
        break;
      case Line::Kind::kOther:
        break;
    }
  }

  if (entry) {
    std::string& raw = lines_[*entry];
    const Line line = classify(raw);
    raw = raw.substr(0, line.valueBegin) + escaped + raw.substr(line.valueEnd);
    return Ok{};
  }

  // New lines end the way their neighbour does.
  const auto like = [](const std::string& neighbour, std::string line) {
    if (endsWithCarriageReturn(neighbour)) line += '\r';
    return line;
  };
  std::string newEntry = std::string(key) + "=" + escaped;
  if (lastInGroup) {
    const std::size_t at = *lastInGroup + 1;
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at),
                  like(lines_[*lastInGroup], std::move(newEntry)));
    if (at + 1 == lines_.size()) endsWithNewline_ = true;
    return Ok{};
  }

  std::string header;
  header.append("[").append(group).append("]");
  if (!lines_.empty()) {
    const std::string last = lines_.back();
    std::string_view content = last;
    if (endsWithCarriageReturn(content)) content.remove_suffix(1);
    if (!trimFront(content).empty()) lines_.push_back(like(last, ""));
    header = like(last, std::move(header));
    newEntry = like(last, std::move(newEntry));
  }
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(newEntry));
  endsWithNewline_ = true;
  return Ok{};
}

bool KeyFileSettings::boolForKey(std::string_view key) const {
  const auto value = readValue(path_, key);
  return value && readsAsTrue(*value);
}

std::optional<std::string> KeyFileSettings::stringForKey(std::string_view key) const {
  return readValue(path_, key);
}

Status KeyFileSettings::setBool(std::string_view key, bool value) {
  return setString(key, value ? "true" : "false");
}

Status KeyFileSettings::setString(std::string_view key, std::string_view value) {
  KeyFile file;
  mode_t permissions = 0600;  // settings are nobody else's business
  auto current = readRegularFile(path_, kMaxFileSize);
  if (current) {
    file = KeyFile::parse(current->text);
    // What stands at the path keeps its permissions. A link to a file elsewhere is replaced by
    // a file of our own, which is as private as a new one: the target's permissions were set for
    // whatever else the target is.
    struct stat link {};
    if (::lstat(path_.c_str(), &link) == 0 && !S_ISLNK(link.st_mode)) {
      permissions = current->permissions;
    }
    // A command that changes nothing writes nothing: a burst of clicks costs no more writes
    // than there are changes.
    if (file.value(kGroup, key) == value) return Ok{};
  } else if (current.error().code != -ENOENT) {
    return current.error();
  }
  if (auto changed = file.setValue(kGroup, key, value); !changed) return changed;
  return replaceFile(path_, file.serialize(), permissions);
}

std::string defaultSettingsPath() { return defaultSettingsPath(&std::getenv); }

std::string defaultSettingsPath(const EnvironmentLookup& getenv) {
  const std::string config = configHome(getenv);
  return config.empty() ? std::string() : inFolder(config, "tarnwick/tarnwick.conf");
}

}  // namespace tarnwick
