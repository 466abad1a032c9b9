// The two controllers behind the port: a digital pad that can turn analog, with the
// configuration mode, the mode lock and the two rumble motors.
#include <cstring>

#include "runtime/sio/sio_internal.h"

namespace kv::sio {

namespace {

// Answers the guest one byte at a time and keeps all its state in g_sio. pad_process_byte picks
// the step from pad_state: 0 waits for the address byte, 1 takes the command and builds the whole
// reply, 2 hands out the reply while acting on the bytes sent with it. Each step sets rx_data and
// calls stat_answer, with true while more bytes follow and false at the end or on a refusal. A
// digital poll takes five bytes: 0x01, 0x42 and three more, answered by 0xFF, 0x41, 0x5A and the
// two button bytes. The host's setters change the same state directly.
constexpr uint8_t kIdDigital = 0x41;
constexpr uint8_t kIdAnalog = 0x73;
constexpr uint8_t kIdConfig = 0xF3;

// len must not exceed the size of pad_response; the callers here pass 4 or 8. It also fixes the
// length of the exchange, since on_response ends it at pad_resp_len.
void set_response(const uint8_t* bytes, uint8_t len) {
    std::memcpy(g_sio.pad_response, bytes, len);
    g_sio.pad_resp_len = len;
}

void refuse() {
    pad_end_exchange();
    g_sio.rx_data = 0xFF;
    stat_answer(false);
}

// Clears the motor values but keeps rumble_map, so the guest's next poll can start the motors
// again without mapping them anew.
void stop_motors(uint32_t port) {
    g_sio.rumble_small[port] = 0;
    g_sio.rumble_large[port] = 0;
}

// Builds the answer to a command byte; false when the pad refuses it.
bool build_response(uint32_t port, uint8_t cmd) {
    SioMachine& m = g_sio;
    const bool cfg = m.pad_in_config[port] != 0;
    const bool analog = m.pad_analog[port] != 0;
    const bool legacy = m.legacy_cfg != 0;
    // Configuration mode hides the pad's type: an analog pad in that mode answers 0xF3, not 0x73.
    const uint8_t id = cfg ? kIdConfig : analog ? kIdAnalog : kIdDigital;
    const uint16_t b = m.pad_buttons[port];
    const uint8_t* st = m.pad_stick[port];
    // A pad without configuration support answers the poll and refuses every other command.
    if (cmd != 0x42 && !m.pad_supports_config[port]) return false;
    switch (cmd) {
        case 0x42: {
            // Buttons go low byte first. Sticks are stored left then right but sent right then
            // left, hence indices 2, 3, 0, 1. A digital pad sends only the first 4 bytes, so its
            // sticks never leave the array.
            const uint8_t r[8] = {id, 0x5A, uint8_t(b), uint8_t(b >> 8), st[2], st[3], st[0], st[1]};
            set_response(r, (analog || cfg) ? 8 : 4);
            return true;
        }
        case 0x43: {
            if (legacy) {
                const uint8_t r[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
                set_response(r, 8);
            } else if (cfg) {
                const uint8_t r[8] = {id, 0x5A, 0, 0, 0, 0, 0, 0};
                set_response(r, 8);
            } else {
                // Outside configuration mode this command answers like a poll, with live buttons
                // and sticks. The mode itself changes later, when on_response sees the byte sent
                // at index 2.
                const uint8_t r[8] = {id, 0x5A, uint8_t(b), uint8_t(b >> 8), st[2], st[3], st[0], st[1]};
                set_response(r, analog ? 8 : 4);
            }
            return true;
        }
        case 0x44:
        case 0x4F: {
            if (!cfg || legacy) return false;
            const uint8_t r[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
            set_response(r, 8);
            return true;
        }
        case 0x45:
        case 0x46:
        case 0x47:
        case 0x4C: {
            if (!cfg && !legacy) return false;
            static const uint8_t k46[8] = {0xF3, 0x5A, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A};
            static const uint8_t k47[8] = {0xF3, 0x5A, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};
            static const uint8_t k4C[8] = {0xF3, 0x5A, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00};
            if (cmd == 0x45) {
                // The fourth byte is the only one that varies: 1 while the pad is analog, 0 while
                // it is digital.
                const uint8_t r[8] = {0xF3, 0x5A, 0x03, uint8_t(analog ? 0x01 : 0x00), 0x01, 0x02, 0x01, 0x00};
                set_response(r, 8);
            } else {
                set_response(cmd == 0x46 ? k46 : cmd == 0x47 ? k47 : k4C, 8);
            }
            return true;
        }
        case 0x4D: {
            if (!cfg && !legacy) return false;
            uint8_t r[8] = {0xF3, 0x5A, 0, 0, 0, 0, 0, 0};
            // The reply is built before the guest's new bytes arrive, so it returns the old map
            // while on_response stores the new one.
            if (!legacy) std::memcpy(r + 2, m.rumble_map[port], 6);
            set_response(r, 8);
            return true;
        }
        default: return false;
    }
}

void on_idle(uint8_t byte) {
    SioMachine& m = g_sio;
    for (uint32_t p = 0; p < 2; ++p) {
        // A type change asked for by the host is applied only between exchanges, so that id and
        // length never change within a reply. In configuration mode or with the mode locked, the
        // request stays pending and is tried again at the next idle byte.
        if (m.pad_type_req[p] != -1 && !m.pad_in_config[p] && !m.analog_mode_locked[p]) {
            m.pad_analog[p] = uint8_t(m.pad_type_req[p]);
            m.pad_type_req[p] = -1;
        }
    }
    // The slot is tested before the shift and the pad must be connected; anything else gets 0xFF
    // and no acknowledgement, as an empty port would.
    if (byte == 0x01 && m.selected_slot <= 1 && (m.pad_connected & (1u << m.selected_slot))) {
        m.pad_active_logical = int32_t(m.selected_slot);
        m.pad_state = 1;
        m.rx_data = 0xFF;
        stat_answer(true);
        return;
    }
    m.rx_data = 0xFF;
    stat_answer(false);
}

void on_command(uint8_t byte) {
    SioMachine& m = g_sio;
    m.pad_cmd = byte;
    // Byte 0 of the reply is given out below, so on_response goes on from byte 1.
    m.pad_resp_idx = 1;
    const int32_t port = m.pad_active_logical;
    // The connection is tested again, because the host may have unplugged the pad since the
    // address byte.
    if (port < 0 || port > 1 || !(m.pad_connected & (1u << port)) || !build_response(uint32_t(port), byte)) {
        refuse();
        return;
    }
    m.pad_state = 2;
    m.rx_data = m.pad_response[0];
    stat_answer(true);
}

void on_response(uint8_t byte) {
    SioMachine& m = g_sio;
    // n is the index of the reply byte about to be sent, and also the position of the byte just
    // received. Position 1 goes with 0x5A and carries nothing; positions 2 to 7 carry data.
    const uint32_t n = m.pad_resp_idx;
    const int32_t e = m.pad_active_logical >= 0 ? m.pad_active_logical : int32_t(m.selected_slot);
    if (e >= 0 && e <= 1 && n >= 2 && n <= 7) {
        if (m.pad_cmd == 0x42) {
            // The map says which motor each data byte drives. With a map starting 0x00, 0x01, the
            // byte at n = 2 sets the small motor and the one at n = 3 the large motor; 0xFF drives
            // neither. A 4-byte digital reply ends after those two.
            const uint8_t route = m.rumble_map[e][n - 2];
            if (route == 1) m.rumble_large[e] = byte;
            else if (route == 0) m.rumble_small[e] = byte;
        } else if (m.pad_cmd == 0x4D) {
            m.rumble_map[e][n - 2] = byte;
        }
    }
    // With legacy_cfg set, commands are answered but never change the mode, the type or the lock.
    if (m.pad_active_logical >= 0 && m.pad_active_logical <= 1 && !m.legacy_cfg) {
        const int32_t p = m.pad_active_logical;
        if (m.pad_cmd == 0x43 && n == 2) {
            // Takes effect from the next command on; the reply now being sent was already built.
            // 0x01 enters configuration mode, and any other value leaves it.
            m.pad_in_config[p] = byte == 0x01 ? 1 : 0;
        } else if (m.pad_cmd == 0x44 && n == 2) {
            m.pad_analog[p] = byte == 0x01 ? 1 : 0;
            // The guest's own choice replaces a host request that is still pending, which would
            // otherwise undo it after configuration mode ends.
            m.pad_type_req[p] = -1;
        } else if (m.pad_cmd == 0x44 && n == 3) {
            // 2 unlocks and 3 locks; other values leave the lock as it is. The lock holds back
            // only the pending requests handled in on_idle.
            if (byte == 0x02) m.analog_mode_locked[p] = 0;
            else if (byte == 0x03) m.analog_mode_locked[p] = 1;
        }
    }
    // Tested before the reply is indexed, so a position past the end ends the exchange instead of
    // reading stale bytes.
    if (n >= m.pad_resp_len || n >= sizeof m.pad_response) {
        refuse();
        return;
    }
    m.rx_data = m.pad_response[n];
    m.pad_resp_idx = uint8_t(n + 1);
    // The last byte is delivered without an acknowledgement: in a 4-byte reply that is n = 3,
    // where 3 + 1 is no longer below 4.
    if (n + 1 < m.pad_resp_len) {
        stat_answer(true);
    } else {
        pad_end_exchange();
        stat_answer(false);
    }
}

}  // namespace

// Ends only the exchange. Configuration mode, motor map and pad type outlive it, because the guest
// sets them up over several exchanges.
void pad_end_exchange(void) {
    g_sio.pad_state = 0;
    g_sio.pad_resp_len = 0;
    g_sio.pad_resp_idx = 0;
    g_sio.pad_cmd = 0;
}

// Back to two digital pads at rest: all button bits set means nothing pressed, and 0x80 is a
// centred stick. No pad is connected afterwards, so the host has to connect them again.
void pad_reset(void) {
    SioMachine& m = g_sio;
    for (uint32_t p = 0; p < 2; ++p) {
        m.pad_buttons[p] = 0xFFFF;
        std::memset(m.pad_stick[p], 0x80, 4);
        m.pad_analog[p] = 0;
        m.pad_in_config[p] = 0;
        m.analog_mode_locked[p] = 0;
        m.pad_supports_config[p] = 1;
        m.pad_type_req[p] = -1;
        // 0xFF maps no byte to a motor, so polls cannot start the rumble until the guest has sent
        // command 0x4D.
        std::memset(m.rumble_map[p], 0xFF, 6);
        stop_motors(p);
    }
    m.pad_connected = 0;
    m.legacy_cfg = 0;
    m.multitap_analog = 0;
    pad_end_exchange();
    m.pad_active_logical = -1;
    std::memset(m.pad_response, 0, sizeof m.pad_response);
}

}  // namespace kv::sio

using namespace kv::sio;

extern "C" {

void pad_process_byte(uint8_t byte) {
    switch (g_sio.pad_state) {
        case 0: on_idle(byte); break;
        case 1: on_command(byte); break;
        case 2: on_response(byte); break;
        default: refuse(); break;
    }
}

void sio_set_pad_state_slot(uint32_t port, uint16_t word) {
    if (port <= 1) g_sio.pad_buttons[port] = word;
}

void sio_set_pad_state(uint16_t word) { g_sio.pad_buttons[0] = word; }

void sio_set_pad_sticks(uint32_t port, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    if (port > 1) return;
    uint8_t* s = g_sio.pad_stick[port];
    s[0] = lx, s[1] = ly, s[2] = rx, s[3] = ry;
}

// Takes effect at once, even when the guest has locked the mode, and drops a pending request.
// sio_request_pad_type is the way that waits and respects the lock.
void sio_set_pad_analog(uint32_t port, int32_t analog, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry) {
    if (port > 1) return;
    g_sio.pad_analog[port] = analog != 0 ? 1 : 0;
    g_sio.pad_type_req[port] = -1;
    sio_set_pad_sticks(port, lx, ly, rx, ry);
}

void sio_request_pad_type(uint32_t port, int32_t analog) {
    if (port > 1) return;
    const uint8_t want = analog != 0 ? 1 : 0;
    // Asking for the type the pad already has cancels a pending change: on a digital pad, a
    // request for analog followed by one for digital leaves -1, and nothing happens.
    g_sio.pad_type_req[port] = g_sio.pad_analog[port] == want ? int8_t(-1) : int8_t(want);
}

void sio_set_pad_config_capable(uint32_t port, int32_t capable) {
    if (port > 1) return;
    g_sio.pad_supports_config[port] = capable != 0 ? 1 : 0;
    if (!capable) {
        // Such a pad refuses 0x43, the command that leaves configuration mode, so it would be
        // stuck there if the mode were not cleared here.
        g_sio.pad_in_config[port] = 0;
        stop_motors(port);
    }
}

void sio_set_pad_connected(uint32_t port, int32_t connected) {
    if (port > 1) return;
    if (connected) {
        g_sio.pad_connected |= uint8_t(1u << port);
    } else {
        g_sio.pad_connected &= uint8_t(~(1u << port));
        // No poll reaches an unplugged pad to switch its motors off, so they are stopped here and
        // do not run on after it is connected again.
        stop_motors(port);
    }
}

void sio_connect_pad(uint32_t port) {
    if (port <= 1) g_sio.pad_connected |= uint8_t(1u << port);
}

uint16_t sio_get_pad_buttons(void) { return g_sio.pad_buttons[0]; }
uint16_t sio_get_pad_buttons_slot(uint32_t port) { return port <= 1 ? g_sio.pad_buttons[port] : 0xFFFF; }
int32_t sio_get_pad_connected(uint32_t port) { return port <= 1 ? (g_sio.pad_connected >> port) & 1 : 0; }
int32_t sio_get_pad_analog(uint32_t port) { return port <= 1 ? g_sio.pad_analog[port] : 0; }

void sio_get_pad_sticks(uint32_t port, uint8_t out[4]) {
    if (!out) return;
    if (port > 1) {
        std::memset(out, 0x80, 4);
        return;
    }
    std::memcpy(out, g_sio.pad_stick[port], 4);
}

// Returns the small motor's value and stores both through the pointers, each of which may be null.
// A disconnected pad or a bad port gives 0 for both.
uint8_t sio_get_pad_rumble(uint32_t port, uint8_t* small_motor, uint8_t* large_motor) {
    uint8_t s = 0, l = 0;
    if (port <= 1 && sio_get_pad_connected(port)) {
        s = g_sio.rumble_small[port];
        l = g_sio.rumble_large[port];
    }
    if (small_motor) *small_motor = s;
    if (large_motor) *large_motor = l;
    return s;
}

int32_t sio_get_legacy_cfg(void) { return g_sio.legacy_cfg; }

void sio_set_legacy_cfg(int32_t flag) {
    g_sio.legacy_cfg = flag != 0 ? 1 : 0;
    // Both pads leave configuration mode, because with legacy_cfg set on_response no longer acts
    // on 0x43 and a pad could not get out.
    g_sio.pad_in_config[0] = g_sio.pad_in_config[1] = 0;
}

void sio_set_multitap(int32_t) {}
void sio_set_multitap_port(int32_t) {}
int32_t sio_get_multitap(void) { return 0; }
int32_t sio_get_multitap_port(void) { return 0; }
int32_t sio_pad_on_multitap(uint32_t) { return 0; }
void sio_set_multitap_analog(int32_t flag) { g_sio.multitap_analog = flag != 0 ? 1 : 0; }
int32_t sio_get_multitap_analog(void) { return g_sio.multitap_analog; }

// Puts both pads into one fixed state whatever came before, so that machines calling it at the
// same point agree on them. Unlike pad_reset it leaves both pads connected and port 0 active, and
// does not touch legacy_cfg or multitap_analog.
void sio_netplay_canonicalize_session_pads(void) {
    SioMachine& m = g_sio;
    pad_end_exchange();
    std::memset(m.pad_response, 0, sizeof m.pad_response);
    m.selected_slot = 0;
    m.pad_active_logical = 0;
    // The exchange was cut off above, so a pad that is still the active device has to be let go as
    // well; another active device is left alone.
    if (m.active_device == kDevPad) m.active_device = kDevNone;
    for (uint32_t p = 0; p < 2; ++p) {
        m.pad_analog[p] = 0;
        std::memset(m.pad_stick[p], 0x80, 4);
        m.pad_buttons[p] = 0xFFFF;
        m.pad_supports_config[p] = 1;
        m.pad_in_config[p] = 0;
        m.analog_mode_locked[p] = 0;
        stop_motors(p);
        std::memset(m.rumble_map[p], 0xFF, 6);
        m.pad_type_req[p] = -1;
    }
    // Bits 0 and 1: both ports are connected.
    m.pad_connected = 3;
}

}  // extern "C"
