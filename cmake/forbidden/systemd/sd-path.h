#error "libsystemd belongs to platform/; engine/ and shell/ talk to it through their interfaces"
