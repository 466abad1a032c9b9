// The read stream of the CD-ROM controller: when each sector is due, how it is fetched and
// classified, the 8-slot sector ring read through 0x1F801802 or DMA channel 3, and the
// data-ready interrupt with its pending rule for a guest that has not acknowledged yet.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/disc/disc_handle.h"
#include "runtime/core/device_ports.h"

namespace kv::cdrom {

namespace {

// The controller's command events use the same number 9; the code, 18 against 17, tells the two
// apart.
constexpr uint16_t kEvStream = 9;
constexpr uint8_t kCodeStream = 18;

bool plain_data_mode() { return !g_cd.xa_stream_active && !(g_cd.mode_reg & (kModeXa | kModeFilter)); }

// Period and first delay follow the warm route or the speed divisor only for plain data.
int32_t paced(int32_t base) {
    if (!plain_data_mode()) return base;
    // A warm route's period wins over the speed divisor; 0 means it sets none.
    const int32_t warm = warm_route_period();
    if (warm) return warm;
    return speed_rule(base);
}

// The position is kept in binary, not BCD, and carries at 75 sectors and 60 seconds: 00:59:74 is
// followed by 01:00:00.
void advance_read_position() {
    CdromMachine& c = g_cd;
    if (++c.read_sect >= 75) {
        c.read_sect = 0;
        if (++c.read_sec >= 60) {
            c.read_sec = 0;
            ++c.read_min;
        }
    }
}

void drop_pended_int1() {
    g_cd.pending_dataready = 0;
    g_cd.pending_dataready_stat = 0;
    g_cd.pending_present_due = 0;
}

// Fetches one sector, plays or stores it; true when it went into the ring.
bool read_sector_at(int32_t minute, int32_t second, int32_t sector) {
    CdromMachine& c = g_cd;
    const int32_t lba = msf_lba(minute, second, sector);
    uint8_t raw[kRawBytes];
    uint8_t user[2048];
    bool have_raw = false;
    if (g_iso) {
        // A raw read is tried first because it brings the header and subheader. In Mode 2, 12
        // sync, 4 header and 8 subheader bytes precede the data, hence offset 24. A sector that
        // cannot be read becomes zeros.
        if (iso_read_raw_sector(g_iso, lba, raw, kRawBytes)) {
            have_raw = true;
            std::memcpy(user, raw + 24, 2048);
        } else if (!iso_read_sector(g_iso, lba, user, 2048)) {
            std::memset(user, 0, 2048);
        }
    } else {
        std::memset(user, 0, 2048);
    }
    const uint8_t raw_mode = have_raw ? raw[15] : 0;
    uint8_t sub[4] = {0, 0, 0, 0};
    if (raw_mode == 2) std::memcpy(sub, raw + 16, 4);
    const uint8_t submode = sub[2];
    const bool audio_rt = raw_mode == 2 && (submode & 0x04) && (submode & 0x40);

    bool played = false;
    if (audio_rt && (c.mode_reg & kModeXa) && !c.cd_muted) played = xa_play_sector(raw, lba);
    // Real-time audio stays out of the ring when it was played, and also when the filter bit is on
    // although it was not played, as with a sector of another channel.
    const bool withheld = audio_rt && (played || (c.mode_reg & kModeFilter));

    // An audio sector with the end-of-file bit, matching the filter if that is on, requests the
    // data-end interrupt. Auto-pause stops the stream at this point, yet the sector is still
    // stored or withheld below.
    if (raw_mode == 2 && (submode & 0x80) && (submode & 0x04) &&
        (!(c.mode_reg & kModeFilter) || (sub[0] == c.filter_file && sub[1] == c.filter_channel))) {
        c.xa_data_end_pending = 1;
        if (c.mode_reg & kModeAutoPause) {
            c.reading = 0;
            c.read_cmd = 0;
            c.read_delay = 0;
            drop_pended_int1();
        }
    }

    if (!withheld) {
        // The slot after the newest is taken, 7 wrapping to 0. It is overwritten even if unread,
        // which is counted as a drop, and cleared first so that a shorter sector leaves no old
        // bytes behind it.
        const int32_t slot_index = (c.ring_write + 1) & 7;
        Slot& s = c.ring[slot_index];
        if (slot_unread(s)) ++g_cd_diag.ring_dropped;
        std::memset(s.data, 0, kSectorBytes);
        int32_t len;
        if ((c.mode_reg & kModeWhole) && have_raw) {
            std::memcpy(s.data, raw + 12, kSectorBytes);
            len = kSectorBytes;
        } else if (c.mode_reg & kModeWhole) {
            // Without raw data a header is built: BCD time, mode 2 and eight zero bytes, then the
            // 2048 data bytes from offset 12, 2060 in total.
            s.data[0] = bcd(minute);
            s.data[1] = bcd(second);
            s.data[2] = bcd(sector);
            s.data[3] = 2;
            std::memcpy(s.data + 12, user, 2048);
            len = 2060;
        } else {
            std::memcpy(s.data, user, 2048);
            len = 2048;
        }
        s.length = len;
        s.pos = 0;
        c.ring_write = slot_index;
        std::memcpy(c.last_sector, s.data, size_t(len));
        c.last_sector_size = len;
        burst_note_sector();
        if (warm_route_running()) ++g_cd_policy.sectors;
    } else {
        // A withheld sector leaves ring_write alone but still updates the last_sector fields, so
        // position queries and the next Setloc distance follow it.
        std::memcpy(c.last_sector, user, 2048);
        std::memset(c.last_sector + 2048, 0, kSectorBytes - 2048);
        c.last_sector_size = 2048;
    }
    c.last_sector_lba = lba;
    c.last_sector_frame = uint32_t(s_frame_count);
    c.last_sector_mode = c.mode_reg;
    c.last_sector_have_raw = have_raw ? 1 : 0;
    c.last_sector_raw_mode = raw_mode;
    c.last_xa_file = sub[0];
    c.last_xa_channel = sub[1];
    c.last_xa_submode = sub[2];
    c.last_xa_coding = sub[3];
    record_sector(lba, c.last_sector_size, have_raw, raw_mode, sub, !withheld, played,
                  withheld, c.last_sector);
    trace('S', 0, lba);
    if (withheld) trace('s', 0, int32_t(uint32_t(sub[0]) << 24 | uint32_t(sub[1]) << 16 | uint32_t(sub[2]) << 8 | sub[3]));
    return !withheld;
}

}  // namespace

// True with a data-ready still pended, or with an interrupt unacknowledged while no CD-ROM DMA is
// running.
bool guest_has_not_taken() {
    return g_cd.pending_dataready || (g_cd.irq_flag != 0 && !dma_cdrom_transfer_active());
}

void note_starvation() {
    const Slot& s = current_slot();
    if (!slot_unread(s) && g_cd.ring_read != g_cd.ring_write) ++g_cd_diag.ring_starved;
}

// Both indices return to 0, and since a write moves ahead first, the next sector lands in slot 1.
void ring_reset() {
    for (Slot& s : g_cd.ring) {
        s.length = 0;
        s.pos = 0;
    }
    g_cd.ring_read = g_cd.ring_write = 0;
}

// Stops further sectors and drops a pended INT1, but leaves the ring and stat_reg alone: data
// already stored can still be read, and callers adjust the status.
void end_read_stream() {
    g_cd.reading = 0;
    g_cd.read_cmd = 0;
    g_cd.read_delay = 0;
    drop_pended_int1();
}

void start_read_stream(uint8_t cmd) {
    CdromMachine& c = g_cd;
    cdda_stop();
    ring_reset();
    // With the request bit cleared, the guest has to set it again before it can read data of the
    // new stream.
    c.request_reg &= 0x7F;
    drop_pended_int1();
    if (c.mode_reg & kModeXa) {
        xa_reset();
        c.xa_stream_active = 0;
        g_spu_port.cd_audio_reset();
    }
    c.setloc_pending = 0;
    c.read_min = c.seek_min;
    c.read_sec = c.seek_sec;
    c.read_sect = c.seek_sect;
    c.read_cmd = cmd;
    int32_t d = paced((c.mode_reg & kModeDouble) ? kFirstDouble : kFirstSingle);
    if (plain_data_mode() && d < 501) d = 500;
    c.read_delay = d;
    c.accel_block_accum = 0;
    ++g_cd_diag.timing_stream_starts;
    probe(kProbeRead, d);
    g_cd_diag.timing_next_due = now() + uint64_t(d);
    c.reading = 1;
    c.stat_reg |= kStatReading;
    event_ring_record_aux(kEvStream, kCodeStream, uint32_t(d));
    if (g_cd_diag.bisect < 0) {
        // Its value may name a tick window ("150-250"): on unless empty or beginning with "0".
        const char* v = kv::switch_text(kv::Switch::RbCdBisect);
        g_cd_diag.bisect = v && v[0] && v[0] != '0' ? 1 : 0;
    }
    if (g_cd_diag.bisect == 1) {
        std::fprintf(stderr,
                     "kelvaroth: rb cd-bisect ReadN-arm cyc=%llu csv=%u rd0=%d mode=%02x div=%d cmd=%02x lba=%d "
                     "seek=%02d:%02d:%02d irq_f=%02x present_d=%d\n",
                     (unsigned long long)now(), interrupts_get_cycles_since_vblank(), d, c.mode_reg, c.disc_speed_divisor, cmd,
                     msf_lba(c.seek_min, c.seek_sec, c.seek_sect), c.seek_min, c.seek_sec, c.seek_sect, c.irq_flag,
                     c.irq_present_due > now() ? int(c.irq_present_due - now()) : 0);
    }
}

void read_step(uint32_t elapsed) {
    CdromMachine& c = g_cd;
    if (warm_route_running() && guest_has_not_taken()) {
        ++g_cd_policy.consumer_waits;
        g_cd_policy.consumer_wait_cycles += elapsed;
        return;
    }
    const int32_t normal = (c.mode_reg & kModeDouble) ? kPeriodDouble : kPeriodSingle;
    // An accelerated plain read waits for a slow guest, but for about one normal sector period at
    // the longest. accel_block_accum sums the wait and restarts with the next sector; once it
    // reaches `normal`, the countdown resumes whether or not the guest has caught up.
    if (!c.xa_stream_active && !(c.mode_reg & 0x68) && c.disc_speed_divisor != 1 && guest_has_not_taken() &&
        c.accel_block_accum < normal) {
        c.accel_block_accum += int32_t(elapsed);
        ++g_cd_diag.accel_consumer_waits;
        g_cd_diag.accel_consumer_wait_cycles += elapsed;
        return;
    }
    c.read_delay -= int32_t(elapsed);
    if (c.read_delay > 0) return;

    const int32_t lba = msf_lba(c.read_min, c.read_sec, c.read_sect);
    timing_open(lba);
    const uint64_t rec = g_cd_diag.timing_open_seq;
    // The disc does not wait for an acknowledge: the sector is fetched and ring_read jumps to it.
    // During a DMA no INT1 follows. Otherwise one is pended, and a pended INT1 not yet delivered
    // is replaced and counted as lost.
    if (c.irq_flag != 0) {
        const bool dma = dma_cdrom_transfer_active() != 0;
        const bool stored = read_sector_at(c.read_min, c.read_sec, c.read_sect);
        advance_read_position();
        if (stored) {
            c.ring_read = c.ring_write;
            if (dma) {
                timing_mark(rec, 0x01 | 0x02);
            } else {
                if (c.pending_dataready) {
                    ++g_cd_diag.int1_lost;
                    trace('P', 0, c.last_sector_lba);
                    timing_mark(g_cd_diag.timing_pending_seq, 0x08);
                }
                c.pending_dataready = 1;
                // The status is saved as it was when the sector arrived and is what
                // deliver_pended_int1 sends later.
                c.pending_dataready_stat = c.stat_reg;
                c.pending_dataready_slot = c.ring_write;
                ++g_cd_diag.int1_pended;
                g_cd_diag.timing_pending_seq = rec;
                timing_mark(rec, 0x01 | 0x04);
            }
        }
    } else {
        if (slot_unread(current_slot())) trace('O', 0, current_slot().pos);
        const bool stored = read_sector_at(c.read_min, c.read_sec, c.read_sect);
        advance_read_position();
        bool armed = false;
        // The end of an XA file takes the place of this sector's data-ready: INT4 goes out and
        // ring_read stays where it was.
        if (c.xa_data_end_pending) {
            c.xa_data_end_pending = 0;
            set_response(&c.stat_reg, 1);
            set_irq(4);
            armed = true;
        } else if (stored) {
            set_response(&c.stat_reg, 1);
            c.ring_read = c.ring_write;
            set_irq(1);
            ++g_cd_diag.dataready_fires;
            armed = true;
        }
        if (armed) {
            timing_mark(rec, 0x01 | 0x10, now());
            g_cd_diag.timing_irq_seq = rec;
        }
    }
    if (!c.reading) return;  // an XA end of file with auto-pause ended the stream
    int32_t period = paced(normal);
    if (plain_data_mode() && period < 501) period = 500;
    c.accel_block_accum = 0;
    // Overshoot carries into the next period: 200 cycles late with a period of 1000 leaves 800. If
    // the lateness reaches a whole period, the count restarts at the full period, so one call
    // fetches one sector at most.
    c.read_delay += period;
    if (c.read_delay <= 0) c.read_delay = period;
    g_cd_diag.timing_next_due = now() + uint64_t(c.read_delay);
}

void deliver_pended_int1() {
    CdromMachine& c = g_cd;
    if (!c.pending_present_due || now() < c.pending_present_due) return;
    c.pending_present_due = 0;
    // The deadline is already cleared, so if another interrupt has taken the line, the pended INT1
    // stays and the next acknowledge gives it a new deadline.
    if (!c.pending_dataready || c.irq_flag != 0) return;
    const uint8_t stat = c.pending_dataready_stat;
    const int32_t slot = c.pending_dataready_slot;
    c.pending_dataready = 0;
    c.pending_dataready_stat = 0;
    set_response(&stat, 1);
    c.ring_read = slot & 7;
    set_irq(1);
    timing_mark(g_cd_diag.timing_pending_seq, 0x10, now());
    g_cd_diag.timing_irq_seq = g_cd_diag.timing_pending_seq;
    ++g_cd_diag.dataready_fires;
    present_cdrom_irq();
}

uint8_t data_byte_read() {
    CdromMachine& c = g_cd;
    if (!(c.request_reg & 0x80)) return 0;
    Slot& s = current_slot();
    if (!slot_unread(s)) {
        note_starvation();
        return 0;
    }
    return s.data[s.pos++];
}

void request_write(uint8_t value) {
    g_cd.request_reg = value;
    // Dropping the request bit rewinds the slot, so setting it again reads the same sector from
    // its first byte.
    if (!(value & 0x80)) current_slot().pos = 0;
}

}  // namespace kv::cdrom

