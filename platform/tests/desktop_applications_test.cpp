// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/applications/desktop_applications.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "platform/tests/support/application_stand_in.hpp"
#include "platform/tests/support/bus_loop.hpp"
#include "platform/tests/support/files.hpp"
#include "platform/tests/support/private_session_bus.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Policy = RunningApplication::ActivationPolicy;
using ::testing::ElementsAre;
using Ids = std::vector<std::string>;

// Tests how a process is traced to its application's desktop entry, and what is read from that
// entry and done with it. A World holds a throwaway tree with a fake /proc and two data folders; a
// test writes cgroup, environ and .desktop files there, looks up a pid or an id, and checks the
// name, icon, policy or activation that results. Lookups run without an event loop, reading the
// folders each time, or with one, which lets an index be kept. Fakes record activations, except in
// one test that sends a real call over a private session bus.
constexpr std::int32_t kPid = 4242;
// The start of a line of /proc/<pid>/cgroup for the unified hierarchy, down to the user manager's
// app.slice. Tests append the unit's name and the newline themselves.
constexpr const char* kUserUnits = "0::/user.slice/user-1000.slice/user@1000.service/app.slice/";

// Brings to the front whatever says it is DBusActivatable, and remembers what it was asked to.
class FakeActivator final : public ApplicationActivator {
 public:
  [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override {
    return entry.dbusActivatable;
  }
  // Records whatever it is given, even an entry that canActivate refuses, so a call that should
  // not have been made shows up. The token is only a view and is copied into a string of its own.
  // Both lists grow together: the same index in each belongs to one call.
  Status activate(const DesktopEntryInfo& entry, std::string_view activationToken) override {
    activated.push_back(entry);
    tokens.emplace_back(activationToken);
    return Ok{};
  }
  std::vector<DesktopEntryInfo> activated;
  std::vector<std::string> tokens;
};

// A minimal entry that passes as an application. `extra` follows Name inside the [Desktop Entry]
// group, so further keys are given as whole lines, each with its newline.
std::string entry(const std::string& name, const std::string& extra = "") {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\n" + extra;
}

// How lookups find entries: reading the folders each time, as without a loop, or through the
// index that a loop keeps current.
enum class Lookups { readEachTime, indexed };
constexpr Lookups kBothWays[] = {Lookups::readEachTime, Lookups::indexed};
std::string describe(Lookups lookups) {
  return lookups == Lookups::indexed ? "indexed" : "read each time";
}

// A throwaway root holding a fake /proc and two data folders, the user's (0) and the system's
// (1), removed when the test ends; and a loop when lookups are to be indexed.
class World {
 public:
  // The loop stays null unless lookups are to be indexed, and a null loop is what makes them read
  // the folders each time. Failing to get a loop throws, so that a test does not go on unindexed
  // under the label "indexed".
  explicit World(Lookups lookups = Lookups::readEachTime) {
    sd_event* loop = nullptr;
    if (lookups == Lookups::indexed && sd_event_new(&loop) < 0) {
      throw std::runtime_error("sd_event_new failed");
    }
    loop_.reset(loop);
  }

  [[nodiscard]] const fs::path& root() const { return root_.path(); }
  [[nodiscard]] sd_event* loop() const { return loop_.get(); }
  // Names the folder without making it: it exists once something has been written below it. A test
  // can therefore leave out the user's folder altogether.
  [[nodiscard]] fs::path dataDir(int index) const {
    return root() / ("data" + std::to_string(index));
  }
  [[nodiscard]] fs::path applications(int index = 0) const {
    return dataDir(index) / "applications";
  }

  // Makes the parent folders and replaces the whole text. The stream is a temporary, closed and
  // flushed at the end of the statement, so a lookup straight afterwards reads the complete file.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Replaces both files, so calling it again for the same pid turns the process into another one.
  // Without an environment the environ file is there but empty.
  void process(std::int32_t pid, const std::string& cgroup, const std::string& environment = "") {
    const fs::path folder = root() / "proc" / std::to_string(pid);
    write(folder / "cgroup", cgroup);
    write(folder / "environ", environment);
  }
  // A process in the app scope of `id` (escaped as a unit name), launched by GNOME Shell.
  void appProcess(std::int32_t pid, const std::string& escapedId) {
    // org.example.Viewer gives app-gnome-org.example.Viewer-1234.scope. A '-' inside the id has to
    // come as \x2d, since plain dashes separate the launcher, the id and the number.
    process(pid, std::string(kUserUnits) + "app-gnome-" + escapedId + "-1234.scope\n");
  }

  // The order of the data folders is their precedence, the user's first. With the default empty
  // locale the plain Name= is used and no translation.
  [[nodiscard]] DesktopApplicationsConfig config(const std::string& locale = "") const {
    return {(root() / "proc").string(), {dataDir(0).string(), dataDir(1).string()}, locale};
  }
  // The DesktopApplications is a temporary that is gone when this returns. The application handed
  // back has to work without it, and nothing read by one call is kept for the next. If no
  // activator is given, a FakeActivator steps in, so the entry's DBusActivatable alone decides
  // whether it can be activated.
  [[nodiscard]] std::shared_ptr<RunningApplication> lookup(
      std::int32_t pid, std::shared_ptr<ApplicationActivator> activator = nullptr,
      const std::string& locale = "") const {
    if (!activator) activator = std::make_shared<FakeActivator>();
    return DesktopApplications(config(locale), std::move(activator), loop())
        .runningApplication(pid);
  }

