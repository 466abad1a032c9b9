// The overlay capture store: copies of the blocks CD-ROM DMA brings into RAM once the game has
// started, and snapshots of RAM with the executed and dispatched word bitmaps, committed as
// JSON capture windows (the latest file, a content-addressed history and a journal). The
// background compiler works from the latest file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv::ovl {

struct CaptureSnapshot {
    uint8_t* ram;                // 2 MiB copy of guest RAM
    uint32_t* dispatch_bitmap;   // 16384 words
    uint32_t* exec_bitmap;       // 16384 words
    uint32_t* page_bitmap;       // one bit per 4 KiB page holding executed code
    uint32_t word_count;         // words of page_bitmap (16)
    uint64_t content_id;         // 0 until committed
    uint64_t sequence;
    uint64_t not_before_frame;   // autocapture's retry
    uint32_t retry_count;
};

int overlay_capture_set_path(const char* path);
int overlay_capture_init(const char* dir);
int overlay_capture_set_out_dir(const char* dir);
void overlay_capture_set_enabled(int on);
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);
void overlay_capture_on_dma(uint32_t ram_offset, uint32_t length, const void* bytes);
void overlay_capture_before_dma(uint32_t ram_offset, uint32_t length);
uint64_t overlay_capture_write_current(const char* reason, uint32_t start, uint32_t end, int widen);
uint64_t overlay_capture_write_json(void);
uint32_t overlay_capture_count(void);
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size);
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot* snap);
void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* exec_bitmap, uint32_t start,
                            uint32_t end, int widen);
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch_bitmap,
                                   const uint32_t* exec_bitmap, const uint8_t* ram, const char* reason,
                                   uint64_t sequence);
int preserve_writer_start(void);
// Hands a snapshot that autocapture could not commit to the preserve writer; false when the
// writer cannot take it (the caller still owns it then).
bool overlay_capture_queue_preserve(CaptureSnapshot* snap);
void overlay_capture_wait_pending(void);

// Read-only views for diagnostics and the debug commands.
const char* overlay_capture_path(void);
const char* overlay_capture_history_journal(void);
const char* overlay_capture_history_game_id(void);
const char* overlay_capture_history_session(void);
int overlay_capture_active(void);
int overlay_capture_enabled(void);
uint64_t overlay_capture_latest_commit_seq(void);
// A block of the table: false past the end.
bool overlay_capture_block(uint32_t index, uint32_t* offset, uint32_t* length, const uint8_t** bytes);

// Standard Base64 (RFC 4648 alphabet with padding, no line breaks).
void base64_encode_append(std::string_view in, std::string& out);

// Back to a fresh process: the writer stopped, blocks freed, settings cleared (tests).
void overlay_capture_reset(void);

}  // namespace kv::ovl

struct OverlayPort;
namespace kv::ovl {
// The loader's port with the capture store's DMA hooks filled in.
const OverlayPort* overlay_capture_port(void);
}  // namespace kv::ovl
