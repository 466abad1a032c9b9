// The memory cards behind the port: the read, write and status commands with their
// acknowledges, FLAG byte, XOR checksum and end bytes, one 128-byte sector at a time.
#include <cstring>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/sio/memcard.h"
#include "runtime/sio/sio_internal.h"

namespace kv::sio {

namespace {

struct CardCounters {
    uint32_t probe, ack, cmd, read, read_done, last_caller, abort, abort_state, abort_ctrl, max_state;
};

struct ReadSummary {
    CardReadSummary ring[CARD_READ_SUMMARY_MAX];
    uint32_t count;
    uint64_t seq;
};

struct DataWatch {
    CardDataWrite ring[CARD_DATA_WRITES_RING];
    uint64_t seq;
    uint32_t head;
    int armed;
    uint8_t value;
    int32_t state;
    uint8_t idx, slot;
};

CardCounters s_count = {};
ReadSummary s_reads = {};
DataWatch s_watch = {};

uint8_t frame_checksum(const CardSlotState& c) {
    uint8_t x = uint8_t(c.msb ^ c.lsb);
    for (uint8_t b : c.data) x ^= b;
    return x;
}

void answer(uint8_t rx, bool ack) {
    g_sio.rx_data = rx;
    stat_answer(ack);
}

}  // namespace

void mc_reset(void) {
    SioMachine& m = g_sio;
    std::memset(&m.mc, 0, sizeof m.mc);
    std::memset(m.mc_slots, 0, sizeof m.mc_slots);
    m.mc.flag = 0x08;
    m.mc_slots[0].flag = m.mc_slots[1].flag = 0x08;
    m.mc_slot = 0;
}

void mc_load_working(uint32_t slot) {
    if (slot <= 1) g_sio.mc = g_sio.mc_slots[slot];
}

void mc_save_working(uint32_t slot) {
    if (slot <= 1) g_sio.mc_slots[slot] = g_sio.mc;
}

void mc_count_abort(int32_t state, uint16_t ctrl) {
    ++s_count.abort;
    s_count.abort_state = uint32_t(state);
    s_count.abort_ctrl = ctrl;
}

void mc_count_probe(void) {
    ++s_count.probe;
    s_count.last_caller = g_debug_current_func_addr;
}

}  // namespace kv::sio

using namespace kv::sio;

