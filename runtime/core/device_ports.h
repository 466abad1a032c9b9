// What the machine core asks of the devices behind its bus: the serial port, the sound
// processor, the CD-ROM drive and the MDEC. The core declares one table per device and calls
// through it; each device's library fills its own (sio_port(), spu_port(), cdrom_port(),
// mdec_port()), machine power-on installs those MachinePowerOn names, and a test installs its
// recording fake the same way.
//
// An install copies the table and fills every empty slot with the core's "no device here"
// answer: registers read 0 and drop writes, DMA is never ready, nothing interrupts. So a call
// is one load and one indirect call, with no test on the way.
#pragma once

#include <cstdint>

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

// The serial port: pads and memory cards (0x1F801040 to 0x1F80105F).
struct SioPort {
    void (*power_on)(void);
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
    // 0 only completes a pending acknowledge (an I_STAT read).
    void (*tick)(uint32_t cycles);
    // Device service: advance by n cycles; 0 does nothing.
    void (*advance)(int32_t n);
    // 0xFFFFFFFF when I_MASK bit 7 is clear in imask or nothing is pending, 0 when due.
    uint32_t (*cycles_to_irq)(uint32_t imask);
    // Changes with every transfer step.
    uint32_t (*seq)(void);
    // The memory-card workarounds around I_MASK bit 7.
    int (*card_protocol_active)(void);
    int (*card_should_hold_imask_bit7)(void);
    void (*card_handoff_on_imask)(uint32_t prev_mask, uint32_t new_mask);
    void (*card_unstick_pump)(void);
    // 1 while a card transfer asks the GPU to hold the frame it presents.
    int (*hold_present_for_card)(void);
};

// The sound processor (0x1F801C00 to 0x1F801FFF, 16 bits in the low half), DMA channel 4 and
// the CD input the drive feeds.
struct SpuPort {
    void (*power_on)(void);
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
    // SPUCNT; bit 6 enables the SPU interrupt.
    uint32_t (*ctrl_read)(void);
    // One word at the transfer address, which advances by 4.
    uint32_t (*dma_read)(void);
    void (*dma_write)(uint32_t word);
    // Audio trace ring (type 8: DMA write to the SPU, 11: DMA read, with the word count and
    // address; 9: a silent run of the drive's audio, with the sector's LBA and the run).
    void (*trace_event)(uint32_t type, uint32_t a, uint32_t b);
    // Interleaved stereo frames at 44,100 Hz from the drive's XA and CD-DA audio; reset empties
    // the ring.
    void (*cd_audio_push)(const int16_t* frames, int count);
    void (*cd_audio_reset)(void);
};

// The CD-ROM drive (0x1F801800 to 0x1F801803, low 8 bits) and DMA channel 3.
struct CdromPort {
    // Power-on with the disc image at path (null: no disc); has_disc answers whether it mounted.
    void (*power_on)(const char* path);
    int32_t (*has_disc)(void);
    // Why the last power-on with a path mounted nothing (the disc reader's words); "" otherwise.
    const char* (*mount_error)(void);
    // Device service: advance by n >= 1 cycles.
    void (*advance)(uint32_t n);
    // 0xFFFFFFFF when I_MASK bit 2 is clear in imask or nothing is pending, 0 when due.
    uint32_t (*cycles_to_irq)(uint32_t imask);
    // Cycles until `advance` has work: as cycles_to_irq(0xFF), except that an interrupt
    // already raised waits for the guest's acknowledge (an I/O write) and is no event.
    uint32_t (*cycles_to_service)(void);
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
    uint32_t (*dma_read)(void);
    int (*dma_ready)(void);
    uint32_t (*dma_sector_word_count)(void);
    // out may be null.
    void (*debug_snapshot)(CdromDebugSnapshot* out);
    // Negative when none.
    int32_t (*setloc_lba)(void);
    int (*load_in_progress)(void);
};

// The MDEC (0x1F801820 data/command, 0x1F801824 status/control), DMA channels 0 and 1.
struct MdecPort {
    int32_t (*power_on)(void);
    uint32_t (*read)(uint32_t addr);
    void (*write)(uint32_t addr, uint32_t value);
    int (*dma_read_ready)(void);
    uint32_t (*dma_read_word)(void);
    int (*dma_write_ready)(void);
    void (*dma_write_word)(uint32_t word);
    // Words taken.
    uint32_t (*dma_write_words)(const uint32_t* words, uint32_t count);
    // Transfer traces of channels 0 (in) and 1 (out).
    void (*dma_in_start)(uint32_t addr);
    void (*dma_in_end)(uint32_t end_addr, uint32_t words);
    void (*dma_out_start)(uint32_t addr);
    void (*dma_out_end)(uint32_t end_addr, uint32_t words);
    // 1 when a colour decode started at most n x 10 ms + 5 ms of guest time ago.
    int32_t (*recently_active)(uint32_t n);
};

// The four together, as MachinePowerOn carries them; a null one is no device at all.
struct DevicePorts {
    const SioPort* sio = nullptr;
    const SpuPort* spu = nullptr;
    const CdromPort* cdrom = nullptr;
    const MdecPort* mdec = nullptr;
};

// Each installs its device (copied, empty slots answered by the core); null: no device.
void sio_port_install(const SioPort* port);
void spu_port_install(const SpuPort* port);
void cdrom_port_install(const CdromPort* port);
void mdec_port_install(const MdecPort* port);
void device_ports_install(const DevicePorts& ports);

extern "C" {

// The installed tables, read by every call into a device.
extern SioPort g_sio_port;
extern SpuPort g_spu_port;
extern CdromPort g_cdrom_port;
extern MdecPort g_mdec_port;

}  // extern "C"
