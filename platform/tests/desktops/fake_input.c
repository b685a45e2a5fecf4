// SPDX-License-Identifier: GPL-3.0-or-later

// Input through KWin's fake-input protocol, for the tests that click a Wayland desktop:
//   fake-input click X Y [right]   a pointer click at (X, Y), the left button unless "right"
//   fake-input key CODE...         a press and release of each Linux key code, in turn
//   fake-input move X Y            the pointer moves to (X, Y): input, and nothing else
// Each event is sent and acknowledged by the compositor before the next one (a round trip), and
// a click goes at a hand's pace: the pointer moves, rests a tenth of a second, the button stays
// down 30 ms, then the pointer goes off to the screen's right edge, so that no tooltip comes up
// over the panel. KWin 6.3 passed plasmashell no press of a click sent all at once after the
// first (only the pointer's entering, sometimes a release); at this pace it passes every one.
#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"

static struct org_kde_kwin_fake_input* fake;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface,
                   uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    fake = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface,
                            version < 4 ? version : 4);
  }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: fake-input click X Y [right] | fake-input key CODE... | fake-input move X Y\n");
    return 2;
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "fake-input: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  wl_display_roundtrip(display);
  if (!fake) {
    fprintf(stderr, "fake-input: the compositor has no org_kde_kwin_fake_input\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake, "tarnwick-tests", "clicks the desktop in a test");
  int status = 0;
  if (strcmp(argv[1], "click") == 0 && argc >= 4) {
    const uint32_t button = argc > 4 && strcmp(argv[4], "right") == 0 ? BTN_RIGHT : BTN_LEFT;
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(argv[2])),
                                                    wl_fixed_from_int(atoi(argv[3])));
    wl_display_roundtrip(display);
    usleep(100000);
    org_kde_kwin_fake_input_button(fake, button, WL_POINTER_BUTTON_STATE_PRESSED);
    wl_display_roundtrip(display);
    usleep(30000);
    org_kde_kwin_fake_input_button(fake, button, WL_POINTER_BUTTON_STATE_RELEASED);
    wl_display_roundtrip(display);
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(1023),
                                                    wl_fixed_from_int(300));
    wl_display_roundtrip(display);
  } else if (strcmp(argv[1], "move") == 0 && argc >= 4) {
    org_kde_kwin_fake_input_pointer_motion_absolute(fake, wl_fixed_from_int(atoi(argv[2])),
                                                    wl_fixed_from_int(atoi(argv[3])));
    wl_display_roundtrip(display);
  } else if (strcmp(argv[1], "key") == 0) {
    for (int i = 2; i < argc; ++i) {
      const uint32_t key = (uint32_t)atoi(argv[i]);
      org_kde_kwin_fake_input_keyboard_key(fake, key, WL_KEYBOARD_KEY_STATE_PRESSED);
      wl_display_roundtrip(display);
      org_kde_kwin_fake_input_keyboard_key(fake, key, WL_KEYBOARD_KEY_STATE_RELEASED);
      wl_display_roundtrip(display);
    }
  } else {
    fprintf(stderr, "fake-input: unknown command %s\n", argv[1]);
    status = 2;
  }
  wl_display_disconnect(display);
  return status;
}
