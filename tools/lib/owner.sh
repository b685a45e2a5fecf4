# SPDX-License-Identifier: GPL-3.0-or-later

# For the tools that run as root (sourced from the checkout's root folder): what they make in the
# checkout belongs to whoever owns the checkout, so that a later build as that user can write
# there (a `sudo tools/test` must not leave a build folder the user cannot use).
#   give_back PATH...  hands PATH, recursively, to the checkout's owner; nothing when not root.
# shellcheck shell=bash

give_back() {
  [[ $(id -u) -eq 0 ]] || return 0
  local owner path
  owner=$(stat -c '%u:%g' .)
  [[ $owner == 0:* ]] && return 0
  for path in "$@"; do
    [[ -e $path ]] && chown -R "$owner" "$path" 2>/dev/null
  done
  return 0
}