 private:
  testing::TempFolder root_{"tarnwick-desktop"};
  sd::Event loop_;
};

// --- From a cgroup to desktop ids ---------------------------------------------------------------

TEST(DesktopIdsFromCgroup, ReadsTheApplicationUnitsDesktopsStartApplicationsIn) {
  // The random part of a snap scope is a UUID with dashes of its own. Cutting at the last '-', as
  // for app- units, would leave most of it in the id.
  const std::string uuid = "6e8d5fca-0b43-4b0b-8c52-2f2c6f6a7f0a";
  // The ids stand in order of preference. app-gnome-org.gnome.Evince-12345.scope loses its prefix
  // and its number; what is left is read first as launcher and id, giving org.gnome.Evince, then
  // as one id, giving gnome-org.gnome.Evince. A scope must have an ending after its last '-', so
  // app-1234.scope has no id left, while a service may have an @ part or nothing. Escapes are
  // decoded after the split, and a decoded '/' or control character spoils the name.
  const struct {
    std::string cgroup;
    Ids ids;
  } cases[] = {
      // Launcher, app id, random part; the launcher-less reading comes second.
      {"app-gnome-org.gnome.Evince-12345.scope",
       {"org.gnome.Evince.desktop", "gnome-org.gnome.Evince.desktop"}},
      {"app-org.gnome.Evince-12345.scope", {"org.gnome.Evince.desktop"}},
      {"app-KDE-org.kde.okular@12345.service",
       {"org.kde.okular.desktop", "KDE-org.kde.okular.desktop"}},
      {"app-org.kde.okular@autostart.service", {"org.kde.okular.desktop"}},
      {"app-org.kde.okular.service", {"org.kde.okular.desktop"}},
      {"app-flatpak-org.telegram.desktop-4242.scope",
       {"org.telegram.desktop.desktop", "flatpak-org.telegram.desktop.desktop"}},
      // '-' inside an id is escaped; a launcher that did not escape it leaves it ambiguous.
      {"app-gnome-google\\x2dchrome-77.scope",
       {"google-chrome.desktop", "gnome-google-chrome.desktop"}},
      {"app-google\\x2dchrome@77.service", {"google-chrome.desktop"}},
      {"app-google-chrome-77.scope", {"chrome.desktop", "google-chrome.desktop"}},
      {"app-org.example.Caf\\xc3\\xa9-1.scope", {"org.example.Caf\xc3\xa9.desktop"}},
      // Snap: "<snap>_<app>", also for instances ("_beta") and apps with dashes.
      {"snap.firefox.firefox-" + uuid + ".scope", {"firefox_firefox.desktop"}},
      {"snap.code_beta.url-handler-" + uuid + ".scope", {"code_beta_url-handler.desktop"}},
      {"snap.foo.bar-123456.scope", {"foo_bar.desktop"}},
      {"snap.foo.hook.configure-" + uuid + ".scope", {}},
      {"snap.foo-" + uuid + ".scope", {}},
      // Units that are not an application's.
      {"dbus.service", {}},
      {"app-1234.scope", {}},
      {"app-.scope", {}},
      {"app--1.scope", {}},
      {"app-org.example.Viewer.slice", {}},
      {"app-org.example.Viewer-.scope", {}},
      {"app-bad\\escape-1.scope", {}},
      {"app-short\\x2-1.scope", {}},
      {"app-a\\x2fb-1.scope", {}},  // would be a path
      {"app-a\\x0ab-1.scope", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktopIdsFromCgroup(kUserUnits + c.cgroup + "\n"), c.ids) << c.cgroup;
    // The service manager's list names the same units alone.
    EXPECT_EQ(desktopIdsFromUnitName(c.cgroup), c.ids) << c.cgroup;
  }
}

TEST(DesktopIdsFromUnitName, TakesNoNameLongerThanSystemdAllows) {
  // "app-" takes 4 characters and "-1.scope" 8, so 243 letters fill the 255 exactly. The name
  // below with 300 letters comes to 312 and gives no id at all, not a shortened one.
  const std::string longest = "app-" + std::string(255 - 4 - 8, 'a') + "-1.scope";
  ASSERT_EQ(longest.size(), 255U);
  EXPECT_EQ(desktopIdsFromUnitName(longest), (Ids{std::string(255 - 4 - 8, 'a') + ".desktop"}));
  EXPECT_TRUE(desktopIdsFromUnitName("app-" + std::string(300, 'a') + "-1.scope").empty());
  EXPECT_TRUE(desktopIdsFromUnitName("").empty());
}

TEST(DesktopIdsFromCgroup, FindsTheUnitInAnyHierarchyLayout) {
  const Ids viewer = {"org.example.Viewer.desktop"};
  // The unit is read from the unified line, 0::, or from systemd's own, name=systemd. A
  // controller's line such as 1:cpu: does not count, even though the one in the last row names an
  // application's unit. Where two lines name the same unit, its id comes out once.
  const struct {
    std::string text;
    Ids ids;
  } cases[] = {
      {"0::/user.slice/app-org.example.Viewer-1.scope", viewer},  // no final newline
      // Hybrid hierarchies list the unified one last.
      {"12:cpuset:/\n1:name=systemd:/user.slice/app-org.example.Viewer-1.scope\n"
       "0::/user.slice/app-org.example.Viewer-1.scope\n",
       viewer},
      {"3:cpu:/\n1:name=systemd:/user.slice/app-org.example.Viewer-1.scope\n", viewer},
      // A unit that delegates its cgroup keeps its processes below it.
      {"0::/user.slice/app-org.example.Viewer-1.scope/payload\n", viewer},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", {}},
      {"0::/user.slice/user-1000.slice/user@1000.service/init.scope\n", {}},
      // A terminal's shells get scopes of their own, inside the terminal's slice.
      {std::string(kUserUnits) + "app-org.gnome.Terminal.slice/vte-spawn-1a2b.scope\n", {}},
      {"0::/\n", {}},
      {"", {}},
      {"0::", {}},
      {std::string("\xff\xfe\0junk\n\n::::\n", 14), {}},
      {"1:cpu:/app-org.example.Viewer-1.scope\n", {}},
  };
  // The junk row is built with its length, 14, because it holds a NUL at which a plain literal
  // would end.
  for (const auto& c : cases) EXPECT_EQ(desktopIdsFromCgroup(c.text), c.ids) << c.text;
}

// --- From a process to its entry ----------------------------------------------------------------

TEST(DesktopApplications, FindsTheEntryOfTheProcessUnit) {
  World world;
  // Only the system's folder holds the entry. The user's does not even exist here, and the search
  // has to go on past it.
  World::write(world.applications(1) / "org.example.Viewer.desktop",
               entry("Viewer", "Icon=org.example.Viewer\n"));
  world.appProcess(kPid, "org.example.Viewer");

  const auto app = world.lookup(kPid);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->localizedName(), "Viewer");
  EXPECT_EQ(app->icon(), "org.example.Viewer");
  // The entry has no DBusActivatable, so the fake activator refuses it, and an application that
  // cannot be brought to the front is prohibited.
  EXPECT_EQ(app->activationPolicy(), Policy::prohibited);
}

TEST(DesktopApplications, MapsDesktopIdsToFilesInTheDataFolders) {
  // The search goes through one data folder completely before the next, and takes a flat file
  // before subfolders. For kde4-okular that is kde4-okular.desktop and kde4/okular.desktop in
  // data0, then the same two in data1. The '..' row decodes to ..-..-secret: turning its dashes
  // into slashes without a check would lead to secret.desktop in the World's root, which is there
  // to be found by mistake. No name means no application.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // path below the root → Name
    std::string unit;
    std::optional<std::string> name;
  } cases[] = {
      {"the user's folder comes first",
       {{"data0/applications/org.example.Viewer.desktop", "User"},
        {"data1/applications/org.example.Viewer.desktop", "System"}},
       "app-gnome-org.example.Viewer-1.scope",
       "User"},
      {"the system's folder is searched too",
       {{"data1/applications/org.example.Viewer.desktop", "System"}},
       "app-gnome-org.example.Viewer-1.scope",
       "System"},
      {"a '-' in an id may stand for a subfolder",
       {{"data1/applications/kde4/okular.desktop", "Okular"}},
       "app-gnome-kde4\\x2dokular-1.scope",
       "Okular"},
      {"in nested subfolders",
       {{"data1/applications/a/b-c/d.desktop", "Nested"}},
       "app-gnome-a\\x2db\\x2dc\\x2dd-1.scope",
       "Nested"},
      {"a file of that name is taken before a subfolder",
       {{"data1/applications/kde4-okular.desktop", "Flat"},
        {"data1/applications/kde4/okular.desktop", "Sub"}},
       "app-gnome-kde4\\x2dokular-1.scope",
       "Flat"},
      {"a subfolder in the user's folder beats a file in the system's",
       {{"data0/applications/kde4/okular.desktop", "User"},
        {"data1/applications/kde4-okular.desktop", "System"}},
       "app-gnome-kde4\\x2dokular-1.scope",
       "User"},
      {"an unescaped id and no launcher, when reading one finds nothing",
       {{"data1/applications/google-chrome.desktop", "Chrome"}},
       "app-google-chrome-77.scope",
       "Chrome"},
      {"no file for the id",
       {{"data1/applications/other.desktop", "Other"}},
       "app-missing-1.scope",
       {}},
      {"a folder is not an entry",
       {{"data0/applications/org.example.Viewer.desktop/x.desktop", "Inside"}},
       "app-gnome-org.example.Viewer-1.scope",
       {}},
      {"'..' never leads out of the applications folder",
       {{"data0/applications/other.desktop", "Other"},
        {"data0/secret.desktop", "Secret"},
        {"secret.desktop", "Secret"}},
       "app-gnome-\\x2e\\x2e\\x2d\\x2e\\x2e\\x2dsecret-1.scope",
       {}},
      // A name starting with "->" is a symbolic link to what follows.
      {"a subfolder that links back up to its folder",
       {{"data1/applications/loop", "->."},
        {"data1/applications/org.example.Viewer.desktop", "Up"}},
       "app-gnome-loop\\x2dloop\\x2dorg.example.Viewer-1.scope",
       "Up"},
      {"an entry that links elsewhere",
       {{"data1/applications/org.example.Viewer.desktop", "->../../opt/viewer.desktop"},
        {"opt/viewer.desktop", "Linked"}},
       "app-gnome-org.example.Viewer-1.scope",
       "Linked"},
      {"a link to nothing hides nothing",
       {{"data0/applications/org.example.Viewer.desktop", "->../nowhere.desktop"},
        {"data1/applications/org.example.Viewer.desktop", "System"}},
       "app-gnome-org.example.Viewer-1.scope",
       "System"},
  };
  // Both ways of looking up must agree on each row. The link back to its own folder is the hard
  // one for an index: loop/loop/org.example.Viewer.desktop does resolve on disk, but a listing
  // that followed the link without a limit would not come to an end.
  for (const auto lookups : kBothWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (", " + describe(lookups)));
      World world(lookups);
      for (const auto& [path, name] : c.files) {
        // What follows the arrow becomes the link's text as it stands. A relative target therefore
        // counts from the folder the link is in and need not exist. The parent folder is made by
        // hand because create_symlink, unlike World::write, makes none.
        if (name.starts_with("->")) {
          fs::create_directories((world.root() / path).parent_path());
          fs::create_symlink(name.substr(2), world.root() / path);
        } else {
          World::write(world.root() / path, entry(name));
        }
      }
      world.process(kPid, kUserUnits + c.unit + "\n");
      const auto app = world.lookup(kPid);
      EXPECT_EQ(app ? app->localizedName() : std::nullopt, c.name);
    }
  }
}

