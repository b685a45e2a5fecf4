// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The inhibitions that some desktops keep in lists of their own, beside logind's: GNOME's (and
// Cinnamon's) session manager, KDE's PowerDevil and Xfce's power manager. The platform reads
// each list, and logind's, into the records here; the rules over them are these: which entries
// are this program's own, what PowerDevil's entries keep awake where its list does not say, and
// how the desktop's lists and logind's make one table of inhibitions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/inhibition.hpp"
#include "engine/logind_inhibitors.hpp"

namespace tarnwick {

// Whose list an entry is in.
enum class DesktopList : unsigned char {
  gnomeSession,  // GNOME's or Cinnamon's session manager
  powerDevil,    // KDE's PowerDevil (its PolicyAgent)
  xfcePower,     // Xfce's power manager
};

// The bus name of the service that keeps the list; an inhibition in it names the list by this.
[[nodiscard]] constexpr std::string_view busNameOf(DesktopList list) {
  switch (list) {
    case DesktopList::gnomeSession:
      return "org.gnome.SessionManager";
    case DesktopList::powerDevil:
      return "org.kde.Solid.PowerManagement.PolicyAgent";
    case DesktopList::xfcePower:
      return "org.freedesktop.PowerManagement";
  }
  return {};
}

// A list longer than this is read up to here; as many of PowerDevil's calls are remembered.
inline constexpr std::size_t kDesktopListLimit = 256;

// One entry of a desktop's list. None of these lists gives a process id: an inhibition is owned
// by the application it names.
struct DesktopListEntry {
  DesktopList list = DesktopList::gnomeSession;
  std::string name;  // GNOME: the application id; KDE, Xfce: the application's name
  std::string reason;
  bool display = false;  // keeps the display from blanking (idle)
  bool system = false;   // keeps the system from suspending
  friend bool operator==(const DesktopListEntry&, const DesktopListEntry&) = default;
};

// The application id and name this program takes the desktops' inhibitions under.
inline constexpr char kOwnApplication[] = "Tarnwick";

// What this program takes itself: under its name, with no reason or one that starts as its
// locks' reasons do (PowerAssertionManager::kNamePrefix).
[[nodiscard]] bool isOwn(const DesktopListEntry& entry);
// This program's own inhibition in display mode.
[[nodiscard]] bool isOwnDisplay(const DesktopListEntry& entry);
// Whether the entry is another application's that keeps the display or the system awake: it
// keeps one of them, names its application, and is not this program's own.
[[nodiscard]] bool isAnothers(const DesktopListEntry& entry);

// PowerDevil's list as Plasma 5.27 and 6.3 give it (ListInhibitions) names no kinds. What each
// entry keeps awake is learnt from the call that took it where that was seen, and otherwise
// judged by when the entry came.

// An entry of PowerDevil's list by what identifies it there: its application and its reason.
using ListedAs = std::pair<std::string, std::string>;

// What a call seen taking one of PowerDevil's inhibitions said: whether it keeps the screen on,
// and whether the inhibition has been listed since.
struct SeenTaking {
  bool screen = false;
  bool listed = false;
  friend bool operator==(SeenTaking, SeenTaking) = default;
};
using SeenTakings = std::map<ListedAs, SeenTaking>;

// Remembers a call seen taking `application`'s inhibition for `reason`, which keeps the screen
// on if `screen` says so (once one call said it, it does). Calls whose inhibition never showed
// (released within PowerDevil's delay) are let go when the calls would be more than
// kDesktopListLimit; when all of them showed, the new one is not remembered.
void noteTaking(SeenTakings& seen, std::string_view application, std::string_view reason,
                bool screen);

// What the readings of PowerDevil's list so far leave to the next.
struct KdeJudgements {
  std::map<ListedAs, bool> keepsScreen;  // each entry listed last: whether it keeps the screen on
  bool screenKept = false;               // whether anything kept the screen on at the last reading
  friend bool operator==(const KdeJudgements&, const KdeJudgements&) = default;
};

struct KdeJudged {
  std::vector<DesktopListEntry> list;  // with each entry's display flag decided
  KdeJudgements judgements;            // for the next reading
  SeenTakings seen;                    // the calls, those listed marked, those gone let go
};

// Decides what each entry of a new reading of PowerDevil's list (`list`, whose system flags are
// set already) keeps awake, after `before`, with the calls `seen` so far, now that PowerDevil
// says whether anything keeps the screen on (`screenKept`). An entry whose taking was seen keeps
// the screen on if its call said so. Of the others, one that came while the screen went from
// free to kept keeps it (it came through the screensaver's door, or logind's idle lock), unless
// this program's own lock in display mode or an entry seen taken for the screen came at the same
// time: that is reason enough. One that came while the screen was already kept, or stayed free,
// holds off suspend alone as far as can be told. An entry keeps its judgement for as long as it
// is listed; a call whose inhibition was listed and has gone is let go.
[[nodiscard]] KdeJudged judgeKdeList(const KdeJudgements& before,
                                     std::vector<DesktopListEntry> list, SeenTakings seen,
                                     bool screenKept);

// The reason gnome-session's own lock in logind gives, which it takes on behalf of the
// inhibitions in its own list.
inline constexpr std::string_view kGnomeProxyReason = "user session inhibited";

// What the combination of the tables needs to know besides the lists.
struct DesktopFacts {
  bool gnomeListed = false;     // GNOME's session manager is there, and its list is the one read
  std::int32_t ownPid = 0;      // this program's process: its weak lock counts, held
  bool takesWeakLocks = false;  // logind has weak locks, and so holds strong ones against their
                                // own user too
};

struct DesktopTable {
  std::vector<Inhibition> inhibitions;  // logind's, in its order, then the desktops' lists'
  // Where GNOME's or Cinnamon's session manager holds a strong sleep lock of its own for the
  // inhibitions of suspend it is given (gnome-session 48 and cinnamon-session 6.4, at least),
  // and no other application's inhibition of suspend is in its list: that lock is there for this
  // program's own, and holds the person's own Suspend back though the program's lock is weak.
  bool heldBack = false;
};

// logind's entries and the desktops' lists as one table. gnome-session's lock in logind is left
// out where GNOME's list is read: it is those inhibitions again. PowerDevil lists logind's locks
// as well: an entry of its list whose application and reason a logind lock has is that lock
// again, and is left to logind's. A weak logind lock keeps something awake only where
// PowerDevil's list shows that it honours it, or when it is this program's own (it is there as
// the program took it). Of the lists, only other applications' entries count (isAnothers).
[[nodiscard]] DesktopTable combineDesktopTable(std::span<const InhibitorEntry> logind,
                                               std::span<const DesktopListEntry> listed,
                                               const DesktopFacts& facts);

}  // namespace tarnwick
