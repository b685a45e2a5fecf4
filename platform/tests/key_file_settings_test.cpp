// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/key_file_settings.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Runs a settings store against real files in a temporary folder, then tests the text model
// beneath it and the choice of the default path. The table-driven tests put a file down, make a
// store on it, and compare what is read back or the exact bytes left behind. Other tests look at
// permissions, inodes and folder listings to see how a write replaces the file and what a failed
// one leaves. Some tests change state of the whole process or thread, such as the umask, the file
// size limit or capabilities, and put it back so that later tests are not affected.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Truncates an existing file in place, so its inode and permissions stay. A fatal assertion here
// returns only from this helper; the calling test goes on.
void writeFile(const fs::path& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so this alone does not tell a missing
// file from an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Includes names that start with a dot, which temporary files have here. The set makes the
// comparison independent of the order in which the folder is listed.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t permissionsOf(const fs::path& path) {
  struct stat status {};
  // The mask below leaves at most 0777, so 07777 can never equal a real result and a failed stat
  // fails the expectation. stat follows links.
  if (::stat(path.c_str(), &status) != 0) return 07777;
  return status.st_mode & 0777;
}

ino_t inodeOf(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return 0;
  return status.st_ino;
}

// `total` bytes: `head`, then a comment line long enough to fill the rest.
std::string paddedTo(std::string head, std::size_t total) {
  // The '#' starts a comment line only if head ends with a newline. The total must be larger than
  // head, or resize would cut the head itself. With the 36 bytes of kPlain and a total of 1048576,
  // one '#' and 1048539 'x' follow, with no final newline.
  head += '#';
  head.resize(total, 'x');
  return head;
}

// Each test gets its own new folder, and the settings file does not exist until the test makes it.
// settings() builds another store on the same path at each call.
class KeyFileSettingsTest : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path file() const { return folder_.path() / "tarnwick.conf"; }
  [[nodiscard]] KeyFileSettings settings() const { return KeyFileSettings(file().string()); }

  testing::TempFolder folder_{"tarnwick-settings"};
};

// ---- Reading -------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::optional<std::string> contents;  // none: no file
  // False stands both for a stored false and for a key that is absent, so a true here is the
  // stronger check.
  bool enabled;
  // No value means the key is absent; an empty string means it is there with nothing after the
  // '='.
  std::optional<std::string> mode;
};

// GoogleTest finds this by argument-dependent lookup and prints the short name in place of the raw
// contents, which can be megabytes or binary.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class KeyFileReading : public KeyFileSettingsTest,
                       public ::testing::WithParamInterface<ReadCase> {};

TEST_P(KeyFileReading, ReadsTheTarnwickGroup) {
  const ReadCase& c = GetParam();
  // Without contents no file is made at all, which is a different case from an empty file.
  if (c.contents) writeFile(file(), *c.contents);
  const KeyFileSettings store = settings();
  EXPECT_EQ(store.boolForKey("enabled"), c.enabled);
  EXPECT_EQ(store.stringForKey("mode"), c.mode);
}

const std::string kPlain = "[Tarnwick]\nenabled=true\nmode=screen\n";

