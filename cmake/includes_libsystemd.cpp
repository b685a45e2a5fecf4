// SPDX-License-Identifier: GPL-3.0-or-later

// Compiled only by the layering test, which expects this file to fail to build.
#include <systemd/sd-bus.h>

int main() { return sd_bus_open_system(nullptr); }
