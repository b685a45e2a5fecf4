// SPDX-License-Identifier: GPL-3.0-or-later

// Tarnwick keeps the computer awake from the tray, and shows who else does.

#include <libintl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/applications/application_watch.hpp"
#include "platform/applications/desktop_applications.hpp"
#include "platform/applications/icu_collator.hpp"
#include "platform/applications/x11_activation.hpp"
#include "platform/bus/event_loop.hpp"
#include "platform/bus/single_instance.hpp"
#include "platform/bus/stdio_log.hpp"
#include "platform/bus/system_bus.hpp"
#include "platform/control/control_client.hpp"
#include "platform/control/control_service.hpp"
#include "platform/files/autostart.hpp"
#include "platform/files/files.hpp"
#include "platform/files/key_file_settings.hpp"
#include "platform/files/login_marks.hpp"
#include "platform/locks/logind.hpp"
#include "platform/locks/session_blockers.hpp"
#include "platform/locks/session_inhibitor.hpp"
#include "platform/media/mpris_playback.hpp"
#include "platform/power/upower_supply.hpp"
#include "platform/tray/notifications.hpp"
#include "platform/tray/placeholders.hpp"
#include "platform/tray/status_notifier.hpp"
#include "platform/tray/tray_watch.hpp"
#include "platform/updates/update_check.hpp"
#include "shell/app_delegate.hpp"
#include "shell/translation.hpp"

using namespace tarnwick;