// Literals with NUL bytes need the s suffix, since a conversion from a plain char pointer would
// stop at the first NUL. The size cases stand on both sides of the limit: 1048576 bytes are read,
// one byte more gives the defaults for the whole file, even though the group stands at its start.
// In BrokenHeaderEndsTheGroup, "[Other" opens no group but still closes the current one, so mode
// stays "a" and the later enabled=no does not count.
INSTANTIATE_TEST_SUITE_P(
    Contents, KeyFileReading,
    ::testing::Values(
        ReadCase{"MissingFile", std::nullopt, false, std::nullopt},
        ReadCase{"EmptyFile", "", false, std::nullopt}, ReadCase{"Plain", kPlain, true, "screen"},
        ReadCase{"NoFinalNewline", "[Tarnwick]\nenabled=true\nmode=screen", true, "screen"},
        ReadCase{"CrLfLineEnds", "[Tarnwick]\r\nenabled=true\r\nmode=screen\r\n", true, "screen"},
        ReadCase{"OnlyComments", "# [Tarnwick]\n  # enabled=true\n\n", false, std::nullopt},
        ReadCase{"CommentedOutInGroup", "[Tarnwick]\n#enabled=true\n\t# mode=x\n", false,
                 std::nullopt},
        ReadCase{"BinaryWithNuls",
                 "\0\x01\xff\xfe\n[Tarnwick]\n\0\0\0\nenabled=yes\nmode=a\0b\n\x80\x81="s, true,
                 "a\0b"s},
        ReadCase{"InvalidUtf8Value", "[Tarnwick]\nmode=\xc3\x28\xff\n", false, "\xc3\x28\xff"},
        ReadCase{"ExactlyOneMiB", paddedTo(kPlain, kMiB), true, "screen"},
        ReadCase{"OneByteOverOneMiB", paddedTo(kPlain, kMiB + 1), false, std::nullopt},
        ReadCase{"TwoMiBLine", kPlain + "#" + std::string(2 * kMiB, 'x') + "\n", false,
                 std::nullopt},
        ReadCase{"UnknownKeysAndGroups",
                 "[Before]\nenabled=false\n[Tarnwick]\nfuture=1\nenabled=true\nmode=m\n"
                 "[After]\nmode=other\n",
                 true, "m"},
        ReadCase{"KeysBeforeAnyGroup", "enabled=true\nmode=m\n[Tarnwick]\n", false, std::nullopt},
        ReadCase{"SameKeysInAnotherGroup", "[Other]\nenabled=true\nmode=m\n[Tarnwick]\nx=y\n",
                 false, std::nullopt},
        ReadCase{"GroupNameIsCaseSensitive", "[tarnwick]\nenabled=true\nmode=m\n", false,
                 std::nullopt},
        ReadCase{"LastDuplicateWins", "[Tarnwick]\nenabled=true\nmode=a\nenabled=false\nmode=b\n",
                 false, "b"},
        ReadCase{"GroupRepeatedLater", "[Tarnwick]\nmode=a\n[Other]\nmode=x\n[Tarnwick]\nmode=b\n",
                 false, "b"},
        ReadCase{"LinesWithoutEqualsSkipped",
                 "[Tarnwick]\njunk\n=value without key\nenabled=true\nmode\nmode=m\n", true, "m"},
        ReadCase{"BrokenHeaderEndsTheGroup",
                 "[Tarnwick]\nenabled=true\nmode=a\n[Other\nmode=b\n[Tarn]wick]\nenabled=no\n[\n"
                 "mode=c\n",
                 true, "a"},
        ReadCase{"TextAfterHeader", "[Tarnwick] # note\nenabled=true\n", false, std::nullopt},
        ReadCase{"BlanksAfterHeader", "  [Tarnwick] \t\nenabled=true\n", true, std::nullopt},
        ReadCase{"BlanksAroundKeyAndBeforeValue",
                 "[Tarnwick]\n \t enabled \t=  yes\nmode = a b  \n", true, "a b  "},
        ReadCase{"EmptyValueIsPresent", "[Tarnwick]\nmode=\n", false, ""},
        ReadCase{"EqualsInValue", "[Tarnwick]\nmode=a=b\n", false, "a=b"},
        ReadCase{"LocalizedKeyIsAnotherKey", "[Tarnwick]\nmode=a\nmode[de]=b\nenabled[fr]=1\n",
                 false, "a"},
        ReadCase{"Escapes", "[Tarnwick]\nmode=\\sa\\tb\\nc\\rd\\\\e\\\\s\n", false,
                 " a\tb\nc\rd\\e\\s"},
        ReadCase{"UnknownEscapesKept", "[Tarnwick]\nmode=a\\qb\\\n", false, "a\\qb\\"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The true texts share one pattern: after leading blanks, an optional single sign and any zeros,
// the next character is y, t or a digit from 1 to 9, and the rest is ignored. "-007" passes the
// sign and two zeros and stops at 7, so it is true.
TEST_F(KeyFileSettingsTest, ReadsBooleansAsFoundationDoes) {
  // Texts as they stand in the file.
  const std::vector<std::string> trueTexts = {
      "true", "TRUE", "True", "yes",  "Yes please", "y",       "t",       "1",
      "01",   "+1",   "-1",   "0009", "-007",       "9 lives", "\\s\\t1",
  };
  // These stop at some other character or run out: "0x1" passes the zero and meets x, "+-1" has a
  // second sign, and "000" has nothing left. The escaped blank in "\\sno" survives the trimming of
  // the value, so the boolean reading itself has to skip it.
  const std::vector<std::string> falseTexts = {
      "false", "FALSE", "no", "0",  "",  "maybe", "000",   "-0",
      "+-1",   "0x1",   "n",  ".5", "+", "- 1",   "\\sno", "\xef\xbc\x91",
  };
  // One store serves all the texts, so this also depends on each read going back to the file.
  const KeyFileSettings store = settings();
  for (const bool expected : {true, false}) {
    for (const auto& text : expected ? trueTexts : falseTexts) {
      SCOPED_TRACE("enabled=" + text);
      writeFile(file(), "[Tarnwick]\nenabled=" + text + "\n");
      EXPECT_EQ(store.boolForKey("enabled"), expected);
    }
  }
}

// The store is made before the file exists and outlives its removal. A store that kept contents
// from construction or from an earlier read would fail one of the three steps.
TEST_F(KeyFileSettingsTest, ReadsTheFileAfreshEachTime) {
  const KeyFileSettings store = settings();
  EXPECT_FALSE(store.boolForKey("enabled"));
  writeFile(file(), "[Tarnwick]\nenabled=true\n");
  EXPECT_TRUE(store.boolForKey("enabled"));
  fs::remove(file());
  EXPECT_FALSE(store.boolForKey("enabled"));
}

// ---- Writing -------------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::optional<std::string> before;  // none: no file
  const char* key;
  // The value as the caller gives it; in the before and after texts it stands in escaped form.
  std::string value;
  // The whole file byte for byte, so an unwanted change in an unrelated line fails the case too.
  std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class KeyFileWriting : public KeyFileSettingsTest,
                       public ::testing::WithParamInterface<WriteCase> {};

TEST_P(KeyFileWriting, ChangesOnlyWhatItMust) {
  const WriteCase& c = GetParam();
  if (c.before) writeFile(file(), *c.before);
  KeyFileSettings store = settings();
  const Status written = store.setString(c.key, c.value);
  // A failed write ends the test here, as the comparisons below would only repeat the failure.
  ASSERT_TRUE(written.ok()) << written.error().describe();
  EXPECT_EQ(readFile(file()), c.after);
  // The byte comparison shows how the value was escaped; this shows that reading undoes it.
  EXPECT_EQ(store.stringForKey(c.key), c.value);
}

// Holds what a careless rewrite would lose: blanks around '=', trailing blanks, comments, an
// unknown key, a localized key, an escape and a last line without a newline. The blank line and
// the comment before [Last] belong to that group, so a key added to [Tarnwick] must go above them,
// right after mode[de].
const std::string kRich =
    "# Tarnwick settings\n"
    "\n"
    "[Other]\n"
    "keep = me  \n"
    "[Tarnwick]\n"
    "# why it is on\n"
    "enabled = false\n"
    "future=1\n"
    "mode[de]=Bildschirm\n"
    "\n"
    "# about Last\n"
    "[Last]\n"
    "z=\\s1";

// A new line takes the line ending already in use and first completes an unfinished last line:
// "[Other]\na=b" gets its newline, then a blank line, then the new group. If the text already ends
// with a blank line, no second one is added. Of duplicates the last is changed, since that is the
// one reading returns. Only leading blanks become \\s; blanks inside and at the end are kept by
// reading and stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Contents, KeyFileWriting,
    ::testing::Values(
        WriteCase{"MissingFile", std::nullopt, "mode", "m", "[Tarnwick]\nmode=m\n"},
        WriteCase{"EmptyFile", "", "mode", "m", "[Tarnwick]\nmode=m\n"},
        WriteCase{"ChangesKeyWhereItStands", kRich, "enabled", "true",
                  "# Tarnwick settings\n\n[Other]\nkeep = me  \n[Tarnwick]\n# why it is on\n"
                  "enabled = true\nfuture=1\nmode[de]=Bildschirm\n\n# about Last\n[Last]\nz=\\s1"},
        WriteCase{"AddsKeyAfterLastEntryOfGroup", kRich, "mode", "m",
                  "# Tarnwick settings\n\n[Other]\nkeep = me  \n[Tarnwick]\n# why it is on\n"
                  "enabled = false\nfuture=1\nmode[de]=Bildschirm\nmode=m\n\n# about Last\n"
                  "[Last]\nz=\\s1"},
        WriteCase{"AddsKeyAtEndOfFile", "[Tarnwick]\nenabled=true", "mode", "m",
                  "[Tarnwick]\nenabled=true\nmode=m\n"},
        WriteCase{"AddsKeyToEmptyGroup", "[Tarnwick]\n[Other]\na=b\n", "mode", "m",
                  "[Tarnwick]\nmode=m\n[Other]\na=b\n"},
        WriteCase{"AddsGroupAtEnd", "[Other]\na=b", "mode", "m",
                  "[Other]\na=b\n\n[Tarnwick]\nmode=m\n"},
        WriteCase{"AddsGroupAfterBlankLine", "# comment\n\n", "mode", "m",
                  "# comment\n\n[Tarnwick]\nmode=m\n"},
        WriteCase{"ChangesTheDuplicateThatCounts", "[Tarnwick]\nmode=a\nmode=b\n", "mode", "c",
                  "[Tarnwick]\nmode=a\nmode=c\n"},
        WriteCase{"ChangesKeyInRepeatedGroup", "[Tarnwick]\nmode=a\n[Other]\n[Tarnwick]\nx=1\n",
                  "mode", "b", "[Tarnwick]\nmode=b\n[Other]\n[Tarnwick]\nx=1\n"},
        WriteCase{"LeavesKeyOutsideGroup", "mode=a\n[Other]\nmode=b\n", "mode", "m",
                  "mode=a\n[Other]\nmode=b\n\n[Tarnwick]\nmode=m\n"},
        WriteCase{"LeavesEntriesUnderBrokenHeader", "[Tarnwick]\n[Broken\nmode=a\n", "mode", "m",
                  "[Tarnwick]\nmode=m\n[Broken\nmode=a\n"},
        WriteCase{"KeepsCrLfLineEnds", "[Tarnwick]\r\nmode=a\r\nx=1\r\n", "mode", "b",
                  "[Tarnwick]\r\nmode=b\r\nx=1\r\n"},
        WriteCase{"AddsWithCrLfLineEnds", "[Tarnwick]\r\nx=1\r\n", "mode", "m",
                  "[Tarnwick]\r\nx=1\r\nmode=m\r\n"},
        WriteCase{"KeepsBinaryJunk", "\0\xff junk\n[Tarnwick]\n\x01\x02\nmode=a\n\x80"s, "mode",
                  "b", "\0\xff junk\n[Tarnwick]\n\x01\x02\nmode=b\n\x80"s},
        WriteCase{"EscapesWhatReadingWouldLose", std::nullopt, "mode", "  a\tb\nc\rd\\ e ",
                  "[Tarnwick]\nmode=\\s\\sa\\tb\\nc\\rd\\\\ e \n"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST_F(KeyFileSettingsTest, ValuesRoundTrip) {
  // Each value holds something the format could take for structure or trim away: line ends,
  // leading blanks, backslashes, comment and group marks, or bytes that are not valid UTF-8.
  const std::vector<std::string> values = {
      "",
      " leading blank",
      "two\nlines",
      "\n",
      "\r\n",
      "tab\tinside",
      "back\\slash",
      "\\s literal",
      "trailing  ",
      "   ",
      "a=b",
      "# not a comment",
      "[not a group]",
      "caf\xc3\xa9",
      "\xff\xfe",
  };
  KeyFileSettings store = settings();
  for (const auto& value : values) {
    SCOPED_TRACE("value \"" + value + "\"");
    ASSERT_TRUE(store.setString("mode", value).ok());
    EXPECT_EQ(store.stringForKey("mode"), value);
    // A second key on its own line shows whether the value before it spilled into the file. After
    // the first round it is already stored, so it must also survive each change of mode.
    ASSERT_TRUE(store.setString("after", "unchanged").ok());
    EXPECT_EQ(store.stringForKey("after"), "unchanged");
  }
  // Going from true to false and back makes each step a real change of the stored text.
  for (const bool value : {true, false, true}) {
    ASSERT_TRUE(store.setBool("enabled", value).ok());
    EXPECT_EQ(store.boolForKey("enabled"), value);
  }
  EXPECT_EQ(store.stringForKey("enabled"), "true");
}

TEST_F(KeyFileSettingsTest, RefusesKeysAndValuesTheFormatCannotHold) {
  KeyFileSettings store = settings();
  // Reading could not give these keys back: '=' would end the key early, a line end would split
  // the entry, outer blanks are trimmed, '#' starts a comment and '[' a header. The empty key and
  // the one with a NUL are refused as well.
  const std::vector<std::string> keys = {"",   "a=b", "a\nb", "a\rb", " a",
                                         "a ", "#a",  "[a]",  "a\0b"s};
  for (const auto& key : keys) {
    SCOPED_TRACE("key \"" + key + "\"");
    const Status written = store.setString(key, "v");
    ASSERT_FALSE(written.ok());
    // Error codes are negated errno values.
    EXPECT_EQ(written.error().code, -EINVAL);
  }
  const Status written = store.setString("mode", "a\0b"s);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().code, -EINVAL);
  // No refused call may have created the file, so the check of key and value has to come before
  // any write.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeyFileSettingsTest, CreatesFoldersAndAPrivateFile) {
  // With this mask, folders made with the usual mode would end up as 0755, so the 0700 expected
  // below must come from the store. The mask belongs to the whole process and is put back before
  // the first assertion, which could leave the test early.
  const mode_t oldMask = ::umask(022);
  const fs::path nested = folder_.path() / "config" / "tarnwick" / "tarnwick.conf";
  KeyFileSettings store(nested.string());
  const Status written = store.setBool("enabled", true);
  ::umask(oldMask);
  ASSERT_TRUE(written.ok()) << written.error().describe();
  EXPECT_EQ(readFile(nested), "[Tarnwick]\nenabled=true\n");
  EXPECT_EQ(permissionsOf(nested), 0600);
  EXPECT_EQ(permissionsOf(nested.parent_path()), 0700);
  // Both missing levels must be private, not only the innermost one.
  EXPECT_EQ(permissionsOf(nested.parent_path().parent_path()), 0700);
}

TEST_F(KeyFileSettingsTest, KeepsThePermissionsOfAnExistingFile) {
  writeFile(file(), "[Tarnwick]\n");
  // Set explicitly, because the mode writeFile gives a new file depends on the umask.
  fs::permissions(file(), static_cast<fs::perms>(0644));
  ASSERT_TRUE(settings().setBool("enabled", true).ok());
  EXPECT_EQ(permissionsOf(file()), 0644);
}

// The write puts a new file where the link stood and does not write through it. The new contents
// still start from what was read through the link, while the target keeps its old text. The 0644
// of the target is not taken over.
TEST_F(KeyFileSettingsTest, ReplacesALinkWithAPrivateFile) {
  const fs::path shared = folder_.path() / "shared.conf";
  writeFile(shared, "[Tarnwick]\nmode=a\n");
  fs::permissions(shared, static_cast<fs::perms>(0644));
  fs::create_symlink(shared, file());
  ASSERT_TRUE(settings().setString("mode", "b").ok());
  // symlink_status does not follow links; a plain status would report a regular file even if the
  // link were still there.
  EXPECT_EQ(fs::symlink_status(file()).type(), fs::file_type::regular);
  EXPECT_EQ(permissionsOf(file()), 0600);
  EXPECT_EQ(readFile(file()), "[Tarnwick]\nmode=b\n");
  EXPECT_EQ(readFile(shared), "[Tarnwick]\nmode=a\n");
}

TEST_F(KeyFileSettingsTest, WritesNothingWhenTheValueIsAlreadyStored) {
  writeFile(file(), "[Tarnwick]\n# mine\nenabled=true\nmode=a\n");
  // The time would reveal a rewrite in place, the inode a replacement by a new file.
  const auto before = fs::last_write_time(file());
  const ino_t inode = inodeOf(file());
  KeyFileSettings store = settings();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(store.setBool("enabled", true).ok());
    ASSERT_TRUE(store.setString("mode", "a").ok());
  }
  EXPECT_EQ(inodeOf(file()), inode);
  EXPECT_EQ(fs::last_write_time(file()), before);
  ASSERT_TRUE(store.setString("mode", "b").ok());
  // Shows that the inode check above can fail: a real change puts a new file in place while the
  // old one still exists, so the two numbers differ.
  EXPECT_NE(inodeOf(file()), inode);
}

TEST_F(KeyFileSettingsTest, LeavesNoTemporaryFileBehind) {
  KeyFileSettings store = settings();
  ASSERT_TRUE(store.setString("mode", "first").ok());
  ASSERT_TRUE(store.setString("mode", "second").ok());
  EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"tarnwick.conf"});
  const std::string before = readFile(file());

  // A file size limit makes the write of the temporary file fail halfway, after it was created.
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit lowLimit = oldLimit;
  // Only the soft limit is lowered, so it can be raised again without privileges. The present file
  // of 23 bytes fits, while the new one, with its value of 1000 characters, does not.
  lowLimit.rlim_cur = 64;
  // By default SIGXFSZ ends the process. When it is ignored, the write returns EFBIG instead,
  // which is the error path wanted here.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowLimit), 0);
  // The result is only stored for now: the limit holds for every file this process writes, so it
  // is lifted before anything is checked.
  const Status failed = store.setString("mode", std::string(1000, 'x'));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  (void)::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, -EFBIG);
  EXPECT_NE(failed.error().message.find(file().string()), std::string::npos)
      << failed.error().message;
  // The old contents survive because the failure hits the temporary file before it takes the place
  // of the settings file.
  EXPECT_EQ(readFile(file()), before);
  EXPECT_EQ(namesIn(folder_.path()), std::set<std::string>{"tarnwick.conf"});
}

