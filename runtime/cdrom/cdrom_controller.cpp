// The CD-ROM controller: four byte registers, the command engine with first and second
// responses, interrupts INT1 to INT5 with their acknowledge, the lid and the speed divisor.
// Everything happens at guest-cycle deadlines reached through cdrom_advance.
#include <cstring>
#include <string>

#include "runtime/core/debug_tap.h"
#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"
#include "runtime/cdrom/cdrom_internal.h"
#include "runtime/disc/disc_handle.h"
#include "runtime/core/device_ports.h"

namespace kv::cdrom {

// Both files work on this one state. cdrom_init clears it with memset, so it has to stay free of
// members that own memory.
CdromMachine g_cd;
IsoHandle* g_iso = nullptr;

namespace {

std::string s_mount_error;

constexpr uint16_t kEvCommand = 9, kEvIrq = 10, kEvIntc = 3;
constexpr uint8_t kCodeCommand = 17, kCodeIrq = 19, kCodeIntc = 2;

// Cycles left until t, 0 once t is reached. The cap at 0x7FFFFFFF keeps a far deadline from
// wrapping or matching 0xFFFFFFFF, which cycles_to_event uses for no event.
uint32_t distance(uint64_t t) {
    const uint64_t n = now();
    if (t <= n) return 0;
    const uint64_t d = t - n;
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : uint32_t(d);
}

// There is one slot for a second response, so scheduling overwrites what it held. A negative delay
// counts as 0.
void schedule_second(uint8_t cmd, int32_t delay) {
    g_cd.pending.cmd = cmd;
    g_cd.pending.active = 1;
    g_cd.pending.extra = 1;
    g_cd.pending.due = now() + uint64_t(delay < 0 ? 0 : delay);
}

void respond_stat() { set_response(&g_cd.stat_reg, 1); }

// The error bits in `first` go into the response alone; stat_reg is not changed, so the next
// command's status does not inherit them from here. `second` is sent when n is 2.
void respond_error(uint8_t first, int n = 1, uint8_t second = 0) {
    const uint8_t b[2] = {first, second};
    set_response(b, n);
    set_irq(5);
}

int32_t motor_delay() { return g_cd.xa_stream_active ? 30000 : speed_rule(30000); }

// The delay grows with the position. LBA 4500 gives 42596 + 1124584 = 1167180 cycles in double
// speed and 2334360 in single speed. The product is taken in 64 bits because it would overflow
// int32_t above LBA 50415.
int32_t pause_formula(int32_t lba) {
    if (lba < 0) lba = 0;
    int64_t d = int64_t(lba) * 42596 / 4500 + 1124584;
    if (!(g_cd.mode_reg & kModeDouble)) d *= 2;
    return int32_t(d);
}

int32_t next_read_lba() { return msf_lba(g_cd.read_min, g_cd.read_sec, g_cd.read_sect); }

// Writes minute, second and frame in BCD without the 150-sector offset of absolute disc time;
// callers that want it add it first. LBA 16, passed as 166, gives 00 02 16.
void msf_of(int32_t lba, uint8_t out[3]) {
    if (lba < 0) lba = 0;
    out[0] = bcd(lba / 4500);
    out[1] = bcd((lba % 4500) / 75);
    out[2] = bcd(lba % 75);
}

void cmd_setloc() {
    CdromMachine& c = g_cd;
    if (c.param_count >= 3) {
        c.seek_min = uint8_t(from_bcd(c.param_fifo[0]));
        c.seek_sec = uint8_t(from_bcd(c.param_fifo[1]));
        c.seek_sect = uint8_t(from_bcd(c.param_fifo[2]));
        const int32_t target = msf_lba(c.seek_min, c.seek_sec, c.seek_sect);
        // Distance is measured from the last sector read, or from the previous Setloc while there
        // has been none. From 17 sectors in either direction it counts as far: after sector 1000,
        // target 1016 is near and 1017 is far. cmd_seek picks its delay by this flag.
        const int32_t ref = c.last_sector_lba >= 0 ? c.last_sector_lba : c.setloc_lba;
        const int64_t dist = int64_t(target) - ref;
        c.setloc_seek_far = (dist >= 17 || dist <= -17) ? 1 : 0;
        c.setloc_lba = target;
        c.setloc_pending = 1;
        if (g_cd_policy.configured && g_cd_policy.enabled) warm_route_on_setloc(target);
    }
    respond_stat();
    set_irq(3);
}

void cmd_play() {
    CdromMachine& c = g_cd;
    if (!disc_ready()) return respond_error(c.stat_reg | kStatError);
    const int explicit_track = c.param_count >= 1 ? from_bcd(c.param_fifo[0]) : 0;
    int track = explicit_track;
    int32_t lba;
    const int count = iso_track_count(g_iso);
    if (track > 0) {
        lba = int32_t(iso_track_start_lba(g_iso, track));
    } else {
        lba = c.setloc_lba >= 0 ? c.setloc_lba : msf_lba(c.seek_min, c.seek_sec, c.seek_sect);
        if (lba < 0) lba = 0;
        track = 0;
        // Finds the last track whose pregap begins at or before the position. The early break
        // relies on tracks in ascending disc order. Before track 1 the result stays 0, which
        // counts as not audio.
        for (int t = 1; t <= count; ++t) {
            if (int64_t(iso_track_pregap_lba(g_iso, t)) <= lba) track = t;
            else break;
        }
    }
    const bool audio = track >= 1 && track <= count && iso_track_is_audio(g_iso, track);
    if (audio) {
        end_read_stream();
        g_spu_port.cd_audio_reset();
        cdda_start(track, lba);
    } else if (explicit_track > 0) {
        return respond_error(c.stat_reg | kStatError, 2, 0x10);
    } else {
        end_read_stream();
    }
    c.stat_reg = uint8_t((c.stat_reg & 0x1D) | 0x82);
    respond_stat();
    set_irq(3);
}

void cmd_read(uint8_t cmd) {
    CdromMachine& c = g_cd;
    if (!disc_ready()) return respond_error(c.stat_reg | kStatError);
    // A running stream goes on when no Setloc is waiting or its target is the sector due next,
    // which spares the ring reset and the first-sector delay. With sector 1200 next, Setloc 1200
    // carries on and Setloc 1300 restarts. A restart precedes respond_stat, so the reply already
    // shows the reading bit.
    if (!c.reading || (c.setloc_pending && next_read_lba() != c.setloc_lba)) start_read_stream(cmd);
    else c.setloc_pending = 0;
    respond_stat();
    set_irq(3);
}

void cmd_seek(uint8_t cmd) {
    CdromMachine& c = g_cd;
    if (!disc_ready()) return respond_error(c.stat_reg | kStatError | kStatSeekError);
    stop_all();
    c.read_min = c.seek_min;
    c.read_sec = c.seek_sec;
    c.read_sect = c.seek_sect;
    c.stat_reg = uint8_t((c.stat_reg & 0x3F) | kStatSeeking);
    respond_stat();
    set_irq(3);
    // A far seek takes 1806336 cycles and a near one 2048. Divisor 4 makes them 451584 and 512; at
    // 8 the near one falls to 256 and is lifted to the 500 floor.
    int32_t d = c.setloc_seek_far ? 0x1B9000 : 2048;
    if (!c.xa_stream_active) d = speed_rule(d);
    probe(kProbeSeek, d);
    schedule_second(cmd, d);
}

void cmd_getlocp() {
    CdromMachine& c = g_cd;
    int32_t pos, start = 0;
    uint8_t track = 1;
    if (c.cdda_playing) {
        pos = c.cdda_lba;
        track = uint8_t(c.cdda_track);
        start = g_iso ? int32_t(iso_track_start_lba(g_iso, c.cdda_track)) : 0;
    } else if (c.reading) {
        pos = next_read_lba();
    } else {
        pos = c.last_sector_lba >= 0 ? c.last_sector_lba : msf_lba(c.seek_min, c.seek_sec, c.seek_sect);
    }
    // With a track start of 10000 and a position of 10075, relative time is 00 01 00 and absolute
    // time, from 10225, is 02 16 25. Before the track start the difference is negative and is
    // reported as 0.
    int32_t rel = pos - start;
    if (rel < 0) rel = 0;
    uint8_t b[8] = {bcd(track), 0x01};
    msf_of(rel, b + 2);
    msf_of(pos + 150, b + 5);
    set_response(b, 8);
    set_irq(3);
}

void cmd_getlocl() {
    CdromMachine& c = g_cd;
    const int32_t lba = c.last_sector_lba >= 0 ? c.last_sector_lba : next_read_lba();
    uint8_t b[8];
    msf_of(lba + 150, b);
    b[3] = c.last_sector_have_raw ? c.last_sector_raw_mode : 2;
    b[4] = c.last_xa_file;
    b[5] = c.last_xa_channel;
    b[6] = c.last_xa_submode;
    b[7] = c.last_xa_coding;
    set_response(b, 8);
    set_irq(3);
}

void cmd_gettd() {
    CdromMachine& c = g_cd;
    if (!disc_ready()) return respond_error(c.stat_reg | kStatError, 2, 0x80);
    const uint8_t p = c.param_count >= 1 ? c.param_fifo[0] : 0;
    int64_t lba;
    // Track 0 and 0xAA both give the end of the disc. The reply carries minutes and seconds
    // without frames: LBA 10000 becomes 10150 and is sent as 02 15.
    if (p == 0 || p == 0xAA) lba = iso_sector_count(g_iso);
    else lba = iso_track_start_lba(g_iso, from_bcd(p));
    lba += 150;
    if (lba < 0) lba = 0;
    const uint8_t b[3] = {c.stat_reg, bcd(int(lba / 4500)), bcd(int((lba % 4500) / 75))};
    set_response(b, 3);
    set_irq(3);
}

// Takes one command to its first response. Callers make sure irq_flag is clear, because set_irq
// would overwrite an unacknowledged interrupt; command_write queues the command otherwise.
void exec_command(uint8_t cmd) {
    CdromMachine& c = g_cd;
    trace('C', 0, cmd);
    event_ring_record_aux(kEvCommand, kCodeCommand, cmd);
    // A new command cancels a completion still outstanding: a Setloc sent before the Pause delay
    // ends means the Pause gets no INT2.
    if (c.pending.active) {
        c.pending.active = 0;
        c.pending.due = 0;
        trace('X', 0, c.pending.cmd);
        cd_bisect_cmd_log("DONE", c.pending.cmd, nullptr, 0);
    }
    c.response_read = 0;
    c.response_count = 0;
    switch (cmd) {
        case 0x01: {  // Getstat
            c.stat_reg = uint8_t(c.stat_reg | (disc_ready() ? kStatMotor : kStatShellOpen));
            respond_stat();
            set_irq(3);
            // lid_step leaves the shell bit on when the lid closes. The response has already
            // copied it, so this Getstat still reports it and the next one, with a disc present,
            // does not.
            if (!c.lid_open && c.lid_shell_report) {
                c.lid_shell_report = 0;
                c.stat_reg &= uint8_t(~kStatShellOpen);
            }
            break;
        }
        case 0x02: cmd_setloc(); break;
        case 0x03: cmd_play(); break;
        case 0x06: case 0x1B: cmd_read(cmd); break;
        case 0x07:  // MotorOn
            if (c.stat_reg & kStatMotor) {
                respond_error(c.stat_reg | kStatError, 2, 0x20);
            } else {
                respond_stat();
                set_irq(3);
                const int32_t d = motor_delay();
                probe(kProbeMotor, d);
                schedule_second(cmd, d);
            }
            break;
        case 0x08: {  // Stop
            stop_all();
            c.stat_reg &= 0x1F;
            respond_stat();
            set_irq(3);
            const int32_t d = motor_delay();
            probe(kProbeStop, d);
            schedule_second(cmd, d);
            break;
        }
        case 0x09: {  // Pause
            int32_t d;
            // The delay is computed before stop_all because stop_all clears `reading`. A stream
            // uses the sector due next, a leftover read or play status the last sector read, and
            // an idle drive 5000 cycles.
            if (c.reading) d = pause_formula(next_read_lba());
            else if (c.stat_reg & (kStatReading | kStatPlaying)) d = pause_formula(c.last_sector_lba);
            else d = 5000;
            stop_all();
            c.stat_reg &= 0x5F;
            respond_stat();
            set_irq(3);
            probe(kProbePause, d);
            schedule_second(cmd, d);
            break;
        }
        case 0x0A:  // Init
            stop_all();
            c.stat_reg = disc_ready() ? kStatMotor : kStatShellOpen;
            respond_stat();
            set_irq(3);
            schedule_second(cmd, 0x20000);
            break;
        case 0x0B: c.cd_muted = 1; respond_stat(); set_irq(3); break;
        case 0x0C: c.cd_muted = 0; respond_stat(); set_irq(3); break;
        case 0x0D:  // Setfilter
            if (c.param_count >= 2) {
                c.filter_file = c.param_fifo[0];
                c.filter_channel = c.param_fifo[1];
                xa_reset();
                c.xa_stream_active = 0;
            }
            respond_stat();
            set_irq(3);
            break;
        case 0x0E:  // Setmode
            if (c.param_count >= 1) {
                c.mode_reg = c.param_fifo[0];
                if (!(c.mode_reg & kModeXa)) {
                    xa_reset();
                    c.xa_stream_active = 0;
                    g_spu_port.cd_audio_reset();
                }
            }
            respond_stat();
            set_irq(3);
            break;
        case 0x0F: {
            const uint8_t b[5] = {c.stat_reg, c.mode_reg, 0x00, c.filter_file, c.filter_channel};
            set_response(b, 5);
            set_irq(3);
            break;
        }
        case 0x10: cmd_getlocl(); break;
        case 0x11: cmd_getlocp(); break;
        case 0x13: {
            int n = g_iso ? iso_track_count(g_iso) : 1;
            if (n < 1) n = 1;
            const uint8_t b[3] = {c.stat_reg, 0x01, bcd(n)};
            set_response(b, 3);
            set_irq(3);
            break;
        }
        case 0x14: cmd_gettd(); break;
        case 0x15: case 0x16: cmd_seek(cmd); break;
        case 0x19:  // Test
            if (c.param_count >= 1 && c.param_fifo[0] == 0x20) {
                static const uint8_t kVersion[4] = {0x94, 0x09, 0x19, 0xC0};
                set_response(kVersion, 4);
            } else {
                respond_stat();
            }
            set_irq(3);
            break;
        case 0x1A: respond_stat(); set_irq(3); schedule_second(cmd, 33868); break;
        case 0x1E: respond_stat(); set_irq(3); schedule_second(cmd, 30000000); break;
        default: respond_error(c.stat_reg | kStatError); break;
    }
    const int32_t count = c.param_count;
    c.param_count = 0;
    present_cdrom_irq();
    record_command('C', cmd, c.param_fifo, count);
    cd_bisect_cmd_log("ISSUE", cmd, c.param_fifo, uint32_t(count));
}

// Builds and sets the second response of a command whose delay has passed.
void second_response(uint8_t cmd) {
    CdromMachine& c = g_cd;
    c.response_read = 0;
    c.response_count = 0;
    switch (cmd) {
        case 0x07: c.stat_reg |= kStatMotor; respond_stat(); set_irq(2); break;
        case 0x08: c.stat_reg &= 0x1D; respond_stat(); set_irq(2); break;
        case 0x09: c.stat_reg &= 0xDF; respond_stat(); set_irq(2); break;
        case 0x15: case 0x16: {
            c.stat_reg &= uint8_t(~kStatSeeking);
            // The byte sent is a local value; stat_reg itself loses just the seeking bit. Clearing
            // setloc_seek_far makes a repeated seek without a new Setloc a near one.
            const uint8_t b = uint8_t((c.stat_reg & 0x9F) | kStatReading);
            set_response(&b, 1);
            set_irq(2);
            c.setloc_seek_far = 0;
            c.setloc_pending = 0;
            break;
        }
        case 0x1A:
            if (!disc_ready()) {
                respond_error(uint8_t(c.stat_reg | kStatIdError), 2, 0x80);
            } else {
                const uint8_t b[8] = {c.stat_reg, 0x00, 0x20, 0x00, 'K', 'V', 'R', 'T'};
                set_response(b, 8);
                set_irq(2);
            }
            break;
        default: respond_stat(); set_irq(2); break;
    }
}

void process_pending() {
    CdromMachine& c = g_cd;
    // The second response needs both its deadline and a clear interrupt flag. When the guest
    // acknowledges the first response late, the second is held past its due time and goes out from
    // acknowledge.
    if (!c.pending.active || now() < c.pending.due || c.irq_flag != 0) return;
    const uint8_t cmd = c.pending.cmd;
    c.pending.active = 0;
    c.pending.due = 0;
    second_response(cmd);
    present_cdrom_irq();
    cd_bisect_cmd_log("DONE", cmd, nullptr, 0);
}

void run_queued() {
    CdromMachine& c = g_cd;
    if (!c.queued.queued || c.irq_flag != 0) return;
    std::memcpy(c.param_fifo, c.queued.params, 16);
    c.param_count = c.queued.count;
    const uint8_t cmd = c.queued.cmd;
    std::memset(&c.queued, 0, sizeof c.queued);
    exec_command(cmd);
}

void present_lid_open_irq_if_ready() {
    CdromMachine& c = g_cd;
    if (!c.lid_irq_pending || c.irq_flag != 0) return;
    c.stat_reg = 0x11;
    const uint8_t b[2] = {0x11, 0x08};
    set_response(b, 2);
    set_irq(5);
    present_cdrom_irq();
    c.lid_irq_pending = 0;
}

void lid_step() {
    CdromMachine& c = g_cd;
    present_lid_open_irq_if_ready();
    // The lid closes after its INT5 has been set and the deadline has passed, so the guest sees
    // the open event even if it was slow to acknowledge an earlier interrupt.
    if (!c.lid_irq_pending && c.lid_open && now() >= c.lid_close_due) {
        c.lid_close_due = 0;
        c.lid_open = 0;
        c.stat_reg = uint8_t((c.stat_reg & 0x0E) | kStatShellOpen | (g_iso ? kStatMotor : 0));
        trace('w', 0, c.stat_reg);
    }
}

void acknowledge(uint8_t v) {
    CdromMachine& c = g_cd;
    const uint8_t old = c.irq_flag;
    // A 1 written clears that flag bit, while bits 5 to 7 keep their value: flag 3 becomes 0 when
    // 0x1F is written and 2 when 0x01 is written.
    c.irq_flag = uint8_t(old & (uint8_t(~v) | 0xE0));
    // Once the low five bits are empty, a waiting lid INT5 takes the line first, then a due second
    // response, then the queued command. Whichever goes sets irq_flag again, so those behind it
    // wait for a further acknowledge.
    if ((old & 0x1F) && !(c.irq_flag & 0x1F)) {
        c.intc_request_latched = 0;
        present_lid_open_irq_if_ready();
    }
    if (v & 0x40) c.param_count = 0;
    // A pended data-ready is tried 500 cycles after the acknowledge. A deadline already running is
    // kept, so repeated acknowledges do not push it back.
    if (c.pending_dataready && c.pending_present_due == 0) c.pending_present_due = now() + 500;
    process_pending();
    if (c.queued.queued && c.irq_flag == 0) run_queued();
}

// While an interrupt is unacknowledged the command is parked with its parameters in a single slot,
// and a later one replaces it. Zeroing param_count gives the parameters written next to the next
// command.
void command_write(uint8_t cmd) {
    CdromMachine& c = g_cd;
    if (c.irq_flag == 0) {
        exec_command(cmd);
        return;
    }
    c.queued.cmd = cmd;
    const int32_t n = c.param_count < 16 ? c.param_count : 16;
    std::memset(c.queued.params, 0, 16);
    std::memcpy(c.queued.params, c.param_fifo, size_t(n));
    c.queued.count = n;
    c.queued.queued = 1;
    c.param_count = 0;
    trace('Q', 0, cmd);
    record_command('Q', cmd, c.queued.params, n);
    cd_bisect_cmd_log("QUEUE", cmd, c.queued.params, uint32_t(n));
}

}  // namespace

uint64_t now() { return psx_cycle_count; }

bool disc_ready() { return g_iso != nullptr && !g_cd.lid_open; }

void set_response(const uint8_t* bytes, int n) {
    if (n > 16) n = 16;
    std::memcpy(g_cd.response_fifo, bytes, size_t(n));
    g_cd.response_read = 0;
    g_cd.response_count = n;
}

// Replaces the interrupt number and starts its presentation delay; present_cdrom_irq tells the
// interrupt controller later. Clearing the latch lets the new number be raised although the
// previous one already was.
void set_irq(uint8_t n) {
    CdromMachine& c = g_cd;
    c.irq_flag = n;
    ++c.irq_generation;
    c.intc_request_latched = 0;
    c.irq_present_due = now() + kPresentDelay;
    trace('I', 0, n);
    event_ring_record_aux(kEvIrq, kCodeIrq, n);
    if (!(n & c.irq_enable & 7)) trace('f', 0, n);
}

// Raises an interrupt once per set_irq, when its delay has passed and its number shares a low bit
// with the enable mask. With mask 2, INT3 (binary 011) passes and INT5 (101) does not. A masked
// one stays unlatched, so enabling it later raises it at the next call.
void present_cdrom_irq() {
    CdromMachine& c = g_cd;
    if (c.irq_present_due && now() < c.irq_present_due) return;
    if (!(c.irq_flag & c.irq_enable & 7) || c.intc_request_latched) return;
    psx_irq_raise(PSX_IRQ_CDROM, c.irq_flag);
    c.intc_request_latched = 1;
    c.intc_latched_generation = c.irq_generation;
    trace('F', 0, c.irq_flag);
    event_ring_record(kEvIntc, kCodeIntc);
    if (c.irq_flag == 1) timing_present();
}

// Scales a delay with a floor of 500 cycles: 30000 at divisor 4 gives 7500, and at 100 gives 300,
// raised to 500. Divisor 0 ignores the base and divides one frame's cycles by the instant rate.
int32_t speed_rule(int32_t base) {
    const int32_t div = g_cd.disc_speed_divisor;
    int32_t r;
    if (div != 0) r = base / div;
    else r = int32_t(kFrameCycles / uint32_t(g_cd.instant_max_per_frame > 0 ? g_cd.instant_max_per_frame : 1));
    return r < 501 ? 500 : r;
}

void stop_all() {
    end_read_stream();
    cdda_stop();
    xa_reset();
    g_cd.xa_stream_active = 0;
    g_spu_port.cd_audio_reset();
}

}  // namespace kv::cdrom