namespace {

// TRANSLATORS: the options (--on, display, idle, media, app:...) are typed as they stand: keep
// them in English, and the lines within 80 columns.
constexpr const char* kUsage =
    N_("Usage: tarnwick [--help | --version]\n"
       "       tarnwick --on [--for DURATION] [--mode display|idle]\n"
       "       tarnwick --off | --toggle | --status | --mode display|idle\n"
       "       tarnwick --run COMMAND [ARGUMENT...] | --while PID\n"
       "       tarnwick --auto RULE | --no-auto RULE | --battery-floor PERCENT|off\n"
       "\n"
       "Keeps the computer awake from the tray, and shows which other programs do.\n"
       "A left click on its icon turns sleep prevention on or off; its menu chooses\n"
       "what to prevent (display sleep or idle sleep) and lists the programs that keep\n"
       "the display or the system awake.\n"
       "Settings: $XDG_CONFIG_HOME/tarnwick/tarnwick.conf.\n"
       "\n"
       "With an option below, it tells the Tarnwick running in this session what to do\n"
       "(it does not start one), as the menu would:\n"
       "  --on            turn sleep prevention on (until turned off)\n"
       "  --for DURATION  with --on: for a while, then off, as in 45m, 1h30m or 90s\n"
       "  --off           turn it off, whatever keeps it on, until something new does\n"
       "  --toggle        turn it on if it is off, else off (for a keyboard shortcut)\n"
       "  --mode MODE     prevent display sleep (display) or idle sleep (idle)\n"
       "  --status        say what it does and why; exit status 0: on, 1: off, 3: on but\n"
       "                  no lock held (or paused for the battery)\n"
       "  --run COMMAND   run the command, keeping the computer awake while it runs;\n"
       "                  exit with its status (127: it cannot be started). Without a\n"
       "                  Tarnwick running, the command holds a lock of its own\n"
       "  --while PID     keep it on until that process (one of yours) ends\n"
       "  --auto RULE     on by itself while the rule holds, from now on (stored):\n"
       "                  media (a player plays) or app:DESKTOP-ID (that application\n"
       "                  runs, as in app:firefox-esr)\n"
       "  --no-auto RULE  remove that rule\n"
       "  --battery-floor PERCENT|off\n"
       "                  pause while on battery below PERCENT (stored)\n"
       "Exit status 2: a wrong option; 4: no Tarnwick runs in this session.\n"
       "\n"
       "  --help     show this text and exit\n"
       "  --version  show the version and exit\n");

// Where updates are looked for (empty: nowhere). The tests' build reads it from the environment,
// where a test names its own loopback feed.
std::string updateFeed() {
#ifdef TARNWICK_FEED_FROM_ENVIRONMENT
  const char* feed = std::getenv("TARNWICK_TEST_FEED");
  return feed != nullptr ? feed : "";
#else
  return TARNWICK_UPDATE_FEED;
#endif
}

// The person's language from the environment, as every desktop program takes it, and its
// catalogue: the build tree's beside a program run from there, else the installed one. Numbers
// the program reads and writes stay as C writes them.
void speakThePersonsLanguage() {
  (void)std::setlocale(LC_ALL, "");
  (void)std::setlocale(LC_NUMERIC, "C");
  std::string folder = TARNWICK_LOCALEDIR;
  if (const auto self = ownExecutable()) {
    std::error_code ignored;
    const auto built = std::filesystem::path(*self).parent_path().parent_path() / "locale";
    if (std::filesystem::is_directory(built, ignored)) folder = built.string();
  }
  (void)bindtextdomain(kTextDomain, folder.c_str());
  (void)bind_textdomain_codeset(kTextDomain, "UTF-8");
}

// The two options; none means run. The exit status when one was given.
std::optional<int> handleOptions(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::vector<std::string_view> options(argv + 1, argv + argc);
  if (auto control = parseControlOptions(options)) {
    if (const auto* why = std::get_if<std::string>(&*control)) {
      (void)std::fprintf(stderr, "tarnwick: %s\n%s\n", why->c_str(), tr("Try 'tarnwick --help'."));
      return kExitUsage;
    }
    return runControlRequest(std::get<ControlRequest>(*control), stdout, stderr);
  }
  const std::string_view option = argv[1];
  if (argc == 2 && (option == "--help" || option == "-h")) {
    (void)std::fputs(tr(kUsage), stdout);
    return EXIT_SUCCESS;
  }
  if (argc == 2 && option == "--version") {
    (void)std::printf("Tarnwick %s\n", TARNWICK_VERSION);
    return EXIT_SUCCESS;
  }
  if (argc == 2) {
    (void)std::fprintf(stderr, "tarnwick: %s\n",
                       fill(tr("unknown option '%s'"), {argv[1]}).c_str());
  } else {
    (void)std::fprintf(stderr, "tarnwick: %s\n", tr("takes one option at most"));
  }
  (void)std::fprintf(stderr, "%s\n", tr("Try 'tarnwick --help'."));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  speakThePersonsLanguage();
  if (const auto status = handleOptions(argc, argv)) return *status;
  StdioLog log;
  // A closed standard output must not end the program: writing to it just fails.
  (void)signal(SIGPIPE, SIG_IGN);

  auto loop = EventLoop::create();
  if (!loop) {
    log.diagnostic(loop.error().describe());
    return EXIT_FAILURE;
  }

  // Without a session bus there is no desktop session: no tray to show the icon in, no way to
  // turn prevention off again, nothing to see. Holding a lock nobody can see would only surprise.
  auto sessionBus = sd::openBus(sd::BusKind::session);
  if (!sessionBus) {
    const Error& error = sessionBus.error();
    const std::string missing = error.code == -ENOMEDIUM || error.code == -ENOENT
                                    ? "there is no desktop session here (no session bus)"
                                    : "the session bus does not answer (" + error.describe() + ")";
    log.diagnostic(missing +
                   ", so there is no tray to show it in; to see it work, run tools/run --demo in "
                   "its source folder");
    return EXIT_FAILURE;
  }
  auto claim = claimSessionInstance(sessionBus->get());
  if (claim && *claim == InstanceClaim::alreadyRunning) {
    log.diagnostic("Tarnwick is already running in this session");
    return EXIT_SUCCESS;
  }
  if (!claim) log.diagnostic(claim.error().describe());
  if (int r = sd_bus_attach_event(sessionBus->get(), (*loop)->get(), SD_EVENT_PRIORITY_NORMAL);
      r < 0) {
    log.diagnostic(errnoError(r, "attaching the session bus to the main loop").describe());
  }

  SystemBus systemBus((*loop)->get());
  LogindAssertionService logindAssertions(systemBus);
  // Some desktops go by their own inhibitions rather than logind's; a refusal there is said
  // on standard error, and logind's lock still decides.
  SessionInhibitor sessionInhibitor(
      sessionBus->get(), [&log](const Error& error) { log.diagnostic(error.describe()); });
  DesktopAssertionService assertions(logindAssertions, logindAssertions, sessionInhibitor);
  std::vector<std::shared_ptr<ApplicationActivator>> activators{
      std::make_shared<DBusApplicationActivator>(sessionBus->get())};
  if (isX11Session(&std::getenv)) {
    auto x11 = X11WindowActivator::connect((*loop)->get());
    if (x11) {
      activators.push_back(std::move(*x11));
    } else {
      log.diagnostic(x11.error().describe());
    }
  } else if (isWaylandSession(&std::getenv)) {
    // XWayland's windows are not all of them, and raising one there raises nothing for the
    // compositor: the applications D-Bus cannot reach are listed as out of reach.
    activators.push_back(std::make_shared<WaylandWindows>());
  }
  // Lists the applications folders at the first lookup and follows them on the loop from then.
  DesktopApplications desktopApplications(DesktopApplicationsConfig::fromEnvironment(),
                                          std::make_shared<FirstActivator>(std::move(activators)),
                                          (*loop)->get());
  // Other programs' locks: logind's, and the lists that some desktops keep of their own.
  SessionBlockers sessionBlockers(sessionBus->get());
  LogindAssertionTable logindTable(systemBus);
  DesktopAssertionTable assertionTable(logindTable, sessionBlockers, getpid(), logindAssertions);
  IcuCollator collator(IcuCollator::userLocale(&std::getenv));
  collator.diagnostic = [&log](const std::string& line) { log.diagnostic(line); };
  const std::string settingsPath = defaultSettingsPath();
  KeyFileSettings settings(settingsPath);
  // An item that cannot be exported shows nothing.
  NoTrayItem noTray;
  std::unique_ptr<StatusNotifierItem> tray;
  if (auto created = StatusNotifierItem::create(sessionBus->get(), (*loop)->get(), iconThemePath());
      created) {
    tray = std::move(*created);
  } else {
    log.diagnostic(created.error().describe());
  }
  TrayItem& trayItem = tray ? static_cast<TrayItem&>(*tray) : noTray;
  const std::string autostartPath = autostartEntryPath(&std::getenv);
  XdgAutostart loginItem(autostartPath, ownExecutable());
  // A write cut short by a kill leaves its temporary file; this instance is the session's only
  // one, so what is left beside the files it keeps is its own to remove.
  for (const std::string& kept : {settingsPath, autostartPath}) {
    if (!kept.empty()) (void)removeLeftoversOfReplacing(kept);
  }
  // Update checks, when this build names a feed; what they find is shown as a notification.
  UpdateNotifier notifier(sessionBus->get(),
                          [&log](const std::string& line) { log.diagnostic(line); });
  FeedUpdater updater(updateFeed(), TARNWICK_VERSION, **loop,
                      [&notifier](const UpdateCheckOutcome& outcome) { notifier.show(outcome); });
  LogindAssertionChanges logindChanges(systemBus);
  CombinedAssertionChanges assertionChanges({&logindChanges, &sessionBlockers});

  DesktopNotifier desktopNotifier(notifier);
  LoopTimer retryTimer((*loop)->get());
  LoopTimer refreshTimer((*loop)->get());
  LoopWallClock clock((*loop)->get());
  // Whether a tray shows the icon, and whether the user has been told since logging in that none
  // does.
  TrayWatch trayWatch(sessionBus->get());
  LoopTimer trayTimer((*loop)->get());
  const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
  RuntimeFolderMarks loginMarks(runtimeFolder != nullptr ? runtimeFolder : "");
  // The media players, followed only while a rule for media is set.
  MprisPlayback media(sessionBus->get());
  // The applications of the rules, as the user manager runs them, by their entries' names.
  ApplicationWatch runningApplications(
      sessionBus->get(),
      [&desktopApplications](std::string_view id) -> std::optional<std::string> {
        const auto application = desktopApplications.applicationWithDesktopId(std::string(id));
        return application ? application->localizedName() : std::nullopt;
      },
      [&log](std::string_view words) { log.diagnostic(words); });
  // The battery, read only while a battery floor is set.
  UPowerSupply power(systemBus);
  ShellPlatform platform{.assertions = assertions,
                         .retryTimer = retryTimer,
                         .refreshTimer = refreshTimer,
                         .assertionTable = assertionTable,
                         .applications = desktopApplications,
                         .collator = collator,
                         .ownPid = getpid(),
                         .settings = settings,
                         .trayItem = trayItem,
                         .loginItem = loginItem,
                         .updater = updater,
                         .application = **loop,
                         .assertionChanges = assertionChanges,
                         .notifier = desktopNotifier,
                         .log = log,
                         .clock = clock,
                         .tray = trayWatch,
                         .trayTimer = trayTimer,
                         .loginMarks = loginMarks,
                         .suspendHold = assertionTable,
                         .media = media,
                         .runningApplications = runningApplications,
                         .power = power};
  const auto delegate = std::make_shared<AppDelegate>(platform);
  // The command line's way in, under the instance's name.
  AppDelegate* const self = delegate.get();
  auto control = ControlService::create(
      sessionBus->get(),
      ControlService::Commands{
          .turnOn = [self] { self->turnOn(); },
          .turnOff = [self] { self->turnOff(); },
          .toggle = [self] { self->toggleEnabled(); },
          .chooseMode = [self](SleepPreventionMode mode) { self->chooseMode(mode); },
          .turnOnFor = [self](std::chrono::seconds duration) { self->turnOnFor(duration); },
          .state = [self] { return self->preventionState(); },
          .processStarted =
              [self](Reason::Kind kind, std::string name) {
                return self->processStarted(kind, std::move(name));
              },
          .processEnded = [self](const std::string& key) { self->processEnded(key); },
          .addRule = [self](const std::string& rule) { return self->addAutomaticRule(rule); },
          .removeRule = [self](const std::string& rule) { return self->removeAutomaticRule(rule); },
          .setBatteryFloor = [self](std::optional<int> floor) { self->setBatteryFloor(floor); }});
  if (control) {
    delegate->onStateChanged = [service = control->get()] { service->stateChanged(); };
  } else {
    log.diagnostic(control.error().describe());
  }
  delegate->applicationDidFinishLaunching();

  if (int r = (*loop)->run(); r < 0) {
    log.diagnostic(errnoError(r, "main loop").describe());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
