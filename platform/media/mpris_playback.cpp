// SPDX-License-Identifier: GPL-3.0-or-later

#include "platform/media/mpris_playback.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <utility>

#include "engine/display_text.hpp"
#include "platform/bus/debug_log.hpp"
#include "platform/bus/read.hpp"

namespace tarnwick {
namespace {

// Follows the media players on the session bus and tells its caller when the list of those playing
// changes. start() watches names come and go and asks for those already present. A listed name
// still needs its unique name looked up, while an appearing one arrives with it; both paths meet
// in follow(). From there, signals and answers to reads fill in the Player, and changed() compares
// the resulting list with the one last told. The work happens in bus callbacks that share
// players_, where each Player holds the slots whose callbacks point back at it.
constexpr std::string_view kPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRoot = "org.mpris.MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
// A player that does not answer within this counts as one that does not play.
constexpr auto kTimeout = std::chrono::seconds(5);
// The most of a player's name kept, in bytes, once made fit to show.
constexpr std::size_t kMaxNameBytes = 200;

// Asks for at least one character after the prefix. The bare "org.mpris.MediaPlayer2", which the
// arg0namespace match in start() lets through as well, is therefore no player.
bool isPlayerName(std::string_view name) {
  return name.size() > kPrefix.size() && name.substr(0, kPrefix.size()) == kPrefix;
}

// `text` made fit to show, and cut at a character's start to kMaxNameBytes.
std::string shownName(std::string_view text) {
  std::string shown = displayText(text);
  if (shown.size() > kMaxNameBytes) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character the limit
    // falls in. If a three-byte character begins at byte 199, byte 200 is a continuation byte, so
    // `end` becomes 199 and the whole character is dropped.
    std::size_t end = kMaxNameBytes;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;
    shown.resize(end);
  }
  return shown;
}

// What a player is called without an Identity: its bus name after the prefix, without the
// ".instance<pid>" that players running more than once add.
std::string nameOfBusName(std::string_view name) {
  // Needs a name that passed isPlayerName(), since substr() throws when the prefix is longer than
  // the name.
  std::string_view rest = name.substr(kPrefix.size());
  if (const auto dot = rest.rfind(".instance"); dot != std::string_view::npos) {
    // 9 is the length of ".instance". "org.mpris.MediaPlayer2.foo.instance4321" gives "foo", while
    // "foo.instance" and "foo.instanceX1" stay whole because what follows is not digits alone.
    const std::string_view digits = rest.substr(dot + 9);
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      rest = rest.substr(0, dot);
    }
  }
  return shownName(rest);
}

}  // namespace

// The callbacks of the slots below hold this object's address, so it lives on the heap behind a
// unique_ptr and never moves while it is followed. Erasing or replacing it takes its match and its
// pending calls along.
struct MprisPlayback::Player {
  MprisPlayback* watch;
  std::string name;   // the well-known name, org.mpris.MediaPlayer2.*
  std::string owner;  // its unique name; empty while it is asked for
  std::string status;
  std::string identity;  // made fit to show; empty while unknown
  sd::Slot ownerQuery;
  sd::Slot propertiesChanged;
  sd::Slot statusRead;
  sd::Slot identityRead;
};

MprisPlayback::MprisPlayback(sd_bus* bus) : bus_(bus) {}

// Defined here, where Player is complete: the unique_ptrs in players_ cannot destroy a type that
// is only declared, as it is in the header.
MprisPlayback::~MprisPlayback() = default;

void MprisPlayback::start(std::function<void()> onChange) {
  // Has to come before onChange_ is set, since stop() clears it.
  stop();
  onChange_ = std::move(onChange);
  started_ = Ok{};
  if (bus_ == nullptr) {
    started_ = errnoError(-ENOTCONN, "watching the media players: no bus");
    return;
  }
  // The names' changes are watched before they are listed, so that none falls in between: the
  // bus daemon answers in order.
  const std::string rule = std::string("type='signal',sender='") + kBusDaemon + "',path='" +
                           kBusDaemonPath + "',interface='" + kBusDaemon +
                           "',member='NameOwnerChanged',arg0namespace='" + kRoot + "'";
  sd_bus_slot* slot = nullptr;
  // A failure here is noted but does not end start(): the names are still listed, so players
  // already on the bus can be found.
  if (const int r = sd_bus_add_match_async(
          bus_, &slot, rule.c_str(), &MprisPlayback::onNameOwnerChanged, &sd::ignoreReply, this);
      r < 0) {
    started_ = errnoError(r, "watching the media players' names");
  } else {
    namesChanged_.reset(slot);
  }
  static constexpr sd::MethodCall kListNames{kBusDaemon,  kBusDaemonPath, kBusDaemon,
                                             "ListNames", "as",           {}};
  auto call = sd::newMethodCall(bus_, kListNames);
  if (!call) {
    // Keeps the first error: if adding the match failed already, that is the one started() goes on
    // reporting.
    if (started_) started_ = call.error();
    return;
  }
  auto pending = sd::callAsync(bus_, call->get(), kListNames,
                               [this](Result<sd::Message> reply) { listed(std::move(reply)); });
  if (!pending) {
    if (started_) started_ = pending.error();
    return;
  }
  listing_ = std::move(*pending);
}