using namespace kv::cdrom;

extern "C" {

int cdrom_dma_ready(void) {
    if (!(g_cd.request_reg & 0x80)) return 0;
    const Slot& s = current_slot();
    // A word needs four bytes left; a slot of 2048 bytes is ready for 512 words and then reports
    // empty.
    if (s.length > 0 && s.pos + 4 <= s.length) return 1;
    note_starvation();
    return 0;
}

uint32_t cdrom_dma_read(void) {
    if (!(g_cd.request_reg & 0x80)) return 0;
    Slot& s = current_slot();
    if (s.length <= 0 || s.pos + 4 > s.length) return 0;
    const uint8_t* p = s.data + s.pos;
    // Assembled byte by byte, so the word is little-endian on a host of either byte order.
    const uint32_t w = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    s.pos += 4;
    if (g_cd_diag.dma_trace < 0) g_cd_diag.dma_trace = kv::switch_on(kv::Switch::CdDmaTrace) ? 1 : 0;
    if (g_cd_diag.dma_trace == 1) trace('D', 0, int32_t(w), 4);
    return w;
}

uint32_t cdrom_dma_sector_word_count(void) {
    const Slot& s = current_slot();
    int32_t len = s.length;
    // With an empty slot the length follows the current mode, so a DMA sized before the first
    // sector still gets a count. Rounding up gives 512 words for 2048 bytes and 515 for 2060.
    if (len <= 0) len = (g_cd.mode_reg & kModeWhole) ? kSectorBytes : 2048;
    return uint32_t(len + 3) / 4;
}

}  // extern "C"
