// The recording services of the core's ports (host, debugger, overlays, session), for the
// machines that run the core against the fakes. Linking kv_fake_ports installs them before
// any test runs; every kv_test::fake::reset() installs them again and clears the contract globals.
#pragma once

struct DebugTap;
struct OverlayPort;
struct SessionPort;

namespace kv_test::fake {

const DebugTap* debug_tap();
const OverlayPort* overlay_port();
const SessionPort* session_port();

// Installs all four recording ports.
void install_ports();

}  // namespace kv_test::fake