TEST_F(KeyFileSettingsTest, LeftoversOfInterruptedWritesAreRemovedOnceQuiet) {
  writeFile(file(), "[Tarnwick]\nmode=kept\n");
  // An old file is dated five minutes before the settings file, which was itself written a moment
  // ago; the others keep their fresh time.
  const auto make = [&](const std::string& name, bool old) {
    writeFile(folder_.path() / name, "half");
    if (old) {
      fs::last_write_time(folder_.path() / name,
                          fs::last_write_time(file()) - std::chrono::minutes(5));
    }
  };
  make(".tarnwick.conf.a1B2c3", true);   // removed
  make(".tarnwick.conf.ZZZZZZ", true);   // removed
  make(".tarnwick.conf.x9y8z7", false);  // being written right now, maybe by another instance
  make(".tarnwick.conf.abc", true);      // not a name mkostemp makes
  // This and the next two each miss one part of the pattern: '-' is not a character mkostemp uses,
  // the leading dot is absent, or the name belongs to another settings file. All are old, so age
  // does not spare them.
  make(".tarnwick.conf.a1-2c3", true);
  make("tarnwick.conf.a1B2c3", true);
  make(".other.conf.a1B2c3", true);
  // The folder and the link below have endings of six letters or digits, so their names fit the
  // pattern, but neither is a regular file and both must stay.
  fs::create_directory(folder_.path() / ".tarnwick.conf.Folder");
  fs::create_symlink(file(), folder_.path() / ".tarnwick.conf.Link12");

  // The result is the number of files removed.
  EXPECT_EQ(removeLeftoversOfReplacing(file().string()), 2);
  EXPECT_EQ(
      namesIn(folder_.path()),
      (std::set<std::string>{"tarnwick.conf", ".tarnwick.conf.x9y8z7", ".tarnwick.conf.abc",
                             ".tarnwick.conf.a1-2c3", "tarnwick.conf.a1B2c3", ".other.conf.a1B2c3",
                             ".tarnwick.conf.Folder", ".tarnwick.conf.Link12"}));
  EXPECT_EQ(readFile(file()), "[Tarnwick]\nmode=kept\n");
  // A folder that does not exist counts as nothing to remove, not as an error.
  EXPECT_EQ(removeLeftoversOfReplacing((folder_.path() / "missing" / "x.conf").string()), 0);
}

