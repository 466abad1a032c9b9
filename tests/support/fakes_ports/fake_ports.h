// The recording services of the core's ports (host, debugger, overlays, session), for the
// machines that run the core against the fakes. Linking kv_fake_ports installs them before
// any test runs; every kv_test::fake::reset() installs them again and clears the contract globals.
// The recording devices (serial port, SPU, CD-ROM, MDEC) are libraries of their own
// (kv_fake_sio, kv_test_fake_spu, kv_fake_cdrom, kv_fake_mdec), so that a test can run a real
// device among fakes: each installs itself the same way.
#pragma once

struct DebugTap;
struct OverlayPort;
struct SessionPort;
struct SioPort;
struct SpuPort;
struct CdromPort;
struct MdecPort;

namespace kv_test::fake {

const DebugTap* debug_tap();
const OverlayPort* overlay_port();
const SessionPort* session_port();
const SioPort* sio_port();
const SpuPort* spu_port();
const CdromPort* cdrom_port();
const MdecPort* mdec_port();

// Installs all four recording ports.
void install_ports();

}  // namespace kv_test::fake
