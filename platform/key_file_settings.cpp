#include "platform/key_file_settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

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

// What NSString's boolValue does: after blanks, an optional sign and zeros, the first
// character decides.
bool readsAsTrue(std::string_view text) {
  text = trimFront(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  if (text.empty()) return false;
  const char c = text.front();
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

struct FileText {
  std::string text;
  mode_t permissions = 0;
};

// Fails with -ENOENT when there is no file, so that a writer can tell "nothing yet" from
// "something it must not overwrite".
Result<FileText> readSettingsFile(const std::string& path) {
  // O_NONBLOCK so that a FIFO put in place of the file cannot hold us at open; O_NOCTTY so that
  // a terminal there cannot become ours.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return errnoError(-errno, "cannot open settings file " + path);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return errnoError(-errno, "cannot examine settings file " + path);
  }
  if (S_ISDIR(status.st_mode)) return errnoError(-EISDIR, "settings file " + path);
  if (!S_ISREG(status.st_mode)) {
    return errnoError(-EINVAL, "settings file " + path + " is not a regular file");
  }
  const auto tooBig = [&path] {
    return errnoError(-EFBIG, "settings file " + path + " is larger than 1 MiB");
  };
  if (status.st_size > static_cast<off_t>(kMaxFileSize)) return tooBig();

  FileText file;
  file.permissions = status.st_mode & 0777;
  file.text.reserve(static_cast<std::size_t>(status.st_size));
  // The file may grow between fstat and the reads, so the cap holds for the reads too.
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errnoError(-errno, "cannot read settings file " + path);
    }
    if (count == 0) break;
    file.text.append(chunk, static_cast<std::size_t>(count));
    if (file.text.size() > kMaxFileSize) return tooBig();
  }
  return file;
}

std::optional<std::string> readValue(const std::string& path, std::string_view key) {
  auto file = readSettingsFile(path);
  if (!file) return std::nullopt;
  return KeyFile::parse(file->text).value(KeyFileSettings::kGroup, key);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Returns 0 or a negative errno. A folder that exists but is not a folder is left for the
// creation of the temporary file to report.
int makeFolders(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  if (errno != ENOENT) return -errno;
  const std::string parent = folderOf(folder);
  if (parent == folder) return -ENOENT;
  if (const int r = makeFolders(parent); r < 0) return r;
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return 0;
  return -errno;
}

// Returns 0 or a negative errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (count == 0) return -EIO;  // would otherwise loop for ever
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

// Readers see either the old file or the new one, never a mix of the two; after a crash, the
// same.
Status replaceFile(const std::string& path, std::string_view contents, mode_t permissions) {
  const std::string folder = folderOf(path);
  if (const int r = makeFolders(folder); r < 0) {
    return errnoError(r, "cannot create the folder of settings file " + path);
  }

  // In the same folder, so that rename stays within one file system.
  const std::size_t slash = path.rfind('/');
  const std::size_t nameBegin = slash == std::string::npos ? 0 : slash + 1;
  std::string temporary = path.substr(0, nameBegin) + "." + path.substr(nameBegin) + ".XXXXXX";
  UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    return errnoError(-errno, "cannot create a temporary file next to settings file " + path);
  }
  const auto fail = [&temporary, &path](int negativeErrno, const char* what) {
    ::unlink(temporary.c_str());
    return errnoError(negativeErrno, std::string(what) + " settings file " + path);
  };

  if (::fchmod(fd.get(), permissions) != 0) return fail(-errno, "cannot set the permissions of");
  if (const int r = writeAll(fd.get(), contents); r < 0) return fail(r, "cannot write");
  if (::fsync(fd.get()) != 0) return fail(-errno, "cannot flush");
  if (::close(fd.release()) != 0) return fail(-errno, "cannot write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(-errno, "cannot replace");

  // Makes the rename itself durable. The new file is in place by now, so a failure here does not
  // make the write a failure.
  UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folderFd.get() >= 0) ::fsync(folderFd.get());
  return Ok{};
}

std::string withoutTrailingSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string passwdHome() {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int r = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (r == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      return {};
    }
    return found->pw_dir;
  }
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
  auto current = readSettingsFile(path_);
  if (current) {
    file = KeyFile::parse(current->text);
    permissions = current->permissions;
  } else if (current.error().code != -ENOENT) {
    return current.error();
  }
  if (auto changed = file.setValue(kGroup, key, value); !changed) return changed;
  return replaceFile(path_, file.serialize(), permissions);
}

std::string defaultSettingsPath() { return defaultSettingsPath(&std::getenv); }

std::string defaultSettingsPath(const EnvironmentLookup& getenv) {
  constexpr std::string_view kTail = "/tarnwick/tarnwick.conf";
  const auto absolute = [](const char* path) { return path != nullptr && path[0] == '/'; };
  // A relative XDG_CONFIG_HOME is to be ignored, by the XDG Base Directory rules.
  if (const char* config = getenv("XDG_CONFIG_HOME"); absolute(config)) {
    return withoutTrailingSlashes(config) + std::string(kTail);
  }
  const char* homeVariable = getenv("HOME");
  const std::string home = absolute(homeVariable) ? std::string(homeVariable) : passwdHome();
  if (home.empty()) return {};
  return withoutTrailingSlashes(home) + "/.config" + std::string(kTail);
}

}  // namespace tarnwick
