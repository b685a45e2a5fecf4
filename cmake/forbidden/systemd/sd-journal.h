// SPDX-License-Identifier: GPL-3.0-or-later

#error "libsystemd belongs to platform/; engine/ and shell/ talk to it through their interfaces"
