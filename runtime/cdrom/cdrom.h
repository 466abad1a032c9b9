// The CD-ROM drive as the guest, the host and the debug server see it: the controller's
// registers and commands, the sector stream with its ring and DMA channel 3, XA and CD-DA
// audio, the save-state section, the post-load boost, warm routes and the diagnostics.
// One instance in file-level state, main thread only. The core's entry points are declared
// in cdrom_services.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/cdrom/cdrom_services.h"

struct CdTraceRecord {
    uint64_t seq;
    int32_t arg;
    int32_t value;
    uint32_t func;
    uint32_t store_pc;
    uint32_t frame;
    uint32_t istat;
    uint8_t kind;
    uint8_t extra;
    uint8_t index_reg, stat_reg, irq_enable, irq_flag, param_count, response_read, response_count;
    uint8_t slot_unread;
    uint8_t request_reg, mode_reg;
    uint8_t pending_cmd, pending_active;
    uint8_t reading, read_cmd;
    int32_t slot_pos;
    int32_t slot_len;
    int32_t pending_cycles;
    int32_t read_delay;
};

struct CdCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t func;
    uint32_t store_pc;
    uint32_t istat;
    uint8_t kind;
    uint8_t cmd;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek[3];
    uint8_t read[3];
    uint8_t read_cmd;
    uint8_t reading;
    uint8_t pending_cmd, pending_active;
    uint8_t queued_cmd, queued;
};

struct CdSectorRecord {
    uint64_t seq;
    int32_t lba;
    int32_t length;
    uint32_t frame;
    uint8_t mode_reg;
    uint8_t have_raw;
    uint8_t raw_mode;
    uint8_t subheader[4];
    uint8_t stored;
    uint8_t played_xa;
    uint8_t withheld_xa;
    uint16_t preview_len;
    uint8_t preview[128];
};

struct CdTimingRecord {
    uint64_t seq;
    uint64_t scheduled;
    uint64_t actual;
    uint64_t armed;
    uint64_t presented;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;  // 0x01 delivered, 0x02 during DMA, 0x04 pended, 0x08 lost, 0x10 armed, 0x20 presented
};

struct CdReadBurst {
    uint32_t first_frame;
    uint32_t last_frame;
    uint64_t first_ms;
    uint64_t last_ms;
    uint32_t sectors;
    int32_t rate;
    int32_t divisor;
};

struct CdLastSectorInfo {
    int32_t slot_unread;
    int32_t slot_pos;
    int32_t slot_len;
    int32_t lba;
    int32_t size;
    uint32_t frame;
    uint8_t mode;
    uint8_t have_raw;
};

constexpr uint32_t CD_TRACE_SIZE = 65536;
constexpr uint32_t CD_COMMAND_HISTORY_SIZE = 8192;
constexpr uint32_t CD_SECTOR_HISTORY_SIZE = 8192;
constexpr uint32_t CD_TIMING_SIZE = 4096;
constexpr uint32_t CD_BURST_SIZE = 128;
constexpr uint32_t CDROM_SNAPSHOT_BYTES = 4935;

extern "C" {

// ---- Controller ----
void cdrom_init(const char* path);  // null: no disc
// Moves the guest clock on by the given cycles with only the drive serviced, stopping at each
// of its events; for driving the drive alone (tests, fuzzing).
void cdrom_run_cycles(uint64_t cycles);
void cdrom_tick(void);              // cdrom_advance(33868)
void cdrom_set_speed(int32_t divisor);
void cdrom_set_game_speed(int32_t divisor);
void cdrom_notify_game_started(void);
void cdrom_set_instant_rate(int32_t n);
int32_t cdrom_get_instant_rate(void);
int32_t cdrom_has_disc(void);
// Why the last cdrom_init with a path mounted nothing; "" when it mounted.
const char* cdrom_mount_error(void);
int32_t cdrom_get_delivered_lba(void);
int32_t cdrom_xa_stream_active(void);
int32_t cdrom_fmv_stream_pending(void);
int32_t cdrom_data_read_active(void);
void debug_force_cd_reinsert(void);

// ---- Save-state section, post-load boost, warm routes ----
uint32_t cdrom_snapshot_bytes(void);
void cdrom_snapshot_write(uint8_t* buffer);
// 1 after restoring; 0 with nothing changed for null data, another length or a value the
// controller can never hold.
int32_t cdrom_snapshot_read(const uint8_t* data, uint32_t length);
void cdrom_accelerate_after_savestate(void);
void cdrom_apply_savestate_delay_caps(int32_t log);
void cdrom_savestate_boost_vblank(void);
int32_t cdrom_savestate_cd_wait_active(void);
int32_t cdrom_savestate_boost_vblanks_remaining(void);
void cdrom_resync_deadlines_after_restore(void);
void cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, uint32_t count, int32_t rate);
int32_t cdrom_warm_route_set_enabled(int32_t enabled);
void cdrom_warm_route_stats_json(char* buffer, int32_t size);

// ---- Diagnostics ----
uint64_t cdrom_debug_get_trace(const CdTraceRecord** out);
uint64_t cdrom_debug_get_command_history(const CdCommandRecord** out);
uint64_t cdrom_debug_get_sector_history(const CdSectorRecord** out);
void cdrom_debug_clear_trace(void);
void cdrom_debug_clear_command_history(void);
void cdrom_debug_clear_sector_history(void);
uint32_t cdrom_debug_copy_last_sector(uint32_t position, uint32_t length, uint8_t* destination,
                                      CdLastSectorInfo* info);
uint64_t cdrom_get_dataready_fires(void);
void cdrom_timing_reset(void);
uint64_t cdrom_timing_total(void);
int32_t cdrom_timing_record(uint64_t sequence, CdTimingRecord* out);
void cdrom_timing_stats_json(char* buffer, int32_t size);
uint64_t cdrom_get_bursts(CdReadBurst* out, uint32_t max);
uint32_t cdrom_get_burst_total(void);

}  // extern "C"