TEST(DesktopApplications, BelievesGioLaunchedDesktopFileOnlyForTheLaunchedProcess) {
  World world;
  // Outside both data folders, so the entry can be found through the variable and in no other way.
  const fs::path viewer = world.root() / "elsewhere" / "org.example.Viewer.desktop";
  World::write(viewer, entry("Viewer"));
  fs::create_directories(world.root() / "folder.desktop");
  // Opening a FIFO for reading blocks until a writer opens it too, and no writer ever comes here.
  // The lookup has to notice that this is no regular file without waiting for one.
  ASSERT_EQ(::mkfifo((world.root() / "fifo.desktop").c_str(), 0600), 0);
  const std::string file = "GIO_LAUNCHED_DESKTOP_FILE=";
  const std::string pid = "GIO_LAUNCHED_DESKTOP_FILE_PID=";
  const std::string path = viewer.string();
  // A child inherits both variables from the process GIO launched, so the file counts only when
  // the second variable is exactly the pid looked up: 4242, but not 4241, +4242 or 4242x. NULs
  // separate the variables as in a real environ. The s suffix keeps them in the literals, which
  // would otherwise end there. The last variable may lack its NUL, as in "pid first", and of a
  // variable given twice the first one holds.
  const struct {
    const char* what;
    std::string environment;
    bool found;
  } cases[] = {
      {"its own pid", "HOME=/x\0"s + file + path + '\0' + pid + "4242\0"s, true},
      {"pid first", pid + "4242\0"s + file + path, true},
      {"a parent's pid, inherited", file + path + '\0' + pid + "4241\0"s, false},
      {"no pid", file + path + '\0', false},
      {"a pid with junk", file + path + '\0' + pid + "4242x\0"s, false},
      {"a signed pid", file + path + '\0' + pid + "+4242\0"s, false},
      {"an empty pid", file + path + '\0' + pid + '\0', false},
      {"a relative path", file + "elsewhere/org.example.Viewer.desktop\0"s + pid + "4242", false},
      {"a missing file", file + "/nonexistent/x.desktop\0"s + pid + "4242", false},
      {"a folder", file + (world.root() / "folder.desktop").string() + '\0' + pid + "4242\0"s,
       false},
      {"a FIFO, which must not hang us",
       file + (world.root() / "fifo.desktop").string() + '\0' + pid + "4242\0"s, false},
      {"the first of twice counts",
       file + path + '\0' + pid + "4242\0"s + file + "/nonexistent\0"s + pid + "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A session scope names no application, so the environment alone decides here.
    world.process(kPid, "0::/user.slice/user-1000.slice/session-2.scope\n", c.environment);
    const auto app = world.lookup(kPid);
    EXPECT_EQ(app != nullptr, c.found);
  }
}

TEST(DesktopApplications, PrefersTheUnitOverGioAndFallsBackToGio) {
  World world;
  World::write(world.applications() / "org.example.Unit.desktop", entry("By unit"));
  const fs::path gio = world.root() / "gio.desktop";
  World::write(gio, entry("By GIO"));
  // The same valid variables go with both units below, so it is the unit that makes the difference
  // between the two results.
  const std::string environment =
      "GIO_LAUNCHED_DESKTOP_FILE=" + gio.string() + "\0GIO_LAUNCHED_DESKTOP_FILE_PID=4242\0"s;

  world.process(kPid, std::string(kUserUnits) + "app-org.example.Unit-1.scope\n", environment);
  auto app = world.lookup(kPid);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->localizedName(), "By unit");

  // A unit naming an id nobody installed says nothing.
  world.process(kPid, std::string(kUserUnits) + "app-org.example.Gone-1.scope\n", environment);
  app = world.lookup(kPid);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->localizedName(), "By GIO");
}

TEST(DesktopApplications, GivesAnEntryFoundThroughGioTheIdOfItsPlace) {
  World world;
  const auto activator = std::make_shared<FakeActivator>();
  // Below an applications folder the id is the relative path with '-' for '/': kde4/okular.desktop
  // becomes kde4-okular.desktop. A file outside the data folders has no such path and goes by its
  // file name.
  const struct {
    fs::path file;
    std::string id;
  } cases[] = {
      {world.applications(1) / "org.example.Viewer.desktop", "org.example.Viewer.desktop"},
      {world.applications(1) / "kde4" / "okular.desktop", "kde4-okular.desktop"},
      {world.root() / "elsewhere" / "org.example.Other.desktop", "org.example.Other.desktop"},
  };
  for (const auto& c : cases) {
    // The id, path and pid are checked in the copy the activator gets, and activate() hands it one
    // only for an entry it accepts, hence DBusActivatable.
    World::write(c.file, entry("App", "DBusActivatable=true\n"));
    world.process(
        kPid, "0::/\n",
        "GIO_LAUNCHED_DESKTOP_FILE=" + c.file.string() + "\0GIO_LAUNCHED_DESKTOP_FILE_PID=4242\0"s);
    const auto app = world.lookup(kPid, activator);
    ASSERT_NE(app, nullptr) << c.file;
    app->activate();
    ASSERT_FALSE(activator->activated.empty());
    // The rows share one activator, so the entry of this row is the last one recorded.
    EXPECT_EQ(activator->activated.back().desktopId, c.id);
    EXPECT_EQ(activator->activated.back().path, c.file.string());
    EXPECT_EQ(activator->activated.back().pid, kPid);
  }
}

