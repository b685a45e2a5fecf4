# SPDX-License-Identifier: GPL-3.0-or-later

# A desktop session of our own, for machines without one (sourced by tools/demo and
# tools/screenshots, which run as root):
#   session_start_logind  a private system bus with the real systemd-logind on it, in a private
#                         mount namespace (the machine's /run/systemd and logind.conf are never
#                         touched);
#   session_start_tray    Xvfb, a private session bus and xfce4-panel holding only its Status
#                         Tray, which is also the org.kde.StatusNotifierWatcher;
#   session_stop          stops everything the two started and removes $session_dir.
# Both export what programs need to use them (DBUS_SYSTEM_BUS_ADDRESS, DISPLAY,
# DBUS_SESSION_BUS_ADDRESS, XDG_* folders under $session_dir).
# shellcheck shell=bash

session_dir=$(mktemp -d /tmp/tarnwick-session.XXXXXX)
session_pids=()

# Runs "$@" until it succeeds, for up to $1 tenths of a second.
session_wait() {
  local tenths=$1
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

session_start_logind() {
  local dir=$session_dir
  cat >"$dir/system.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=$dir/system_bus_socket</listen>
<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>
<allow send_type="method_call"/><allow send_destination="*"/><allow receive_sender="*"/>
</policy></busconfig>
CONF
  dbus-daemon --config-file="$dir/system.conf" --nofork --nopidfile 2>"$dir/system-bus.log" &
  session_pids+=($!)
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/system_bus_socket
  printf '[Login]\nNAutoVTs=0\nReserveVT=0\n' >"$dir/logind.conf"
  # The configuration goes in as a drop-in on the namespace's own /run/systemd, which logind
  # reads after /etc's.
  unshare -m --propagation private sh -c "mount -t tmpfs tmpfs /run/systemd &&
    mkdir /run/systemd/logind.conf.d && cp '$dir/logind.conf' /run/systemd/logind.conf.d/ &&
    exec /lib/systemd/systemd-logind" 2>"$dir/logind.log" &
  session_pids+=($!)
  session_wait 100 busctl --system status org.freedesktop.login1 ||
    { cat "$dir/logind.log" >&2; echo "systemd-logind did not start" >&2; return 1; }
}

session_start_tray() {
  local dir=$session_dir
  mkdir -p "$dir/config/xfce4/xfconf/xfce-perchannel-xml" "$dir/cache" "$dir/data" "$dir/runtime"
  chmod 700 "$dir/runtime"
  cp "$(dirname "${BASH_SOURCE[0]}")/xfce4-panel.xml" "$dir/config/xfce4/xfconf/xfce-perchannel-xml/"
  # Xvfb picks a free display itself and tells its number.
  Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 800x600x24 3>"$dir/display" \
    2>"$dir/xvfb.log" &
  session_pids+=($!)
  session_wait 100 test -s "$dir/display" || { echo "Xvfb did not start" >&2; return 1; }
  export DISPLAY=:$(tr -dc 0-9 <"$dir/display")

  # The session bus starts xfconfd (the panel's settings) on demand, with these folders.
  export XDG_CONFIG_HOME=$dir/config XDG_CACHE_HOME=$dir/cache XDG_DATA_HOME=$dir/data \
    XDG_RUNTIME_DIR=$dir/runtime NO_AT_BRIDGE=1 GTK_A11Y=none
  unset SESSION_MANAGER
  dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$dir/session-bus" \
    2>"$dir/session-bus.log" &
  session_pids+=($!)
  session_wait 100 test -s "$dir/session-bus" || { echo "the session bus did not start" >&2; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$dir/session-bus")
  export DBUS_SESSION_BUS_ADDRESS

  xfce4-panel --disable-wm-check >"$dir/panel.log" 2>&1 &
  session_pids+=($!)
  session_wait 200 session_tray_ready ||
    { cat "$dir/panel.log" >&2; echo "xfce4-panel did not start its tray" >&2; return 1; }
}

session_tray_ready() {
  busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered | grep -q true
}

# True once an item is registered with the tray.
session_item_shown() {
  busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems | grep -qv '^as 0$'
}

# Clicks the tray's only item: session_click_item left|right. The pointer is parked in the
# bottom right corner afterwards, so no hover highlight stays in a screenshot.
session_click_item() {
  local button=1
  [[ $1 == right ]] && button=3
  xdotool mousemove 17 16 click "$button" mousemove 799 599
}

# Saves the screen's top left corner, where the panel's tray and its menus are: WxH, file, and
# optionally a whole number to enlarge it by (each pixel becomes a square, nothing is blurred).
session_shot() {
  import -silent -window root -crop "$1+0+0" +repage "$2"
  [[ ${3:-1} -eq 1 ]] || convert "$2" -scale "${3}00%" "$2"
}

session_stop() {
  local pid
  for ((i = ${#session_pids[@]} - 1; i >= 0; i--)); do
    pid=${session_pids[i]}
    # The panel's plugin is its child and xfconfd the session bus's: stop the children too.
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$session_dir"
}
