// SPDX-License-Identifier: GPL-3.0-or-later

// Marks in the runtime folder: kept there only when the folder is the user's alone, and never
// through a link.

#include "platform/files/login_marks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/tests/support/files.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempFolder;

class MarksInTheRuntimeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(temp_.string().c_str(), 0700);
    fs::create_directory(runtime());
    ::chmod(runtime().c_str(), 0700);
  }
  [[nodiscard]] std::string runtime() const { return temp_ / "runtime"; }
  TempFolder temp_{"tarnwick-marks"};
};

TEST_F(MarksInTheRuntimeFolder, AreKeptUntilTheFolderGoes) {
  RuntimeFolderMarks marks(runtime());
  EXPECT_FALSE(marks.marked("told"));
  ASSERT_TRUE(marks.mark("told")) << marks.mark("told").error().describe();
  EXPECT_TRUE(marks.marked("told"));
  EXPECT_FALSE(marks.marked("other"));
  // A later start of the same login finds it, and marking again is no failure.
  EXPECT_TRUE(RuntimeFolderMarks(runtime()).marked("told"));
  EXPECT_TRUE(marks.mark("told"));
  const auto st = fs::status(runtime() + "/tarnwick-told");
  EXPECT_EQ(st.type(), fs::file_type::regular);
  EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A new login's folder has none.
  fs::remove_all(runtime());
  fs::create_directory(runtime());
  ::chmod(runtime().c_str(), 0700);
  EXPECT_FALSE(marks.marked("told"));
}

TEST_F(MarksInTheRuntimeFolder, AreNotKeptWhereOthersMayWrite) {
  ::chmod(runtime().c_str(), 0777);
  RuntimeFolderMarks marks(runtime());
  EXPECT_FALSE(marks.mark("told"));
  EXPECT_FALSE(fs::exists(runtime() + "/tarnwick-told"));
  // Nor believed there.
  std::ofstream(runtime() + "/tarnwick-told") << "";
  EXPECT_FALSE(marks.marked("told"));
}

TEST_F(MarksInTheRuntimeFolder, AreNotKeptInAFolderOfAnotherUser) {
  if (::geteuid() != 0) {
    // Only root can give a folder away; as anyone else, a folder of root's stands in.
    RuntimeFolderMarks marks("/");
    EXPECT_FALSE(marks.mark("told"));
    return;
  }
  ASSERT_EQ(::chown(runtime().c_str(), 65534, 65534), 0);
  RuntimeFolderMarks marks(runtime());
  EXPECT_FALSE(marks.mark("told"));
  EXPECT_FALSE(fs::exists(runtime() + "/tarnwick-told"));
}

TEST_F(MarksInTheRuntimeFolder, NeverFollowALink) {
  // A link by the mark's name leads nowhere: it is no mark, and marking writes nothing through it.
  const std::string target = temp_ / "elsewhere";
  std::ofstream(target) << "kept";
  fs::create_symlink(target, runtime() + "/tarnwick-told");
  RuntimeFolderMarks marks(runtime());
  EXPECT_FALSE(marks.marked("told"));
  EXPECT_FALSE(marks.mark("told"));
  EXPECT_EQ(readFile(target), "kept");

  // Nor is a runtime folder that is a link.
  const std::string linked = temp_ / "linked";
  fs::create_directory_symlink(runtime(), linked);
  RuntimeFolderMarks throughALink(linked);
  EXPECT_FALSE(throughALink.mark("other"));
  EXPECT_FALSE(fs::exists(runtime() + "/tarnwick-other"));
}

TEST_F(MarksInTheRuntimeFolder, NeedAFolderAndAPlainName) {
  EXPECT_FALSE(RuntimeFolderMarks("").mark("told"));
  EXPECT_FALSE(RuntimeFolderMarks("relative/folder").mark("told"));
  RuntimeFolderMarks marks(runtime());
  for (const char* name : {"", "../told", "a/b", ".hidden"}) {
    EXPECT_FALSE(marks.mark(name)) << name;
    EXPECT_FALSE(marks.marked(name)) << name;
  }
  EXPECT_TRUE(fs::is_empty(runtime()));
}

}  // namespace
}  // namespace tarnwick