TEST(DesktopApplications, HasNoApplicationForProcessesItCannotRead) {
  World world;
  World::write(world.applications() / "org.example.Viewer.desktop", entry("Viewer"));
  // A process folder without the files, as when the process exits between the reads.
  fs::create_directories(world.root() / "proc" / "77");
  // A cgroup file far over the cap, its real line beyond it.
  world.process(78, std::string(200'000, 'x') + "\n0::/app-org.example.Viewer-1.scope\n");

  // kPid has no folder at all in this World, 77 has an empty one and 78 the oversized cgroup file;
  // zero and negative numbers are no process's. Each way of failing ends in null.
  for (const std::int32_t pid : {kPid, 77, 78, 0, -1, -4242}) {
    EXPECT_EQ(world.lookup(pid), nullptr) << pid;
  }
  // The real /proc, with a pid no process can have (above the kernel's maximum).
  DesktopApplicationsConfig real = world.config();
  real.procRoot = "/proc";
  // 0x7fffffff is 2147483647, while Linux gives out no pid above 4194304. The folder is thus
  // missing on whatever machine runs the test.
  EXPECT_EQ(DesktopApplications(real, nullptr, nullptr).runningApplication(0x7fffffff), nullptr);
}

// --- What an entry says -------------------------------------------------------------------------

TEST(DesktopApplications, NamesTheApplicationInTheUsersLanguage) {
  World world;
  World::write(world.applications() / "org.example.Viewer.desktop",
               entry("Viewer",
                     "Name[de]=Betrachter\n"
                     "Name[de_DE]=Betrachter (Deutschland)\n"
                     "Name[de@euro]=Betrachter (Euro)\n"
                     "Name[de_DE@euro]=Betrachter (Deutschland, Euro)\n"
                     "Name[sr@latin]=Preglednik\n"
                     "Name[sr]=Прегледник\n"
                     "Name[pt_BR]=\xff\xfe\n"  // not UTF-8: Name[pt] is next
                     "Name[pt]=Visualizador\n"
                     "Name[es]=Visor \xc3\n"            // cut short
                     "Name[fr]=\xed\xa0\x80\n"          // a surrogate
                     "Name[it]=\xc0\xaf\n"              // overlong
                     "Name[ja]=\n"                      // empty
                     "Name[nl]=Weergave\\s_&_<b>\n"));  // kept as it stands
  world.appProcess(kPid, "org.example.Viewer");
  // The encoding is dropped and the most specific usable key wins. de_AT.UTF-8@euro finds no key
  // for de_AT and takes Name[de@euro]; without the modifier it takes Name[de]. A value that is
  // empty or not valid UTF-8 counts as absent: pt_BR moves on to pt, while es, fr, it and ja have
  // nothing left but the plain Name. In the Dutch name \s is the format's escape for a space, and
  // the rest is not treated as markup. "@" and "_.@" hold no language.
  const struct {
    std::string locale;
    std::string name;
  } cases[] = {
      {"de_DE.UTF-8@euro", "Betrachter (Deutschland, Euro)"},
      {"de_DE.UTF-8", "Betrachter (Deutschland)"},
      {"de_DE", "Betrachter (Deutschland)"},
      {"de_AT.UTF-8@euro", "Betrachter (Euro)"},
      {"de_AT.UTF-8", "Betrachter"},
      {"de", "Betrachter"},
      {"sr_RS@latin", "Preglednik"},
      {"sr_RS.UTF-8", "Прегледник"},
      {"pt_BR.UTF-8", "Visualizador"},
      {"es_ES.UTF-8", "Viewer"},
      {"fr_FR", "Viewer"},
      {"it_IT", "Viewer"},
      {"ja_JP.UTF-8", "Viewer"},
      {"nl_NL", "Weergave _&_<b>"},
      {"C.UTF-8", "Viewer"},
      {"POSIX", "Viewer"},
      {"", "Viewer"},
      {"@", "Viewer"},
      {"_.@", "Viewer"},
  };
  for (const auto& c : cases) {
    const auto app = world.lookup(kPid, nullptr, c.locale);
    ASSERT_NE(app, nullptr) << c.locale;
    EXPECT_EQ(app->localizedName(), c.name) << c.locale;
  }
}

TEST(DesktopApplications, ReadsNameAndIconOnlyWhenUsable) {
  // A name or icon that cannot be used is left out without losing the application. An icon is
  // either a bare name or an absolute path; icons/viewer.png is neither. Name[de] on its own gives
  // no name, because the locale here is empty and a translation does not stand in for the plain
  // key.
  const struct {
    std::string keys;
    std::optional<std::string> name;
    std::optional<std::string> icon;
  } cases[] = {
      {"Name=Viewer\nIcon=org.example.Viewer\n", "Viewer", "org.example.Viewer"},
      {"Name=Viewer\nIcon=/opt/viewer/icon.png\n", "Viewer", "/opt/viewer/icon.png"},
      {"Name=Viewer\nIcon=icons/viewer.png\n", "Viewer", {}},
      {"Name=Viewer\nIcon=\n", "Viewer", {}},
      {"Name=\xff\nIcon=\xff\n", {}, {}},
      {"Name=_File &amp; <i>Save</i>\n", "_File &amp; <i>Save</i>", {}},
      {"Name[de]=Nur deutsch\n", {}, {}},
  };
  for (const auto& c : cases) {
    World world;
    World::write(world.applications() / "org.example.Viewer.desktop",
                 "[Desktop Entry]\nType=Application\n" + c.keys);
    world.appProcess(kPid, "org.example.Viewer");
    const auto app = world.lookup(kPid);
    ASSERT_NE(app, nullptr) << c.keys;
    EXPECT_EQ(app->localizedName(), c.name) << c.keys;
    EXPECT_EQ(app->icon(), c.icon) << c.keys;
  }
}

TEST(DesktopApplications, TellsWhetherAndHowTheApplicationCanBeBroughtToTheFront) {
  // Regular and accessory both need an entry the activator accepts, and NoDisplay=true then picks
  // accessory. Without DBusActivatable the policy is prohibited whatever NoDisplay says. A boolean
  // is true as "true" or "1"; "yes" does not count. An entry that is hidden, has no Type or
  // another one than Application, or keeps its keys outside [Desktop Entry] gives no application.
  const struct {
    std::string text;
    std::optional<Policy> policy;  // none: no application
  } cases[] = {
      {entry("A", "DBusActivatable=true\n"), Policy::regular},
      {entry("A", "DBusActivatable=true\nNoDisplay=true\n"), Policy::accessory},
      {entry("A", "DBusActivatable=1\nNoDisplay=false\n"), Policy::regular},
      {entry("A"), Policy::prohibited},
      {entry("A", "NoDisplay=true\n"), Policy::prohibited},
      {entry("A", "DBusActivatable=yes\n"), Policy::prohibited},
      {entry("A", "Hidden=true\nDBusActivatable=true\n"), std::nullopt},
      {entry("A", "Hidden=false\n"), Policy::prohibited},
      {"[Desktop Entry]\nType=Link\nName=A\nURL=https://example.org\n", std::nullopt},
      {"[Desktop Entry]\nName=A\n", std::nullopt},
      {"[Desktop Action new]\nType=Application\nName=A\n", std::nullopt},
      {"Type=Application\nName=A\n", std::nullopt},
  };
  for (const auto lookups : kBothWays) {
    for (const auto& c : cases) {
      World world(lookups);
      World::write(world.applications() / "org.example.Viewer.desktop", c.text);
      world.appProcess(kPid, "org.example.Viewer");
      const auto app = world.lookup(kPid);
      // Wrapping the policy keeps a missing application apart from one that is there but
      // prohibited.
      EXPECT_EQ(app ? std::optional(app->activationPolicy()) : std::nullopt, c.policy)
          << c.text << ", " << describe(lookups);
    }
  }
}

// Process 1 runs Viewer, whose entry is DBusActivatable; process 2 runs Plain, whose entry is not.
void viewerAndPlain(World& world) {
  World::write(world.applications() / "org.example.Viewer.desktop",
               entry("Viewer", "DBusActivatable=true\n"));
  World::write(world.applications() / "org.example.Plain.desktop", entry("Plain"));
  // These pids are folders in the World's own /proc and have nothing to do with the machine's
  // processes 1 and 2.
  world.appProcess(1, "org.example.Viewer");
  world.appProcess(2, "org.example.Plain");
}

TEST(DesktopApplications, ActivatesThroughItsActivatorOnlyWhenItCan) {
  World world;
  viewerAndPlain(world);
  const auto activator = std::make_shared<FakeActivator>();

  const auto plain = world.lookup(2, activator);
  ASSERT_NE(plain, nullptr);
  // FakeActivator would record this entry if it were handed over, so the empty list shows that the
  // application asked canActivate first.
  plain->activate();
  EXPECT_TRUE(activator->activated.empty());

  const auto viewer = world.lookup(1, activator);
  ASSERT_NE(viewer, nullptr);
  viewer->activate();
  ASSERT_EQ(activator->activated.size(), 1u);
  EXPECT_EQ(activator->activated[0].desktopId, "org.example.Viewer.desktop");

  // No activator at all: nothing can be brought to the front.
  const auto alone = DesktopApplications(world.config(), nullptr, nullptr).runningApplication(1);
  // The entry is the same DBusActivatable one as before, so the missing activator alone turns
  // regular into prohibited.
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->activationPolicy(), Policy::prohibited);
  // There is nothing to check afterwards: the point is that the call returns without an activator
  // to pass it on to.
  alone->activate();
}

TEST(DesktopApplications, KeepsWhatItReadAfterTheEntryChanges) {
  World world;
  const fs::path file = world.applications() / "org.example.Viewer.desktop";
  World::write(file, entry("Viewer", "Icon=viewer\nDBusActivatable=true\n"));
  world.appProcess(kPid, "org.example.Viewer");
  const auto app = world.lookup(kPid);
  ASSERT_NE(app, nullptr);
  // With the entry and the whole fake /proc deleted, the getters below can answer only from what
  // the lookup read.
  fs::remove(file);
  fs::remove_all(world.root() / "proc");
  EXPECT_EQ(app->localizedName(), "Viewer");
  EXPECT_EQ(app->icon(), "viewer");
  EXPECT_EQ(app->activationPolicy(), Policy::regular);
}

TEST(DesktopApplications, SurvivesHostileEntries) {
  std::string junk;
  // 7919 is odd, so i * 7919 modulo 256 runs through each byte value once in every 256 steps, NUL,
  // newline and '[' included. The sequence is the same in each run, so a failure can be repeated.
  for (int i = 0; i < 70'000; ++i) junk += static_cast<char>((i * 7919) % 256);
  const std::string hugeLine =
      entry("Viewer") + "Comment=" + std::string(std::size_t{10'000'000}, 'a') + "\n";
  // Junk around an entry is skipped line by line, but a file that is too large is refused whole:
  // the last two large rows begin with a good entry and still give no application. 1 << 20 is
  // 1048576 filler characters, and the entry in front of them takes the file past 1 MiB.
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> name;  // none: no application
  } cases[] = {
      {"binary junk", junk, {}},
      {"junk around an entry", junk + "\n" + entry("Viewer") + junk, "Viewer"},
      {"an entry after junk lines", "\xff\xfe\n\0\n[\n"s + entry("Viewer"), "Viewer"},
      {"a 10 MB line", hugeLine, {}},
      {"just over 1 MiB", entry("Viewer") + "#" + std::string(1 << 20, 'x') + "\n", {}},
      {"an empty file", "", {}},
      {"a header that never closes", "[Desktop Entry\nType=Application\nName=X\n", {}},
  };
  for (const auto lookups : kBothWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what + (", " + describe(lookups)));
      World world(lookups);
      World::write(world.applications() / "org.example.Viewer.desktop", c.text);
      world.appProcess(kPid, "org.example.Viewer");
      const auto app = world.lookup(kPid);
      EXPECT_EQ(app ? app->localizedName() : std::nullopt, c.name);
    }
  }
}

