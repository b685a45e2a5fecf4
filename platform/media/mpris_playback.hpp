// SPDX-License-Identifier: GPL-3.0-or-later

#pragma once

// The session's media players as MPRIS shows them: every name org.mpris.MediaPlayer2.* on the
// session bus is a player, whose object /org/mpris/MediaPlayer2 says whether it plays
// (org.mpris.MediaPlayer2.Player's PlaybackStatus) and what it calls itself
// (org.mpris.MediaPlayer2's Identity), and announces their changes (PropertiesChanged, with the
// new value or only the property's name, which is then read again).

#include <systemd/sd-bus.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/bus/sd_bus.hpp"
#include "shell/ports.hpp"

namespace tarnwick {

class MprisPlayback final : public MediaPlayback {
 public:
  // At most this many players are followed at once; the others are left out.
  static constexpr std::size_t kMaxPlayers = 64;

  // `bus` is the session bus; it outlives the watcher and is served by the caller's loop.
  explicit MprisPlayback(sd_bus* bus);
  ~MprisPlayback() override;
  MprisPlayback(const MprisPlayback&) = delete;
  MprisPlayback& operator=(const MprisPlayback&) = delete;

  // Starting again starts afresh, with the new `onChange`.
  void start(std::function<void()> onChange) override;
  void stop() override;
  [[nodiscard]] std::vector<std::string> playing() const override;

  // Whether the last start() could set up the watch on the players' names and ask for them;
  // without it, it may never see a player.
  [[nodiscard]] const Status& started() const { return started_; }

 private:
  struct Player;

  void listed(Result<sd::Message> reply);
  void appeared(const std::string& name, const std::string& owner);
  void vanished(const std::string& name);
  void askOwner(Player& player);
  void follow(Player& player);
  void readStatus(Player& player);
  void readIdentity(Player& player);
  void changed();
  static int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* error);

  sd_bus* bus_;
  Status started_ = Ok{};
  std::function<void()> onChange_;
  // By bus name, the order playing() lists them in.
  std::map<std::string, std::unique_ptr<Player>> players_;
  std::vector<std::string> playing_;  // as last told
  sd::Slot namesChanged_;
  sd::Slot listing_;  // the pending ListNames, if any
};

}  // namespace tarnwick
