// State shared by the controller, the data path, the audio, the section and the diagnostics
// of the CD-ROM drive. Not for other subsystems: they use cdrom.h.
#pragma once

#include <cstdint>

#include "runtime/cdrom/cdrom.h"

struct IsoHandle;

namespace kv::cdrom {

// Status bits.
constexpr uint8_t kStatError = 0x01, kStatMotor = 0x02, kStatSeekError = 0x04, kStatIdError = 0x08,
                  kStatShellOpen = 0x10, kStatReading = 0x20, kStatSeeking = 0x40, kStatPlaying = 0x80;
// Setmode bits.
constexpr uint8_t kModeDouble = 0x80, kModeXa = 0x40, kModeWhole = 0x20, kModeFilter = 0x08,
                  kModeReport = 0x04, kModeAutoPause = 0x02;

constexpr int32_t kSectorBytes = 2340;
constexpr int32_t kRawBytes = 2352;
constexpr int32_t kPeriodSingle = 0x6E400;
constexpr int32_t kPeriodDouble = 0x37200;
constexpr int32_t kFirstSingle = 0xDC800;
constexpr int32_t kFirstDouble = 0x6E400;
constexpr uint32_t kFrameCycles = 564480;
constexpr uint32_t kPresentDelay = 5000;
constexpr uint64_t kLidCloseCycles = 67737600;

struct Slot {
    uint8_t data[kSectorBytes];
    int32_t length;
    int32_t pos;
};

// Everything the guest can observe; reset by cdrom_init.
struct CdromMachine {
    // Registers and FIFOs.
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t param_fifo[16];
    int32_t param_count;
    uint8_t response_fifo[16];
    int32_t response_read, response_count;
    uint64_t irq_present_due;
    int32_t intc_request_latched;
    uint32_t irq_generation, intc_latched_generation;
    struct {
        uint8_t cmd;
        int32_t active;
        int32_t extra;
        uint64_t due;
    } pending;
    struct {
        uint8_t cmd;
        uint8_t params[16];
        int32_t count;
        int32_t queued;
    } queued;
    // Seek target.
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t setloc_lba;
    uint8_t setloc_pending;
    int32_t setloc_seek_far;
    // Read stream.
    int32_t read_min, read_sec, read_sect;
    int32_t reading;
    uint8_t read_cmd;
    int32_t read_delay;
    int32_t accel_block_accum;
    // Sector ring and the last sector.
    Slot ring[8];
    int32_t ring_write, ring_read;
    uint8_t last_sector[kSectorBytes];
    int32_t last_sector_lba, last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw, last_sector_raw_mode;
    uint8_t last_xa_file, last_xa_channel, last_xa_submode, last_xa_coding;
    // Pended data-ready interrupt.
    uint8_t pending_dataready, pending_dataready_stat;
    int32_t pending_dataready_slot;
    uint64_t pending_present_due;
    // Filter, mute, volume.
    uint8_t filter_file, filter_channel, cd_muted;
    uint8_t pending_vol[4], decode_vol[4];
    // XA.
    int32_t xa_stream_active;
    uint8_t xa_stream_file, xa_stream_channel, xa_stream_coding;
    int32_t xa_hist_l[2], xa_hist_r[2];
    int32_t xa_data_end_pending;
    // CD-DA.
    int32_t cdda_playing, cdda_track, cdda_lba, cdda_delay, cdda_data_end_pending;
    uint64_t cdda_sectors_played;
    // Speed.
    int32_t disc_speed_divisor, game_divisor, instant_max_per_frame;
    // Lid.
    uint64_t lid_close_due;
    uint8_t lid_open, lid_shell_report, lid_irq_pending;
};

struct WarmRoute {
    int32_t arm_lba;
    int32_t lbas[64];
    int32_t count;
    int32_t rate;
};

// Warm routes and the post-load boost: host policy, not in the section.
struct CdromPolicy {
    WarmRoute routes[16];
    int32_t routes_count;
    int32_t configured, enabled, armed, armed_lba, active, active_index, next, last_lba;
    uint64_t matches, mismatches, sectors, consumer_waits, consumer_wait_cycles;
    int32_t boost_vblanks;
};

// Counters, rings and probes: nothing the guest can see depends on them.
struct CdromDiag {
    uint64_t dataready_fires, int1_pended, int1_lost, ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint64_t trace_seq, command_seq, sector_seq;
    uint64_t timing_total, timing_reset_seq, timing_reset_cycle, timing_stream_starts;
    uint64_t probe_count[5], probe_cycles[5];  // read start, pause, seek, motor, stop
    uint64_t timing_pending_seq, timing_irq_seq, timing_open_seq;
    uint64_t timing_next_due;
    uint32_t burst_count;
    int dma_trace;  // PSX_CD_DMA_TRACE: -1 not read yet
    int bisect;     // PSX_RB_CD_BISECT: -1 not read yet
};

enum Probe { kProbeRead = 0, kProbePause = 1, kProbeSeek = 2, kProbeMotor = 3, kProbeStop = 4 };

extern CdromMachine g_cd;
extern CdromPolicy g_cd_policy;
extern CdromDiag g_cd_diag;
extern IsoHandle* g_iso;

uint64_t now();
inline uint8_t bcd(int v) { return uint8_t((v / 10) * 16 + v % 10); }
inline int from_bcd(uint8_t b) { return b - (b >> 4) * 6; }
inline int32_t msf_lba(int32_t m, int32_t s, int32_t f) { return m * 4500 + s * 75 + f - 150; }
inline bool slot_unread(const Slot& s) { return s.length > 0 && s.pos < s.length; }
inline Slot& current_slot() { return g_cd.ring[g_cd.ring_read & 7]; }

// Controller.
bool disc_ready();
void set_irq(uint8_t n);
void present_cdrom_irq();
void set_response(const uint8_t* bytes, int n);
int32_t speed_rule(int32_t base);
void stop_all();

// Data path.
void ring_reset();
void start_read_stream(uint8_t cmd);
void end_read_stream();
void read_step(uint32_t elapsed);
void deliver_pended_int1();
uint8_t data_byte_read();
void request_write(uint8_t value);
bool warm_route_running();
bool guest_has_not_taken();
void note_starvation();

// Audio.
void xa_reset();
bool xa_play_sector(const uint8_t* raw, int32_t lba);
void cdda_start(int32_t track, int32_t lba);
void cdda_stop();
void cdda_step(uint32_t elapsed);
void deliver_cdda_data_end();
void deliver_xa_data_end();

// Warm routes.
void warm_route_reset_matching();
void warm_route_on_setloc(int32_t target);
int32_t warm_route_period();  // the warm period, or 0 when no route runs

// Diagnostics.
void diag_reset();
void trace(uint8_t kind, int32_t arg, int32_t value, uint8_t extra = 0);
void record_command(uint8_t kind, uint8_t cmd, const uint8_t* params, int32_t count);
// The netplay command log line ("ISSUE", "QUEUE", "DONE"), written while the session asks for it.
void cd_bisect_cmd_log(const char* event, uint8_t cmd, const uint8_t* params, uint32_t count);
void record_sector(int32_t lba, int32_t length, bool have_raw, uint8_t raw_mode, const uint8_t* sub, bool stored,
                   bool played_xa, bool withheld_xa, const uint8_t* preview);
void timing_open(int32_t lba);
void timing_mark(uint64_t seq, uint8_t flags, uint64_t cycle = 0);
void timing_present();
void probe(Probe p, int32_t cycles);
void burst_note_sector();

}  // namespace kv::cdrom