// --- Configuration from the environment ---------------------------------------------------------

TEST(DesktopApplicationsConfig, FollowsTheXdgVariablesAndTheMessageLocale) {
  using Env = std::map<std::string, std::string>;
  // The user's folder is XDG_DATA_HOME or, if that is unset or relative, .local/share below HOME;
  // with a relative HOME there is none. Relative and empty parts of XDG_DATA_DIRS are dropped, so
  // /a:rel::/b/ leaves /a and /b/, and when nothing is left the two /usr folders take their place.
  // The locale is the first of LC_ALL, LC_MESSAGES and LANG that is not empty.
  const struct {
    Env env;
    std::vector<std::string> dataDirs;
    std::string locale;
  } cases[] = {
      {{{"HOME", "/home/u"}}, {"/home/u/.local/share", "/usr/local/share", "/usr/share"}, ""},
      {{{"HOME", "/home/u/"}, {"XDG_DATA_HOME", "relative"}, {"XDG_DATA_DIRS", ""}},
       {"/home/u/.local/share", "/usr/local/share", "/usr/share"},
       ""},
      {{{"XDG_DATA_HOME", "/d/home"}, {"XDG_DATA_DIRS", "/a:rel::/b/"}, {"LANG", "fr_FR.UTF-8"}},
       {"/d/home", "/a", "/b/"},
       "fr_FR.UTF-8"},
      {{{"HOME", "rel"}, {"XDG_DATA_DIRS", "rel:also"}, {"LC_MESSAGES", "de_DE"}, {"LANG", "fr"}},
       {"/usr/local/share", "/usr/share"},
       "de_DE"},
      {{{"LC_ALL", "sr_RS@latin"}, {"LC_MESSAGES", "de_DE"}},
       {"/usr/local/share", "/usr/share"},
       "sr_RS@latin"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "pt_BR"}},
       {"/usr/local/share", "/usr/share"},
       "pt_BR"},
  };
  for (const auto& c : cases) {
    // The environment is read through a function shaped like getenv, null for a variable that is
    // not set, so the test leaves the process's own alone. The pointers lead into the row's map,
    // which outlives the call.
    const auto config = DesktopApplicationsConfig::fromEnvironment([&](const char* name) {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(config.procRoot, "/proc");
    EXPECT_EQ(config.dataDirs, c.dataDirs);
    EXPECT_EQ(config.messageLocale, c.locale);
  }
}

// --- D-Bus activation ---------------------------------------------------------------------------

TEST(DBusApplicationAddress, FollowsTheDesktopIdWhenItIsABusName) {
  using Address = DBusApplicationAddress;
  // The id must end in .desktop, and the rest must be a well-known bus name. Its dots become
  // slashes in the object path, and '-', which a path may not contain, becomes '_'. A name is
  // refused without a dot, with an empty part, with a part starting with a digit, with a character
  // such as a space or an accented letter, or beyond 255 characters: the last row has 12 + 250 =
  // 262. :1.42 is a connection's unique name and belongs to no application.
  const struct {
    std::string id;
    std::optional<Address> address;
  } cases[] = {
      {"org.example.Viewer.desktop", Address{"org.example.Viewer", "/org/example/Viewer"}},
      {"org.example.Foo-Viewer.desktop",
       Address{"org.example.Foo-Viewer", "/org/example/Foo_Viewer"}},
      {"org.example_2.x.desktop", Address{"org.example_2.x", "/org/example_2/x"}},
      {"viewer.desktop", {}},
      {"kde4-okular.desktop", {}},
      {"org.example.Viewer", {}},
      {"org.example.Viewer.desktop.bak", {}},
      {"org.2example.Viewer.desktop", {}},
      {"org..Viewer.desktop", {}},
      {".org.example.desktop", {}},
      {"org.example..desktop", {}},
      {"org.exa mple.Viewer.desktop", {}},
      {"org.example.Caf\xc3\xa9.desktop", {}},
      {":1.42.desktop", {}},
      {"org.example." + std::string(250, 'x') + ".desktop", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dbusApplicationAddress(c.id), c.address) << c.id;
}

TEST(DBusApplicationActivator, NeedsABusAndAnActivatableEntry) {
  DesktopEntryInfo entry;
  entry.desktopId = "org.example.Viewer.desktop";
  entry.dbusActivatable = true;
  // The entry itself is fit to be activated, so the missing bus is the one reason for the refusal.
  EXPECT_FALSE(DBusApplicationActivator(nullptr).canActivate(entry));
  // Does nothing, does not crash, and says so.
  EXPECT_FALSE(DBusApplicationActivator(nullptr).activate(entry, "kwin-1"));

  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);  // never started: only its presence matters here
  const DBusApplicationActivator activator(raw);
  sd_bus_unref(raw);  // the activator holds its own reference
  EXPECT_TRUE(activator.canActivate(entry));
  // One condition is broken at a time: first the key, then, with the key restored, the id, which
  // has no dot and so is no bus name.
  entry.dbusActivatable = false;
  EXPECT_FALSE(activator.canActivate(entry));
  entry.dbusActivatable = true;
  entry.desktopId = "viewer.desktop";
  EXPECT_FALSE(activator.canActivate(entry));
}

// Holds copies, since recordActivate takes no reference to the message and its path and signature
// are not to be used once the handler has returned.
struct ActivateCall {
  std::string path;
  std::string signature;
  bool autoStart = false;
  unsigned platformDataEntries = 0;
  std::map<std::string, std::string> strings;  // the entries of platform data that are strings
};

// Stands in for the application: owns its name and records Activate calls.
int recordActivate(sd_bus_message* message, void* userdata, sd_bus_error*) {
  // Returning 0 tells sd-bus that the message was not handled here, so it goes on looking and
  // answers the caller itself. Other calls are thus left out of the record.
  if (!sd_bus_message_is_method_call(message, "org.freedesktop.Application", "Activate")) {
    return 0;
  }
  auto& calls = *static_cast<std::vector<ActivateCall>*>(userdata);
  ActivateCall call;
  call.path = sd_bus_message_get_path(message);
  // The 1 asks for the signature of the whole message, not just of the container being read.
  call.signature = sd_bus_message_get_signature(message, 1);
  // Positive when the caller left the bus free to start a service for the name. A message sent
  // with the no-auto-start flag gives false.
  call.autoStart = sd_bus_message_get_auto_start(message) > 0;
  const auto data = testing::ApplicationStandIn::readPlatformData(message);
  call.platformDataEntries = data.entries;
  call.strings = data.strings;
  calls.push_back(call);
  return sd_bus_reply_method_return(message, "");
}

// Answered once the call it was for has been answered.
int setFlag(sd_bus_message* /*reply*/, void* flag, sd_bus_error* /*error*/) {
  *static_cast<bool*>(flag) = true;
  return 0;
}

TEST(DBusApplicationActivator, CallsActivateOnTheApplicationsObject) {
  // Where no private bus can be had the test is skipped with the reason, not failed.
  if (auto reason = testing::PrivateSessionBus::unavailableReason()) GTEST_SKIP() << *reason;
  // Declared before the connections and so destroyed after them: the bus is still there while they
  // close.
  const testing::PrivateSessionBus daemon;
  std::vector<ActivateCall> calls;  // outlives the peer connection that records into it
  sd_event* rawLoop = nullptr;
  ASSERT_GE(sd_event_new(&rawLoop), 0);
  const sd::Event loop(rawLoop);
  // Two connections to one bus: `peer` plays the application and `client` belongs to the
  // activator. Both hang on the same loop in one thread, so a blocking call from one to the other
  // would wait for an answer that this very thread has to give.
  const sd::Bus peer = testing::connectBus(daemon.sessionBusAddress());
  const sd::Bus client = testing::connectBus(daemon.sessionBusAddress());
  ASSERT_GE(sd_bus_attach_event(peer.get(), loop.get(), 0), 0);
  ASSERT_GE(sd_bus_attach_event(client.get(), loop.get(), 0), 0);

  // Name and path are the address that follows from the id org.example.Foo-Viewer: the '-' stays
  // in the bus name and turns into '_' in the path. Requesting the name may block, as the bus
  // daemon answers it and not this loop.
  ASSERT_GE(sd_bus_request_name(peer.get(), "org.example.Foo-Viewer", 0), 0);
  ASSERT_GE(
      sd_bus_add_object(peer.get(), nullptr, "/org/example/Foo_Viewer", recordActivate, &calls), 0);

  World world;
  World::write(world.applications() / "org.example.Foo-Viewer.desktop",
               entry("Viewer", "DBusActivatable=true\n"));
  world.appProcess(kPid, "org.example.Foo\\x2dViewer");
  {
    // Activator and application are gone before the reply comes: the call must not need them.
    auto app = world.lookup(kPid, std::make_shared<DBusApplicationActivator>(client.get()));
    ASSERT_NE(app, nullptr);
    // Regular, because the entry is activatable, its id is a bus name and the activator has a bus.
    EXPECT_EQ(app->activationPolicy(), Policy::regular);
    app->activate();
  }

  // activate() does not wait for the application. The call arrives only once the loop runs, by
  // which time the activator and the application above are gone.
  ASSERT_TRUE(testing::runLoopUntil(loop.get(), [&] { return !calls.empty(); }));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/org/example/Foo_Viewer");
  EXPECT_EQ(calls[0].signature, "a{sv}");
  // Never starts an application that is not running: the bus refuses the call then.
  EXPECT_FALSE(calls[0].autoStart);
  // activate() got no token above, so the dictionary goes out empty, although it is still part of
  // the signature.
  EXPECT_EQ(calls[0].platformDataEntries, 0u);
  // The reply reaches the floating call, which ignores it: the application answers a ping sent
  // afterwards after it, and the client takes both answers in that order.
  bool pinged = false;
  // sd-bus answers a Ping on its own, whatever the path, so recordActivate has no part in it.
  // setFlag does not look at the answer, so an error would set the flag as well; what counts is
  // that the answer has come.
  ASSERT_GE(sd_bus_call_method_async(client.get(), nullptr, "org.example.Foo-Viewer", "/",
                                     "org.freedesktop.DBus.Peer", "Ping", setFlag, &pinged, ""),
            0);
  EXPECT_TRUE(testing::runLoopUntil(loop.get(), [&] { return pinged; }));

  // The token the desktop gave for the click goes with the call, under the name of each
  // toolkit's reading.
  world.lookup(kPid, std::make_shared<DBusApplicationActivator>(client.get()))->activate("kwin-7");
  ASSERT_TRUE(testing::runLoopUntil(loop.get(), [&] { return calls.size() == 2; }));
  EXPECT_EQ(calls[1].platformDataEntries, 2u);
  // The same token goes out under both keys. The map is sorted by key, which fixes the order
  // ElementsAre expects whatever the order in the message.
  EXPECT_THAT(calls[1].strings, ElementsAre(std::pair{"activation-token"s, "kwin-7"s},
                                            std::pair{"desktop-startup-id"s, "kwin-7"s}));
  sd_bus_detach_event(client.get());
  sd_bus_detach_event(peer.get());
}

TEST(DesktopApplications, FindsAnApplicationByTheIdAnInhibitionNames) {
  World world(Lookups::indexed);
  World::write(world.applications(1) / "org.example.Player.desktop",
               entry("Player", "Icon=player\nDBusActivatable=true\n"));
  World::write(world.applications(1) / "kde4" / "okular.desktop", entry("Okular"));
  const auto activator = std::make_shared<FakeActivator>();
  const DesktopApplications applications(world.config(), activator, world.loop());
  // The id works with or without .desktop, and '-' stands for a subfolder as it does in a unit's
  // name. An id containing '/' finds nothing, even where the path is right, as with kde4/okular,
  // so a caller cannot use one to walk through the file system. One with a control character finds
  // nothing either.
  const struct {
    std::string id;
    std::optional<std::string> name;
  } cases[] = {
      {"org.example.Player", "Player"},
      {"org.example.Player.desktop", "Player"},
      {"kde4-okular", "Okular"},
      {"org.example.Missing", std::nullopt},
      {"", std::nullopt},
      {"../applications/org.example.Player", std::nullopt},
      {"kde4/okular", std::nullopt},
      {std::string("org.example.\x01Player"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto app = applications.applicationWithDesktopId(c.id);
    EXPECT_EQ(app ? app->localizedName() : std::nullopt, c.name) << c.id;
  }
  // Activated as its entry says; there is no process to look for windows of.
  const auto player = applications.applicationWithDesktopId("org.example.Player");
  ASSERT_NE(player, nullptr);
  player->activate();
  ASSERT_EQ(activator->activated.size(), 1U);
  EXPECT_EQ(activator->activated[0].desktopId, "org.example.Player.desktop");
  // Pids of processes are positive, so 0 lets an activator that goes by the process see that there
  // is none.
  EXPECT_EQ(activator->activated[0].pid, 0);
}

// --- Keeping what was read ----------------------------------------------------------------------

std::optional<std::string> nameOf(const DesktopApplications& applications, const std::string& id) {
  // Null for no application and also for one without a name. The entries the tests below write
  // each have a Name, so there it means that none was found.
  const auto app = applications.applicationWithDesktopId(id);
  return app ? app->localizedName() : std::nullopt;
}

TEST(DesktopApplications, ReadsEachEntryOnceWhileItsFoldersAreUnchanged) {
  World world(Lookups::indexed);
  World::write(world.applications(1) / "org.example.Viewer.desktop", entry("Viewer"));
  World::write(world.applications(1) / "kde" / "okular.desktop", entry("Okular"));
  World::write(world.applications(1) / "org.example.Hidden.desktop", entry("H", "Hidden=true\n"));
  world.appProcess(kPid, "org.example.Viewer");
  // One object for the whole test. World::lookup makes a new one for each call, which could not
  // show that anything is kept.
  const DesktopApplications applications(world.config(), nullptr, world.loop());
  // Nothing is looked at before the first lookup.
  EXPECT_EQ(applications.costs().indexBuilds, 0U);
  EXPECT_FALSE(applications.indexed());

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(nameOf(applications, "org.example.Viewer"), "Viewer");
    EXPECT_EQ(nameOf(applications, "kde-okular"), "Okular");
    EXPECT_EQ(nameOf(applications, "org.example.Hidden"), std::nullopt);
    // Every '-' of an id that is nowhere could be a subfolder: none of them is looked for on disk.
    EXPECT_EQ(nameOf(applications, "org.example.Many-Dashed-App-Id-With-More-Parts"), std::nullopt);
    const auto app = applications.runningApplication(kPid);
    EXPECT_EQ(app ? app->localizedName() : std::nullopt, "Viewer");
  }
  // Viewer, Okular and Hidden, read once each over three rounds. The lookup by pid shares Viewer's
  // read, the hidden entry is remembered as giving no application, and the id that is nowhere
  // costs no read.
  EXPECT_EQ(applications.costs().entryReads, 3U);
  EXPECT_EQ(applications.costs().indexBuilds, 1U);
  EXPECT_TRUE(applications.indexed());
}

TEST(DesktopApplications, FollowsChangesToTheApplicationsFolders) {
  using Change = std::function<void(const World&)>;
  const auto viewer = [](const World& world, int dir) {
    return world.applications(dir) / "org.example.Viewer.desktop";
  };
  // `before` and `after` are the names found under `id`, null for none. Each row starts afresh
  // from a user's data folder without an applications folder, Viewer in the system's, and an entry
  // there that links to a file in opt.
  const struct {
    const char* what;
    Change change;
    std::string id;
    std::optional<std::string> before;
    std::optional<std::string> after;
    bool heard = true;  // false: nothing a watch sees; the lookup must tell by itself
  } cases[] = {
      {"an entry edited in place",
       [&](const World& w) { std::ofstream(viewer(w, 1), std::ios::trunc) << entry("Edited"); },
       "org.example.Viewer", "System", "Edited"},
      {"an entry replaced by renaming a new one over it",
       [&](const World& w) {
         // The new text is complete under a name that is no entry's before it takes the old one's
         // place. The rename swaps the files in one step, so the entry itself is not written to
         // and the change shows only in its folder.
         World::write(w.applications(1) / ".new", entry("Replaced"));
         fs::rename(w.applications(1) / ".new", viewer(w, 1));
       },
       "org.example.Viewer", "System", "Replaced"},
      {"an entry hidden",
       [&](const World& w) { World::write(viewer(w, 1), entry("S", "Hidden=1\n")); },
       "org.example.Viewer", "System", std::nullopt},
      {"an entry removed", [&](const World& w) { fs::remove(viewer(w, 1)); }, "org.example.Viewer",
       "System", std::nullopt},
      {"an entry renamed",
       [&](const World& w) {
         // The text stays as it was, so the entry is still named System but is now found under
         // another id.
         fs::rename(viewer(w, 1), w.applications(1) / "org.example.New.desktop");
       },
       "org.example.New", std::nullopt, "System"},
      {"an applications folder made in a data folder that had none",
       [&](const World& w) { World::write(viewer(w, 0), entry("User")); }, "org.example.Viewer",
       "System", "User"},
      {"a data folder made where there was none",
       [](const World& w) {
         // Neither "later" nor "share" exists when the index is built, so their making can be
         // noticed only from a folder above them that does, here the World's root.
         World::write(w.root() / "later" / "share" / "applications" / "org.example.Late.desktop",
                      entry("Late"));
       },
       "org.example.Late", std::nullopt, "Late"},
      {"a subfolder made below an applications folder",
       [](const World& w) {
         // Folder and file are both in place before the loop runs again, so the listing made after
         // the index is dropped finds the entry.
         World::write(w.applications(1) / "kde" / "okular.desktop", entry("Okular"));
       },
       "kde-okular", std::nullopt, "Okular"},
      {"an applications folder moved away",
       [](const World& w) { fs::rename(w.applications(1), w.dataDir(1) / "old"); },
       "org.example.Viewer", "System", std::nullopt},
      {"the target of a linked entry edited where no watch is",
       [](const World& w) {
         // The link and its folder stay as they are, and opt belongs to no data folder. The index
         // is therefore kept, and the lookup itself has to find that the file behind the link has
         // changed.
         std::ofstream(w.root() / "opt" / "linked.desktop") << entry("Relinked");
       },
       "org.example.Linked", "Linked", "Relinked", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World world(Lookups::indexed);
    fs::create_directories(world.dataDir(0));
    World::write(viewer(world, 1), entry("System"));
    World::write(world.root() / "opt" / "linked.desktop", entry("Linked"));
    fs::create_symlink(world.root() / "opt" / "linked.desktop",
                       world.applications(1) / "org.example.Linked.desktop");
    DesktopApplicationsConfig config = world.config();
    // A third data folder, last in precedence, that does not exist yet. One of the rows makes it
    // later.
    config.dataDirs.push_back((world.root() / "later" / "share").string());
    const DesktopApplications applications(config, nullptr, world.loop());
    EXPECT_EQ(nameOf(applications, c.id), c.before);
    // Without an index the wait below would be over before it began, and the row would show
    // nothing about watching.
    ASSERT_TRUE(applications.indexed());

    c.change(world);
    if (c.heard) {
      // The loop hears of it and drops the index; the next lookup lists the folders again.
      ASSERT_TRUE(testing::runLoopUntil(world.loop(), [&] { return !applications.indexed(); }));
    }
    EXPECT_EQ(nameOf(applications, c.id), c.after);
    // A change that was heard costs a second listing. One that was not is noticed with the first
    // index still in use, so the count stays at 1.
    EXPECT_EQ(applications.costs().indexBuilds, c.heard ? 2U : 1U);
  }
}

TEST(DesktopApplications, ReadsAtEachLookupWhatItCannotWatch) {
  // Too deep to list: seventeen folders down.
  std::string deepId;
  fs::path deepPath;
  // Builds the id and the path side by side: seventeen times "a-" before org.example.Deep, and
  // seventeen folders named a. As a '-' may stand for a subfolder, the id leads to the file at the
  // bottom.
  for (int i = 0; i < 17; ++i) {
    deepId += "a-";
    deepPath /= "a";
  }
  deepId += "org.example.Deep";
  const struct {
    const char* what;
    Lookups lookups;
    fs::path path;  // below the system's applications folder
    std::string id;
  } cases[] = {
      {"without a loop", Lookups::readEachTime, "org.example.Viewer.desktop", "org.example.Viewer"},
      {"a folder nested deeper than is listed", Lookups::indexed,
       deepPath / "org.example.Deep.desktop", deepId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World world(c.lookups);
    const fs::path file = world.applications(1) / c.path;
    World::write(file, entry("Before"));
    // A plain entry beside the special one. In the indexed row it shows that a folder too deep to
    // list does not cost the others their index.
    World::write(world.applications(0) / "org.example.Other.desktop", entry("Other"));
    const DesktopApplications applications(world.config(), nullptr, world.loop());
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(nameOf(applications, c.id), "Before");
      EXPECT_EQ(nameOf(applications, "org.example.Other"), "Other");
    }
    // Seen at once, the loop never having run.
    World::write(file, entry("After"));
    EXPECT_EQ(nameOf(applications, c.id), "After");
    // The folder that could be watched is read once; the other one at each lookup.
    const std::size_t otherReads = c.lookups == Lookups::indexed ? 1 : 3;
    // The row's own entry is read in each of the three rounds and once more after the change,
    // which makes 4. Other is asked for three times, which costs one read with the index and three
    // without: 5 reads in all, or 7.
    EXPECT_EQ(applications.costs().entryReads, 4 + otherReads);
  }
}

TEST(FirstActivator, HandsTheEntryToTheFirstThatCanBringItToTheFront) {
  // As in the program: D-Bus activation first, windows (any process may have some) after it.
  class WindowActivator final : public ApplicationActivator {
   public:
    // Having a process is enough, so this one would take `activatable`, with its pid 1, as well.
    // That it goes to D-Bus shows that the order decides.
    [[nodiscard]] bool canActivate(const DesktopEntryInfo& entry) const override {
      return entry.pid > 0;
    }
    Status activate(const DesktopEntryInfo& entry, std::string_view) override {
      activated.push_back(entry);
      return Ok{};
    }
    std::vector<DesktopEntryInfo> activated;
  };
  const auto dbus = std::make_shared<FakeActivator>();
  const auto windows = std::make_shared<WindowActivator>();
  // The null in front must be passed over like an activator that refuses.
  FirstActivator first({nullptr, dbus, windows});

  DesktopEntryInfo activatable;
  activatable.dbusActivatable = true;
  activatable.pid = 1;
  DesktopEntryInfo windowed;
  windowed.pid = 2;
  // Left at its defaults it is not activatable and has no process, so both activators refuse it.
  const DesktopEntryInfo neither;

  EXPECT_TRUE(first.canActivate(activatable));
  EXPECT_TRUE(first.canActivate(windowed));
  EXPECT_FALSE(first.canActivate(neither));
  EXPECT_TRUE(first.activate(activatable, "token-1"));
  EXPECT_TRUE(first.activate(windowed, ""));
  // With nobody to take the entry the result is a failure. The two counts of 1 below show that
  // neither activator was called for it.
  EXPECT_FALSE(first.activate(neither, "token-3"));
  ASSERT_EQ(dbus->activated.size(), 1U);
  EXPECT_EQ(dbus->activated[0].pid, 1);
  EXPECT_THAT(dbus->tokens, ElementsAre("token-1"));
  ASSERT_EQ(windows->activated.size(), 1U);
  EXPECT_EQ(windows->activated[0].pid, 2);
  // None of these activators says that windows are out of reach. The next test has one that does.
  EXPECT_FALSE(first.windowsOutOfReach(windowed));
}

TEST(DesktopApplications, ListsTheApplicationsWaylandKeepsOutOfReach) {
  // As in the program under Wayland: D-Bus activation first, and no window of another program
  // to raise after it.
  World world;
  viewerAndPlain(world);
  const auto dbus = std::make_shared<FakeActivator>();
  // WaylandWindows comes second, so Viewer, which D-Bus activation accepts, stays regular. Plain
  // has nothing but its windows, and is outOfReach here where a FakeActivator alone leaves it
  // prohibited.
  const std::shared_ptr<ApplicationActivator> activators = std::make_shared<FirstActivator>(
      std::vector<std::shared_ptr<ApplicationActivator>>{dbus, std::make_shared<WaylandWindows>()});

  const auto viewer = world.lookup(1, activators);
  ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(viewer->activationPolicy(), Policy::regular);
  const auto plain = world.lookup(2, activators);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->activationPolicy(), Policy::outOfReach);
  EXPECT_EQ(plain->localizedName(), "Plain");

  // An application out of reach is listed with its name but cannot be activated: the call does
  // nothing, and its token reaches nobody.
  plain->activate("token-1");
  EXPECT_TRUE(dbus->activated.empty());
  viewer->activate("token-2");
  ASSERT_EQ(dbus->activated.size(), 1U);
  EXPECT_EQ(dbus->activated[0].desktopId, "org.example.Viewer.desktop");
  EXPECT_THAT(dbus->tokens, ElementsAre("token-2"));
}

}  // namespace
}  // namespace tarnwick