// Something in place of the settings file that cannot be read as one: reading gives the
// defaults without blocking, and writing fails rather than replace it.
struct UnreadableCase {
  const char* name;
  // Puts the unusable object at the given path, which is still free when this is called.
  std::function<void(const fs::path&)> make;
  // What must still stand at the path after the refused write.
  fs::file_type type;
  bool needsUnprivileged = false;
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

// Root reads any file through two capabilities: while this lives, the thread has them no more in
// effect (they stay permitted), so that it reads as a user does; then it has them again.
class ReadingAsAUser {
 public:
  ReadingAsAUser() {
    // On failure lowered_ stays false, so the destructor restores nothing and asAUser falls back
    // to the user id.
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    // Version 3 of the interface splits the capability sets over two 32-bit halves, so the kernel
    // reads and writes two elements.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    // Both capabilities have numbers below 32, so they lie in the first half. Numbers 1 and 2 give
    // the mask 6, and only these two bits are cleared.
    lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
    // The permitted set is passed back unchanged; without it the thread could not raise the
    // capabilities again.
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ReadingAsAUser() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  // A copy would restore the saved state a second time, perhaps while another object still relies
  // on the lowered one.
  ReadingAsAUser(const ReadingAsAUser&) = delete;
  ReadingAsAUser& operator=(const ReadingAsAUser&) = delete;

  // False when the capabilities could not be put aside: root still reads any file.
  bool asAUser() const { return lowered_ || ::geteuid() != 0; }

 private:
  // The process id 0 means the calling thread.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

class KeyFileUnreadable : public KeyFileSettingsTest,
                          public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(KeyFileUnreadable, ReadsDefaultsRefusesWrites) {
  const UnreadableCase& c = GetParam();
  // Built only for the case that needs it, and then alive to the end of the test body. The fixture
  // removes its folder after that, with the capabilities back in effect.
  std::optional<ReadingAsAUser> user;
  if (c.needsUnprivileged) {
    user.emplace();
    ASSERT_TRUE(user->asAUser()) << "root reads any file, and could not put that aside";
  }
  c.make(file());
  // Taken after the object is made, so that the later comparison shows only what the refused write
  // left behind.
  const auto namesBefore = namesIn(folder_.path());

  // A read that blocks kills the run rather than stalling it.
  ::alarm(10);
  KeyFileSettings store = settings();
  EXPECT_FALSE(store.boolForKey("enabled"));
  EXPECT_EQ(store.stringForKey("mode"), std::nullopt);
  // Still under the alarm, because a write must look at the present contents and could block on a
  // pipe just as a read could.
  const Status written = store.setBool("enabled", true);
  ::alarm(0);

  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find(file().string()), std::string::npos)
      << written.error().message;
  // The link itself would be examined, not its target, so any replacement by a regular file shows
  // up for the folder and the pipe.
  EXPECT_EQ(fs::symlink_status(file()).type(), c.type);
  EXPECT_EQ(namesIn(folder_.path()), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Unusable, KeyFileUnreadable,
    ::testing::Values(UnreadableCase{"Folder",
                                     [](const fs::path& path) {
                                       fs::create_directory(path);
                                       writeFile(path / "inside", "[Tarnwick]\nenabled=true\n");
                                     },
                                     fs::file_type::directory},
                      UnreadableCase{
                          "Fifo",
                          [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                          fs::file_type::fifo},
                      UnreadableCase{"FileOverOneMiB",
                                     [](const fs::path& path) {
                                       // The group with enabled=true stands at the very start, so
                                       // a store that read only the first part of the file would
                                       // return true and fail the test.
                                       writeFile(path,
                                                 paddedTo("[Tarnwick]\nenabled=true\n", 2 * kMiB));
                                     },
                                     fs::file_type::regular},
                      UnreadableCase{"FileWithoutReadPermission",
                                     [](const fs::path& path) {
                                       writeFile(path, "[Tarnwick]\nenabled=true\n");
                                       // The permissions go last; without them the file could not
                                       // be opened to write its contents.
                                       fs::permissions(path, fs::perms::none);
                                     },
                                     fs::file_type::regular, true}),
    [](const ::testing::TestParamInfo<UnreadableCase>& info) {
      // This becomes part of the test name, so each name must be unique and made of letters,
      // digits or underscores.
      return std::string(info.param.name);
    });

TEST_F(KeyFileSettingsTest, RefusedWriteLeavesAnOversizedFileWhole) {
  // One byte over the limit. Reading such a file gives defaults, and a write that started from
  // those would drop the stored mode and all the rest.
  const std::string big = paddedTo("[Tarnwick]\nmode=kept\n", kMiB + 1);
  writeFile(file(), big);
  EXPECT_FALSE(settings().setString("mode", "lost").ok());
  EXPECT_EQ(readFile(file()), big);
}

// ---- The key file model ----------------------------------------------------------------------

// Random texts over the characters that mean something to the format: whatever they are,
// parsing keeps them whole, and a value set reads back without disturbing the others.
TEST(KeyFileTest, KeepsAnyTextAndReadsBackWhatWasSet) {
  // The letters can spell "g", "k" and "a", so groups and keys do turn up by chance. There is no d
  // or e, so "k[de]" never stands in a random text and is always a key to be added.
  const std::string alphabet = "[]=#\\ \t\r\n\0\xffgkTarnwick"s;
  const std::vector<std::string> groups = {"g", "Tarnwick"};
  const std::vector<std::string> keys = {"k", "a", "k[de]"};
  // The fixed seed repeats the same sequence of numbers, so a failing round can be run again.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> length(0, 60);
  // The upper bound is inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text(length(random), ' ');
    for (char& c : text) c = alphabet[pick(random)];
    SCOPED_TRACE(::testing::PrintToString(text));

    KeyFile file = KeyFile::parse(text);
    // Checked before any change: text that makes no sense to the parser must still come out byte
    // for byte.
    ASSERT_EQ(file.serialize(), text);

    // With two groups and three keys the remainders go through all six pairs every six rounds:
    // round 0 takes g and k, round 1 Tarnwick and a, round 5 Tarnwick and k[de]. Over 3000 rounds
    // each pair is set 500 times.
    const std::string& group = groups[round % groups.size()];
    const std::string& key = keys[round % keys.size()];
    std::map<std::pair<std::string, std::string>, std::optional<std::string>> others;
    for (const auto& g : groups) {
      for (const auto& k : keys) {
        // Recorded before the change, including keys that are absent, so that a key appearing from
        // nowhere is noticed too.
        if (g != group || k != key) others[{g, k}] = file.value(g, k);
      }
    }
    // Cut at the first NUL, which a value may not contain. Without a NUL, find returns npos and
    // the whole text is used.
    const std::string value = text.substr(0, text.find('\0'));
    ASSERT_TRUE(file.setValue(group, key, value).ok());
    // Parsing the written text again tests what would stand in the file, not just what the changed
    // object remembers.
    const KeyFile reread = KeyFile::parse(file.serialize());
    EXPECT_EQ(reread.value(group, key), value);
    for (const auto& [where, before] : others) {
      EXPECT_EQ(reread.value(where.first, where.second), before)
          << where.first << "/" << where.second;
    }
  }
}

// ---- Where the file is -----------------------------------------------------------------------

std::string passwdHome() {
  // The entry lies in storage that later calls may overwrite; returning a std::string copies the
  // folder name out of it.
  const struct passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(DefaultSettingsPathTest, FollowsTheXdgRules) {
  // Without a home folder in the password database, the expected path is empty rather than one
  // starting at the root.
  const std::string fromPasswd =
      passwdHome().empty() ? "" : passwdHome() + "/.config/tarnwick/tarnwick.conf";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string expected;
  };
  // A relative or empty XDG_CONFIG_HOME counts as unset and HOME is used; a relative or empty HOME
  // leads on to the password database. Trailing slashes are dropped before the rest is joined, so
  // "//" gives "/tarnwick/tarnwick.conf".
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/home/u"}}, "/x/cfg/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", "x/cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", "./cfg"}, {"HOME", "/home/u"}},
       "/home/u/.config/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/tarnwick/tarnwick.conf"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/tarnwick/tarnwick.conf"},
      {{{"HOME", "/home/u/"}}, "/home/u/.config/tarnwick/tarnwick.conf"},
      {{{"HOME", "/"}}, "/.config/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", "/"}, {"HOME", "/home/u"}}, "/tarnwick/tarnwick.conf"},
      {{{"XDG_CONFIG_HOME", "//"}, {"HOME", "/home/u"}}, "/tarnwick/tarnwick.conf"},
      {{{"HOME", "home/u"}}, fromPasswd},
      {{{"HOME", ""}}, fromPasswd},
      {{}, fromPasswd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    // Stands in for getenv, so the real environment is neither read nor changed. The pointer it
    // returns points into the map of this case and stays valid for the whole round.
    const auto lookup = [&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      // Null tells an unset variable from one set to an empty string, as getenv does.
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(defaultSettingsPath(lookup), c.expected);
  }
}

}  // namespace
}  // namespace tarnwick