using namespace kv::cdrom;

extern "C" {

// The memset and the defaults below put both divisors back to 1 and the instant rate to 32, so
// speed settings have to be applied after this call. In the LBA fields -1 means none yet.
void cdrom_init(const char* path) {
    CdromMachine& c = g_cd;
    std::memset(&c, 0, sizeof c);
    c.irq_enable = 0x1F;
    c.setloc_lba = -1;
    c.last_sector_lba = -1;
    c.last_sector_size = 2048;
    c.disc_speed_divisor = 1;
    c.game_divisor = 1;
    c.instant_max_per_frame = 32;
    // The BIOS reads at 1x; the game's start hands the drive its configured speed.
    game_start_set_listener(cdrom_notify_game_started);
    c.pending_vol[0] = c.pending_vol[3] = 0x80;
    c.decode_vol[0] = c.decode_vol[3] = 0x80;
    xa_reset();
    std::memset(&g_cd_policy, 0, sizeof g_cd_policy);
    warm_route_reset_matching();
    diag_reset();
    g_spu_port.cd_audio_reset();
    // A power-on without a path runs with no disc, whatever was mounted before.
    if (g_iso) iso_close(g_iso);
    g_iso = path ? iso_open(path) : nullptr;
    s_mount_error = path && !g_iso ? iso_open_error() : "";
    c.stat_reg = g_iso ? kStatMotor : kStatShellOpen;
    trace('N', 0, g_iso ? 1 : 0);
}

uint32_t cdrom_read(uint32_t addr) {
    CdromMachine& c = g_cd;
    uint8_t v = 0;
    switch (addr & 3) {
        case 0: {
            // Index 1 with no parameters and a response waiting reads 0x01 | 0x18 | 0x20 = 0x39. A
            // full parameter FIFO shows neither 0x08 nor 0x10. Bit 0x40 needs the guest's request
            // bit as well as unread data.
            v = c.index_reg;
            if (c.param_count == 0) v |= 0x18;
            else if (c.param_count < 16) v |= 0x10;
            if (c.response_read < c.response_count) v |= 0x20;
            if (c.request_reg & 0x80) {
                if (slot_unread(current_slot())) v |= 0x40;
                else note_starvation();
            }
            if (c.queued.queued) v |= 0x80;
            break;
        }
        case 1:
            if (c.response_read < c.response_count) v = c.response_fifo[c.response_read++];
            break;
        case 2: v = data_byte_read(); break;
        default:
            // Odd banks return the flag with the top three bits set, so INT3 reads 0xE3; even
            // banks return the enable mask.
            v = (c.index_reg & 1) ? uint8_t(c.irq_flag | 0xE0) : c.irq_enable;
            break;
    }
    trace('R', int32_t(addr), v, 1);
    return v;
}

void cdrom_write(uint32_t addr, uint32_t value) {
    CdromMachine& c = g_cd;
    const uint8_t v = uint8_t(value);
    trace('W', int32_t(addr), v, 1);
    const uint8_t bank = c.index_reg & 3;
    switch (addr & 3) {
        case 0: c.index_reg = v & 3; break;
        case 1:
            if (bank == 0) command_write(v);
            else if (bank == 3) c.pending_vol[3] = v;
            break;
        case 2:
            if (bank == 0) {
                if (c.param_count < 16) c.param_fifo[c.param_count++] = v;
            } else if (bank == 1) {
                c.irq_enable = v & 0x1F;
            } else if (bank == 2) {
                c.pending_vol[0] = v;
            } else {
                c.pending_vol[2] = v;
            }
            break;
        default:
            if (bank == 0) request_write(v);
            else if (bank == 1) acknowledge(v);
            else if (bank == 2) c.pending_vol[1] = v;
            else if (v & 0x20) std::memcpy(c.decode_vol, c.pending_vol, 4);
            break;
    }
}

// The clock must already have moved by `elapsed`: deadlines are compared with now(), while
// read_step counts its delay down by the argument.
void cdrom_advance(uint32_t elapsed) {
    CdromMachine& c = g_cd;
    // Nothing due, nothing to present: every step below would return at once. Most catch-up
    // spans find the drive so.
    if (!c.lid_irq_pending && !c.lid_open && !c.pending.active && !c.queued.queued && !c.pending_present_due &&
        !c.reading && !c.cdda_playing && !c.cdda_data_end_pending && !c.xa_data_end_pending &&
        (!(c.irq_flag & c.irq_enable & 7) || c.intc_request_latched))
        return;
    // Responses and queued commands come before the streams, so they get a free interrupt line
    // ahead of a new sector, which read_step then pends. The lid and presentation run again at the
    // end for what the steps between have set.
    lid_step();
    present_cdrom_irq();
    process_pending();
    run_queued();
    deliver_pended_int1();
    if (c.reading) read_step(elapsed);
    if (c.cdda_playing) cdda_step(elapsed);
    deliver_cdda_data_end();
    deliver_xa_data_end();
    lid_step();
    present_cdrom_irq();
}

void cdrom_tick(void) { cdrom_advance(33868); }

namespace {

// The controller's next event; `presented` counts an interrupt already raised to the
// interrupt controller as due (until the guest acknowledges it).
uint32_t cycles_to_event(bool presented) {
    const CdromMachine& c = g_cd;
    uint32_t r = 0xFFFFFFFFu;
    if ((c.irq_flag & c.irq_enable & 7) && (presented || !c.intc_request_latched))
        r = c.irq_present_due ? distance(c.irq_present_due) : 0;
    // An overdue second response counts as an event when irq_flag is clear. While blocked it is
    // left out, since the passing of time does not release it but an acknowledge does.
    if (c.pending.active) {
        if (c.pending.due > now()) {
            const uint32_t d = distance(c.pending.due);
            if (d < r) r = d;
        } else if (c.irq_flag == 0) {
            r = 0;
        }
    }
    if (c.pending_present_due) {
        const uint32_t d = distance(c.pending_present_due);
        if (d < r) r = d;
    }
    // read_step does not count down while the warm route waits for the guest, so read_delay is no
    // deadline then.
    if (c.reading && c.read_delay > 0 && !(warm_route_running() && guest_has_not_taken())) {
        if (uint32_t(c.read_delay) < r) r = uint32_t(c.read_delay);
    }
    if (c.cdda_playing && c.cdda_delay > 0 && uint32_t(c.cdda_delay) < r) r = uint32_t(c.cdda_delay);
    if (c.lid_open && !c.lid_irq_pending) {
        const uint32_t d = distance(c.lid_close_due);
        if (d < r) r = d;
    }
    return r;
}

}  // namespace

// Bit 2 of the mask is the CD-ROM line. An interrupt already raised counts as due, so the result
// can stay 0 until the guest acknowledges.
uint32_t cdrom_cycles_to_irq(uint32_t mask) { return mask & 4 ? cycles_to_event(true) : 0xFFFFFFFFu; }

uint32_t cdrom_cycles_to_service(void) { return cycles_to_event(false); }

void cdrom_set_speed(int32_t divisor) { g_cd.disc_speed_divisor = divisor; }
// Stored without effect until cdrom_notify_game_started copies it into the live divisor.
void cdrom_set_game_speed(int32_t divisor) { g_cd.game_divisor = divisor; }
void cdrom_notify_game_started(void) { g_cd.disc_speed_divisor = g_cd.game_divisor; }
void cdrom_set_instant_rate(int32_t n) { g_cd.instant_max_per_frame = n < 1 ? 1 : n > 4096 ? 4096 : n; }
int32_t cdrom_get_instant_rate(void) { return g_cd.instant_max_per_frame; }
int32_t cdrom_has_disc(void) { return disc_ready() ? 1 : 0; }
const char* cdrom_mount_error(void) { return s_mount_error.c_str(); }
int32_t cdrom_get_setloc_lba(void) { return g_cd.setloc_lba; }
int32_t cdrom_get_delivered_lba(void) { return g_cd.last_sector_lba; }
int32_t cdrom_xa_stream_active(void) { return g_cd.xa_stream_active; }
int32_t cdrom_fmv_stream_pending(void) {
    return g_cd.xa_stream_active || (g_cd.reading && (g_cd.mode_reg & 0x68)) ? 1 : 0;
}
int32_t cdrom_data_read_active(void) { return g_cd.reading && !g_cd.xa_stream_active ? 1 : 0; }

// Acts out a lid opening. The lid fields are set before the INT5 attempt, because with another
// interrupt unacknowledged it goes out later from acknowledge or lid_step.
void debug_force_cd_reinsert(void) {
    CdromMachine& c = g_cd;
    stop_all();
    c.stat_reg = 0x11;
    c.lid_close_due = now() + kLidCloseCycles;
    c.lid_open = 1;
    c.lid_shell_report = 1;
    c.lid_irq_pending = 1;
    present_lid_open_irq_if_ready();
    trace('O', 0, int32_t(kLidCloseCycles));
}

}  // extern "C"