void MprisPlayback::stop() {
  namesChanged_.reset();
  listing_.reset();
  players_.clear();
  // Forgets what was last told, so that after a new start() the first player found playing counts
  // as a change.
  playing_.clear();
  onChange_ = nullptr;
}

// Lists names as shown, not bus names. Walking the map keeps the order steady, which lets
// changed() compare two lists directly.
std::vector<std::string> MprisPlayback::playing() const {
  std::vector<std::string> names;
  for (const auto& [busName, player] : players_) {
    if (player->status != "Playing") continue;
    std::string name = player->identity.empty() ? nameOfBusName(busName) : player->identity;
    // Two playing instances of one program, say foo.instance12 and foo.instance34 without an
    // Identity, are listed once as "foo".
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

void MprisPlayback::listed(Result<sd::Message> reply) {
  std::vector<std::string> names;
  if (!reply || sd::readStrings(reply->get(), names) <= 0) return;
  for (const std::string& name : names) {
    // ListNames also returns unique names and other services, which the prefix test drops. A
    // player whose NameOwnerChanged came before this answer is in the map already, with its owner,
    // and must not be replaced by an entry without one.
    if (!isPlayerName(name) || players_.count(name) != 0) continue;
    if (players_.size() >= kMaxPlayers) break;
    auto player = std::make_unique<Player>();
    player->watch = this;
    player->name = name;
    // Refers to the heap object, so it stays valid after the unique_ptr has moved into the map.
    Player& added = *player;
    players_.emplace(name, std::move(player));
    askOwner(added);
  }
}

// Finds the unique name behind a listed player. It is needed before follow(), which matches
// signals and addresses reads by that name.
void MprisPlayback::askOwner(Player& player) {
  static constexpr sd::MethodCall kGetNameOwner{
      kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner", "s", {}};
  auto call = sd::newMethodCall(bus_, kGetNameOwner);
  if (!call || sd_bus_message_append(call->get(), "s", player.name.c_str()) < 0) return;
  auto pending =
      sd::callAsync(bus_, call->get(), kGetNameOwner, [this, &player](Result<sd::Message> reply) {
        std::string_view owner;
        if (!reply || sd::read(reply->get(), owner) <= 0 || owner.empty()) {
          // Gone already: its NameOwnerChanged says so too.
          const std::string name = player.name;
          // Erases by the copy, since player.name goes away with the Player; `player` must not be
          // touched after this.
          players_.erase(name);
          return;
        }
        player.owner = owner;
        debugLine([&] { return "media player " + player.name + " is " + player.owner; });
        follow(player);
      });
  if (pending) player.ownerQuery = std::move(*pending);
}

void MprisPlayback::appeared(const std::string& name, const std::string& owner) {
  // The limit holds back new names only. With 64 players followed, one of them changing its owner
  // is still taken up.
  if (players_.count(name) == 0 && players_.size() >= kMaxPlayers) return;
  // A name with a new owner is a new player.
  auto& slot = players_[name];
  // Starts from an empty Player rather than updating the old one, so that neither the status of
  // the former owner nor a late answer from it is taken for the new one's.
  slot = std::make_unique<Player>();
  slot->watch = this;
  slot->name = name;
  slot->owner = owner;
  debugLine([&] { return "media player " + name + " appeared as " + owner; });
  follow(*slot);
}

void MprisPlayback::vanished(const std::string& name) {
  // Nothing is erased for a player that was left out at the limit. Telling the caller is left to
  // onNameOwnerChanged(), which calls changed() afterwards.
  if (players_.erase(name) == 0) return;
  debugLine([&] { return "media player " + name + " vanished"; });
}

// Its changes are followed before its properties are read, so that none falls in between: what
// the player sends comes in the order it was sent. Its name is asked for first, so that it is
// known by the time the player is known to play.
void MprisPlayback::follow(Player& player) {
  const std::string rule = "type='signal',sender='" + player.owner + "',path='" + kPath +
                           "',interface='" + kProperties + "',member='PropertiesChanged'";
  sd_bus_slot* slot = nullptr;
  // The Player itself is the userdata, so the slot is kept inside it. Without the match, the two
  // reads below still give its state once.
  if (sd_bus_add_match_async(bus_, &slot, rule.c_str(), &MprisPlayback::onPropertiesChanged,
                             &sd::ignoreReply, &player) >= 0) {
    player.propertiesChanged.reset(slot);
  }
  readIdentity(player);
  readStatus(player);
}

void MprisPlayback::readStatus(Player& player) {
  static constexpr sd::MethodCall kGet{nullptr, kPath, kProperties, "Get", "v", kTimeout};
  sd::MethodCall get = kGet;
  // Borrows the string held in player.owner and addresses the unique name, so the answer comes
  // from the very owner that is followed.
  get.destination = player.owner.c_str();
  // Drops a read still under way, so that its older answer cannot overwrite what the new one
  // brings.
  player.statusRead.reset();
  auto call = sd::newMethodCall(bus_, get);
  if (!call || sd_bus_message_append(call->get(), "ss", kPlayer, "PlaybackStatus") < 0) return;
  auto pending = sd::callAsync(bus_, call->get(), get, [this, &player](Result<sd::Message> reply) {
    // Stays empty when the call fails or times out, which replaces an earlier "Playing" and takes
    // the player off the list.
    std::string status;
    if (reply) (void)sd::readVariant(reply->get(), status);
    if (status != player.status) {
      debugLine([&] { return "media player " + player.name + " is " + status + " (read)"; });
    }
    player.status = std::move(status);
    changed();
  });
  if (pending) player.statusRead = std::move(*pending);
}

void MprisPlayback::readIdentity(Player& player) {
  static constexpr sd::MethodCall kGet{nullptr, kPath, kProperties, "Get", "v", kTimeout};
  sd::MethodCall get = kGet;
  get.destination = player.owner.c_str();
  player.identityRead.reset();
  auto call = sd::newMethodCall(bus_, get);
  if (!call || sd_bus_message_append(call->get(), "ss", kRoot, "Identity") < 0) return;
  auto pending = sd::callAsync(bus_, call->get(), get, [this, &player](Result<sd::Message> reply) {
    // Points into the reply, so shownName() has to copy it before the reply goes. While the
    // identity is empty, playing() uses the bus name instead.
    std::string_view identity;
    if (reply) (void)sd::readVariant(reply->get(), identity);
    player.identity = shownName(identity);
    changed();
  });
  if (pending) player.identityRead = std::move(*pending);
}

int MprisPlayback::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<MprisPlayback*>(userdata);
  return sd::guarded(nullptr, [&] {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr || std::string_view(sender) != kBusDaemon) return 0;
    std::string name;
    std::string before;
    std::string after;
    // The signal carries name, old owner and new owner in that order; `before` is read only to get
    // to `after`, which is empty when nobody owns the name any longer.
    if (sd::read(m, name, before, after) <= 0 || !isPlayerName(name)) return 0;
    if (after.empty()) {
      self->vanished(name);
    } else {
      self->appeared(name, after);
    }
    // Needed after an appearance too: a playing player whose name passes to a new owner starts
    // again with no status and so leaves the list.
    self->changed();
    return 0;
  });
}

int MprisPlayback::onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* player = static_cast<Player*>(userdata);
  return sd::guarded(nullptr, [&] {
    const char* sender = sd_bus_message_get_sender(m);
    const char* path = sd_bus_message_get_path(m);
    if (sender == nullptr || player->owner != sender || path == nullptr ||
        std::string_view(path) != kPath) {
      return 0;
    }
    std::string_view interface;
    // The message is read in the order of its parts: the interface, the changed properties with
    // their values, then the names of those invalidated.
    if (sd::readOne(m, interface) <= 0) return 0;
    const bool ofPlayer = interface == kPlayer;
    if (!ofPlayer && interface != kRoot) return 0;
    const std::string_view wanted = ofPlayer ? "PlaybackStatus" : "Identity";
    bool given = false;
    std::string value;
    const int r = sd::forEachProperty(m, [&](std::string_view name) {
      if (name != wanted) return 0;
      // Set before the value is read, so a status of the wrong type still counts as given and,
      // being empty, ends an earlier "Playing".
      given = true;
      // A value of another type is no value.
      const int read = sd::readVariant(m, value);
      return read == -ENXIO ? 0 : read;
    });
    bool invalidated = false;
    if (r > 0) {
      std::vector<std::string> names;
      if (sd::readStrings(m, names) > 0) {
        invalidated = std::find(names.begin(), names.end(), wanted) != names.end();
      }
    }
    MprisPlayback* self = player->watch;
    if (ofPlayer) {
      // An invalidated property is read again even if a value came too. The old status stands
      // until the answer arrives.
      if (invalidated) {
        self->readStatus(*player);
      } else if (given) {
        if (value != player->status) {
          debugLine([&] { return "media player " + player->name + " is " + value; });
        }
        player->status = std::move(value);
      }
    } else if (invalidated) {
      self->readIdentity(*player);
    } else if (given) {
      player->identity = shownName(value);
    }
    self->changed();
    return 0;
  });
}

// Says so when what playing() lists is not what it listed when last told.
void MprisPlayback::changed() {
  std::vector<std::string> now = playing();
  if (now == playing_) return;
  // Stored before the call, so that anything the callback sets off is compared with the list it is
  // being told about. A second instance of a program already listed changes nothing and makes no
  // call.
  playing_ = std::move(now);
  if (onChange_) onChange_();
}

}  // namespace tarnwick