extern "C" {

void mc_process_byte(uint8_t byte) {
    SioMachine& m = g_sio;
    CardSlotState& c = m.mc;
    if (c.state > 0 && uint32_t(c.state) > s_count.max_state) s_count.max_state = uint32_t(c.state);
    switch (c.state) {
        case 0:
            m.mc_slot = m.selected_slot;
            if (byte == 0x81 && memcard_is_present(m.mc_slot)) {
                ++s_count.ack;
                c.state = 1;
                answer(0xFF, true);
            } else {
                answer(0xFF, false);
            }
            break;
        case 1:
            ++s_count.cmd;
            if (byte == 'R' || byte == 'W' || byte == 'S') {
                if (byte == 'R') ++s_count.read;
                c.cmd = byte;
                c.state = 2;
                answer(c.flag, true);
            } else {
                c.state = 0;
                answer(0xFF, false);
            }
            break;
        case 2: c.state = 3; answer(0x5A, true); break;
        case 3: c.state = c.cmd == 'S' ? 19 : 4; answer(0x5D, true); break;
        case 4:
            c.msb = byte;
            c.state = 5;
            answer(0x00, true);
            break;
        case 5:
            c.lsb = byte;
            c.sector = uint16_t(c.msb << 8 | c.lsb);
            c.data_idx = 0;
            if (c.cmd == 'R') {
                if (c.msb > 3) std::memset(c.data, 0xFF, sizeof c.data);
                else memcard_read_sector(m.mc_slot, c.sector, c.data);  // a failed read keeps the buffer
                c.checksum = frame_checksum(c);
                c.state = 6;
                answer(0x00, true);
            } else {
                c.state = 13;
                answer(c.msb, true);
            }
            break;
        case 6: c.state = 7; answer(0x5C, true); break;
        case 7: c.state = 8; answer(0x5D, true); break;
        case 8: c.state = 9; answer(c.msb, true); break;
        case 9: c.data_idx = 0; c.state = 10; answer(c.lsb, true); break;
        case 10: {
            const int32_t i = c.data_idx < 0 ? 0 : c.data_idx > 127 ? 127 : c.data_idx;
            answer(c.data[i], true);
            c.data_idx = i + 1;
            if (i >= 127) c.state = 11;
            break;
        }
        case 11: c.state = 12; answer(c.checksum, true); break;
        case 12:
            ++s_count.read_done;
            answer(c.sector > 0x3FF ? 0xFF : 0x47, false);
            card_read_summary_record(uint8_t(m.mc_slot), c.cmd, int16_t(c.sector), c.checksum,
                                     uint8_t(c.data_idx), c.data);
            c.state = 0;
            break;
        case 13:
            c.data[0] = byte;
            c.data_idx = 1;
            c.state = 14;
            answer(c.lsb, true);
            break;
        case 14: {
            const int32_t i = c.data_idx < 1 ? 1 : c.data_idx > 127 ? 127 : c.data_idx;
            c.data[i] = byte;
            c.data_idx = i + 1;
            if (i >= 127) c.state = 15;
            answer(0x00, true);
            break;
        }
        case 15:
            if (c.sector <= 0x3FF && byte == frame_checksum(c)) {
                memcard_write_sector(m.mc_slot, c.sector, c.data);
                memcard_write_behind(m.mc_slot);
                c.checksum = 0x47;
            } else {
                c.checksum = c.sector <= 0x3FF ? 0x4E : 0xFF;
            }
            c.state = 16;
            answer(0x00, true);
            break;
        case 16: c.state = 17; answer(0x5C, true); break;
        case 17: c.state = 18; answer(0x5D, true); break;
        case 18:
            answer(c.checksum, false);
            c.flag = 0x00;
            c.state = 0;
            break;
        case 19: c.state = 20; answer(0x04, true); break;
        case 20: c.state = 21; answer(0x00, true); break;
        case 21: c.state = 22; answer(0x00, true); break;
        case 22: c.state = 0; answer(0x80, false); break;
        default: c.state = 0; answer(0xFF, false); break;
    }
}

int32_t sio_get_mc_probe_count(void) { return int32_t(s_count.probe); }
int32_t sio_get_mc_ack_count(void) { return int32_t(s_count.ack); }
int32_t sio_get_mc_cmd_count(void) { return int32_t(s_count.cmd); }
int32_t sio_get_mc_read_count(void) { return int32_t(s_count.read); }
int32_t sio_get_mc_read_done(void) { return int32_t(s_count.read_done); }
int32_t sio_get_mc_last_caller(void) { return int32_t(s_count.last_caller); }
int32_t sio_get_mc_abort_count(void) { return int32_t(s_count.abort); }
int32_t sio_get_mc_abort_state(void) { return int32_t(s_count.abort_state); }
int32_t sio_get_mc_abort_ctrl(void) { return int32_t(s_count.abort_ctrl); }
int32_t sio_get_mc_max_state(void) { return int32_t(s_count.max_state); }

void card_read_summary_record(uint8_t slot, uint8_t cmd, int16_t sector, uint8_t checksum, uint8_t data_idx,
                              const uint8_t* data) {
    if (s_reads.count >= CARD_READ_SUMMARY_MAX) return;
    CardReadSummary& r = s_reads.ring[s_reads.count++];
    std::memset(&r, 0, sizeof r);
    r.seq = s_reads.seq++;
    r.cycle = psx_get_cycle_count();
    r.func = g_debug_current_func_addr;
    r.store_pc = g_debug_last_store_pc;
    r.sector = sector;
    r.slot = slot;
    r.cmd = cmd;
    r.checksum = checksum;
    r.data_idx = data_idx;
    if (data) std::memcpy(r.data, data, sizeof r.data);
}

uint32_t card_read_summary_get(CardReadSummary* out) {
    if (out) std::memcpy(out, s_reads.ring, sizeof(CardReadSummary) * s_reads.count);
    return s_reads.count;
}

void card_read_summary_reset(void) { s_reads = {}; }

void card_read_summary_set_dest(uint32_t dest) {
    if (s_reads.count) s_reads.ring[s_reads.count - 1].dest = dest;
}

void card_data_writes_arm(uint8_t value, int32_t state, uint8_t index, uint8_t slot) {
    s_watch.armed = 1;
    memory_set_card_store_watch(card_data_writes_check);
    s_watch.value = value;
    s_watch.state = state;
    s_watch.idx = index;
    s_watch.slot = slot;
}

int card_data_writes_check(uint32_t addr, uint32_t value, uint32_t width) {
    if (!s_watch.armed || uint8_t(value) != s_watch.value) return 0;
    CardDataWrite& w = s_watch.ring[s_watch.head];
    w.seq = s_watch.seq++;
    w.cycle = psx_get_cycle_count();
    w.addr = addr;
    w.store_pc = g_debug_last_store_pc;
    w.func = g_debug_current_func_addr;
    w.value = value;
    w.state = uint16_t(s_watch.state);
    w.data_idx = s_watch.idx;
    w.width = uint8_t(width);
    w.slot = s_watch.slot;
    s_watch.head = (s_watch.head + 1) % CARD_DATA_WRITES_RING;
    s_watch.armed = 0;
    memory_set_card_store_watch(nullptr);
    return 1;
}

uint32_t card_data_writes_get(const CardDataWrite** ring, uint64_t* seq, uint32_t* head) {
    if (ring) *ring = s_watch.ring;
    if (seq) *seq = s_watch.seq;
    if (head) *head = s_watch.head;
    return s_watch.seq < CARD_DATA_WRITES_RING ? uint32_t(s_watch.seq) : CARD_DATA_WRITES_RING;
}

void card_data_writes_reset(void) {
    s_watch.seq = 0;
    s_watch.head = 0;
    s_watch.armed = 0;
    memory_set_card_store_watch(nullptr);
    std::memset(s_watch.ring, 0, sizeof s_watch.ring);
}

}  // extern "C"