// Steps from event to event, so an event 300 cycles away in a run of 1000 makes the first step
// 300. A raised, unacknowledged interrupt gives a distance of 0, and the minimum step of 1 keeps
// the loop moving, one cycle at a time.
extern "C" void cdrom_run_cycles(uint64_t cycles) {
    while (cycles) {
        const uint32_t h = cdrom_cycles_to_irq(0xFF);
        uint64_t step = h < cycles ? h : cycles;
        if (step == 0) step = 1;
        psx_cycle_count += step;
        cdrom_advance(uint32_t(step));
        cycles -= step;
    }
}

const CdromPort* cdrom_port(void) {
    static constexpr CdromPort kPort{
        .power_on = cdrom_init,
        .has_disc = cdrom_has_disc,
        .mount_error = cdrom_mount_error,
        .advance = cdrom_advance,
        .cycles_to_irq = cdrom_cycles_to_irq,
        .cycles_to_service = cdrom_cycles_to_service,
        .read = cdrom_read,
        .write = cdrom_write,
        .dma_read = cdrom_dma_read,
        .dma_ready = cdrom_dma_ready,
        .dma_sector_word_count = cdrom_dma_sector_word_count,
        .debug_snapshot = cdrom_debug_snapshot,
        .setloc_lba = cdrom_get_setloc_lba,
        .load_in_progress = cdrom_load_in_progress,
    };
    return &kPort;
}
