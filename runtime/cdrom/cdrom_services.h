// CD-ROM controller operations that the guest machine core calls.
#pragma once

#include <cstdint>

extern "C" {

// Controller state for the CD-ROM DMA history, zeroed and then filled on request.
struct CdromDebugSnapshot {
    uint64_t cdrom_trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_minute, seek_second, seek_sector;
    uint8_t second_response_cmd, queued_cmd, queued_flag, queued_param_count;
    int32_t disc_present_lid_closed;
    int32_t param_count, response_read, response_count;
    int32_t slot_read_pos, slot_unread, slot_length;
    int32_t reading;
    int32_t read_minute, read_second, read_sector;
    uint8_t read_cmd, filter_file, filter_channel, cd_muted;
    int32_t read_delay;
    int32_t cycles_to_irq_presentation;
    int32_t second_response_active, second_response_cycles, second_response_extra;
    int32_t disc_speed_divisor;
    uint32_t interrupt_status;
    int32_t last_sector_lba, last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
    uint64_t int1_pended, int1_lost, ring_starved, ring_dropped, accel_consumer_waits,
        accel_consumer_wait_cycles;
    uint8_t pending_dataready;
};

// Device service: advance by n >= 1 cycles; cycles to the next interrupt for a mask
// (0xFFFFFFFF when bit 2 is clear or nothing is pending, 0 when due).
void cdrom_advance(uint32_t n);
uint32_t cdrom_cycles_to_irq(uint32_t imask);
// Cycles until `cdrom_advance` has work: as cdrom_cycles_to_irq(0xFF), except that an
// interrupt already raised to the interrupt controller is no event (it waits for the
// guest's acknowledge, an I/O write).
uint32_t cdrom_cycles_to_service(void);

// Registers 0x1F801800 to 0x1F801803, low 8 bits.
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);

// DMA channel 3.
uint32_t cdrom_dma_read(void);
int cdrom_dma_ready(void);
uint32_t cdrom_dma_sector_word_count(void);

void cdrom_debug_snapshot(CdromDebugSnapshot* out);  // out may be null
int32_t cdrom_get_setloc_lba(void);                  // negative when none
int cdrom_load_in_progress(void);

}  // extern "C"
