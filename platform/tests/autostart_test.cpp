// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/files/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/files/key_file_settings.hpp"
#include "platform/tests/support/files.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Runs XdgAutostart against real files in a temporary folder: how it judges an entry, what it
// writes to register the program, and how it removes the entry or fails to. A test puts an entry
// in place with write() or has registerItem() make one, then looks at the status or at the text
// read() gives back. The last two tests need no folder and check the entry's path and the
// program's own.
class AnAutostartEntry : public ::testing::Test {
 protected:
  std::string entry() const { return folder_ + "/autostart/tarnwick.desktop"; }
  void write(const std::string& text) {
    fs::create_directories(folder_ + "/autostart");
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before a test asks for the status.
    std::ofstream(entry()) << text;
  }
  std::string read() const {
    std::ifstream in(entry());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempFolder temp_{"tarnwick-autostart"};
  // Taken from temp_, which therefore has to be declared above it.
  std::string folder_ = temp_.string();
};

TEST_F(AnAutostartEntry, IsEnabledWhileItExistsAndIsNotSwitchedOff) {
  const std::map<std::string, LoginItemStatus> cases = {
      {"[Desktop Entry]\nType=Application\nExec=tarnwick\n", LoginItemStatus::enabled},
      {"[Desktop Entry]\nHidden=true\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", LoginItemStatus::notRegistered},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", LoginItemStatus::enabled},
      {"\x01\x02 not a key file at all", LoginItemStatus::enabled},
  };
  const XdgAutostart autostart(entry(), "/usr/bin/tarnwick");
  EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
  for (const auto& [text, status] : cases) {
    write(text);
    EXPECT_EQ(autostart.status(), status) << text;
  }
  // The loop's last entry is still there, yet without a program to start the answer is notFound.
  EXPECT_EQ(XdgAutostart(entry(), std::nullopt).status(), LoginItemStatus::notFound);
}

TEST_F(AnAutostartEntry, IsWrittenToStartThisProgramAndRemovedAgain) {
  XdgAutostart autostart(entry(), "/opt/my apps/tar\"nwick$1%");
  // Begins with a switched-off entry, so registering has to replace it: a Hidden line left over
  // would keep it off.
  write("[Desktop Entry]\nHidden=true\n");
  ASSERT_TRUE(autostart.registerItem());
  EXPECT_EQ(autostart.status(), LoginItemStatus::enabled);

  const KeyFile file = KeyFile::parse(read());
  EXPECT_EQ(file.value("Desktop Entry", "Type"), "Application");
  // Quoted as a whole for its space; inside, the quote and the dollar get a backslash and the
  // percent sign is doubled, so tar"nwick$1% becomes tar\"nwick\$1%%.
  EXPECT_EQ(file.value("Desktop Entry", "Exec"), "\"/opt/my apps/tar\\\"nwick\\$1%%\"");
  EXPECT_EQ(file.value("Desktop Entry", "Hidden"), std::nullopt);
  struct stat status {};
  ASSERT_EQ(::stat(entry().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644U);

  ASSERT_TRUE(autostart.unregisterItem());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
  EXPECT_TRUE(autostart.unregisterItem());  // nothing to remove is no failure
}

TEST_F(AnAutostartEntry, ReportsAFolderItCannotWriteTo) {
  // A file where the folder should be stops even root.
  std::ofstream(folder_ + "/autostart") << "in the way";
  XdgAutostart autostart(entry(), "/usr/bin/tarnwick");
  const Status registered = autostart.registerItem();
  ASSERT_FALSE(registered);
  EXPECT_NE(registered.error().describe().find(folder_), std::string::npos);
  EXPECT_EQ(autostart.status(), LoginItemStatus::notRegistered);
  // Unlike a missing entry, a path that leads through a plain file is a failure.
  EXPECT_FALSE(autostart.unregisterItem());
}

TEST(AutostartEntryPath, LivesInTheConfigFolder) {
  const auto path = autostartEntryPath([](const char* name) -> const char* {
    // The slash at the end must not be doubled in the result. Every other variable is unset here.
    return std::string_view(name) == "XDG_CONFIG_HOME" ? "/home/u/.cfg/" : nullptr;
  });
  EXPECT_EQ(path, "/home/u/.cfg/autostart/tarnwick.desktop");
}

TEST(OwnExecutable, IsThisTestProgram) {
  auto self = ownExecutable();
  ASSERT_TRUE(self);
  // Tied to the name of the test binary: renaming that means changing this.
  EXPECT_EQ(fs::path(*self).filename(), "platform_tests");
}

}  // namespace
}  // namespace tarnwick
