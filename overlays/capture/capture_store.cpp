// The overlay capture store. Snapshots are copied on the main thread (one point of guest
// time) and serialised, hashed and committed on writer threads; new content only ever reaches
// the latest file and the history through a move of a fully written, synced temporary file.
#include "overlays/capture/capture_store.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "config/crc32.h"
#include "overlays/capture/autocapture.h"
#include "platform/platform.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"

namespace kv::ovl {

namespace {

constexpr uint32_t kRam = 0x200000;
// One bit stands for one 4-byte word, so a 32-bit entry covers 128 bytes and the whole bitmap has
// 16384 entries.
constexpr uint32_t kBitmapWords = kRam / 128;
constexpr int kMaxBlocks = 4096;

// The entry owns bytes, a malloc copy that is freed when the block is replaced or the store is
// reset.
struct CapturedBlock {
    uint32_t offset;
    uint32_t length;
    uint8_t* bytes;
};

// A queued node owns its snapshot until the snapshot is written or given up.
struct PreserveNode {
    CaptureSnapshot* snap;
    PreserveNode* next;
    uint32_t fails;
};

// Must stay plain data, because overlay_capture_reset clears it with memset. The mutex is held by
// pointer so that it can survive that.
struct Store {
    char capture_path[768];
    std::mutex* commit_mutex;
    int enabled;
    uint8_t active;
    int count;
    CapturedBlock entries[kMaxBlocks];
    uint64_t latest_commit_seq;
    int history_enabled;
    char persist_dir[600];
    char game_id[64];
    char addendum[600];
    char session[64];
    uint32_t history_sequence;
    uint64_t history_last_sig;
    uint8_t history_written;
};

Store s_store;
// A higher number means a later moment of guest time. Commits compare these numbers, because
// writers may finish in a different order.
std::atomic<uint32_t> s_snapshot_seq{0};

// The preserve writer's queue.
std::mutex s_preserve_mutex;
std::condition_variable s_preserve_cond;
bool s_preserve_stop = false;
// Never destroyed: a process that ends without the shutdown steps must not abort on it.
std::thread& s_preserve_thread = *new std::thread;
PreserveNode* s_preserve_head = nullptr;
PreserveNode* s_preserve_tail = nullptr;

// A 4096-byte page takes 32 bitmap entries of 128 bytes each.
bool page_has_exec(const uint32_t* exec, uint32_t page) {
    for (uint32_t w = 0; w < 32; ++w)
        if (exec[page * 32 + w]) return true;
    return false;
}

// `off` is a byte offset into RAM. For 0x10084 the entry is 0x10084 >> 7 = 0x201, and the bit is
// (0x10084 >> 2) & 31 = 1.
bool bit(const uint32_t* bitmap, uint32_t off) { return (bitmap[off >> 7] >> ((off >> 2) & 31)) & 1u; }

// Lists the set words in [from, to) as quoted addresses with the top bit added, so offset 0x10084
// becomes "0x80010084".
void hex_list(std::string& out, const uint32_t* bitmap, uint32_t from, uint32_t to) {
    bool first = true;
    char b[16];
    for (uint32_t off = from; off < to; off += 4) {
        if (!bit(bitmap, off)) continue;
        std::snprintf(b, sizeof b, "\"0x%08X\"", off | 0x80000000u);
        if (!first) out += ", ";
        out += b;
        first = false;
    }
}

// Merges each run of marked pages into one window. A run is cut at end_page, so windows from
// separate calls do not merge across a range boundary. `first` is shared between the calls to
// place the commas correctly.
void write_windows(std::string& out, uint32_t first_page, uint32_t end_page, bool& first, const uint32_t* pages,
                   const uint32_t* dispatch, const uint32_t* exec, const uint8_t* ram) {
    uint32_t p = first_page;
    while (p < end_page) {
        if (!((pages[p >> 5] >> (p & 31)) & 1u)) {
            ++p;
            continue;
        }
        uint32_t q = p;
        while (q < end_page && ((pages[q >> 5] >> (q & 31)) & 1u)) ++q;
        const uint32_t start = p * 4096, end = q * 4096;
        // One extra word follows the run unless it ends at the end of RAM, where reading on would
        // leave the buffer. Pages 16 and 17 give start 0x10000, end 0x12000 and size 8196 with
        // guard 4.
        const uint32_t guard = end < kRam ? 4 : 0;
        bool any = false;
        for (uint32_t off = start; off < end + guard && !any; off += 4) any = bit(exec, off) || bit(dispatch, off);
        if (any) {
            char head[256];
            std::snprintf(head, sizeof head,
                          "%s  {\n    \"schema\": \"kelvaroth overlay capture v2\",\n    \"load_addr\": \"0x%08X\",\n"
                          "    \"size\": %u,\n    \"guard_bytes\": %u,\n    \"bytes_b64\": \"",
                          first ? "" : ",\n", start | 0x80000000u, end - start + guard, guard);
            out += head;
            base64_encode_append(std::string_view(reinterpret_cast<const char*>(ram + start), end - start + guard), out);
            out += "\",\n    \"executed_pcs\": [";
            hex_list(out, exec, start, end + guard);
            out += "],\n    \"dispatch_entry_pcs\": [";
            hex_list(out, dispatch, start, end + guard);
            out += "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [";
            // The seeds repeat the dispatch entries.
            hex_list(out, dispatch, start, end + guard);
            out += "]\n  }";
            first = false;
        }
        p = q;
    }
}

// Hashes the text byte by byte into the content id. The id names the history files, so changing
// either constant would give existing content new names.
uint64_t fnv1a(const std::string& data) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (unsigned char c : data) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

bool read_all(const char* path, std::string& out) { return platform_read_file(path, out, size_t(1) << 30); }

// Writes `data` to `tmp`, syncs it and moves it over `target`; the temporary is removed on
// failure.
bool write_durable(const std::string& data, const char* tmp, const char* target) {
    FILE* f = std::fopen(tmp, "wb");
    bool ok = f && std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The sync and the close are attempted even after a short write, and their results count too,
    // since buffered data may fail only at that point. The move below happens only after all of
    // them succeed.
    ok = f && platform_sync_stream(f) && ok;
    if (f && std::fclose(f) != 0) ok = false;
    if (ok) ok = platform_move_replace(tmp, target);
    if (!ok) std::remove(tmp);
    return ok;
}

// Removes whitespace outside strings, so that a capture fits on one journal line. Tracking the
// backslash keeps an escaped quote from ending the string early.
std::string compact_json(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    bool str = false, esc = false;
    for (char c : in) {
        if (str) {
            out += c;
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') str = false;
            continue;
        }
        if (c == '"') str = true;
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') continue;
        out += c;
    }
    return out;
}

// Escapes quotes, backslashes and bytes below 0x20; bytes from 0x80 up pass through unchanged.
std::string json_string(const char* s) {
    std::string out = "\"";
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04X", c);
            out += b;
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += char(c);
        }
    }
    return out + "\"";
}

// Appends one line and syncs it. If the journal does not end in a newline, as after a write that
// was cut short, one is added first so the new entry stays separate from the damaged one.
bool append_journal(const std::string& line) {
    FILE* f = std::fopen(s_store.addendum, "a+b");
    if (!f) return false;
    bool ok = true;
    if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > 0) {
        std::fseek(f, -1, SEEK_END);
        const int last = std::fgetc(f);
        // C requires a repositioning call between reading and writing the same stream.
        std::fseek(f, 0, SEEK_END);
        if (last != '\n') ok = std::fputc('\n', f) != EOF;
    }
    ok = ok && std::fwrite(line.data(), 1, line.size(), f) == line.size();
    ok = platform_sync_stream(f) && ok;
    return std::fclose(f) == 0 && ok;
}

// With a persist directory, the snapshot is copied there and the line (v2) only names the copy;
// without one, the line (v1) holds the whole capture. The caller holds the commit lock, which
// guards the history fields. The sequence advances on failed attempts too, so gaps are possible.
void journal_entry(const char* reason, uint64_t id, const char* history_file) {
    ++s_store.history_sequence;
    char head[512];
    auto line = [&](int version, const std::string& tail) {
        std::snprintf(head, sizeof head,
                      "{\"schema\":\"kelvaroth overlay capture addendum v%d\",\"game\":%s,\"session\":%s,\"sequence\":%u,"
                      "\"reason\":%s,\"fnv64\":\"%016llX\",",
                      version, json_string(s_store.game_id).c_str(), json_string(s_store.session).c_str(),
                      s_store.history_sequence, json_string(reason).c_str(), (unsigned long long)id);
        return std::string(head) + tail + "}\n";
    };
    bool record = false, ok = false;
    if (s_store.persist_dir[0]) {
        char immutable[1400], tmp[1500];
        std::snprintf(immutable, sizeof immutable, "%s/%s_%s_%04u_%016llX.json", s_store.persist_dir, s_store.game_id,
                      s_store.session, s_store.history_sequence, (unsigned long long)id);
        std::snprintf(tmp, sizeof tmp, "%s.tmp-p%d", immutable, int(getpid()));
        std::string data;
        if (read_all(history_file, data) && write_durable(data, tmp, immutable)) {
            ok = append_journal(line(2, "\"snapshot\":" + json_string(immutable)));
            record = true;
        } else {
            std::fprintf(stderr, "kelvaroth: failed to persist overlay capture snapshot %s\n", immutable);
            std::string hist;
            read_all(history_file, hist);
            // The capture still reaches the journal inline, but `record` stays false. The next
            // commit of the same content therefore tries the persistent copy again.
            ok = append_journal(line(1, "\"captures\":" + compact_json(hist)));
        }
    } else {
        std::string hist;
        read_all(history_file, hist);
        ok = append_journal(line(1, "\"captures\":" + compact_json(hist)));
        record = true;
    }
    if (!ok) std::fprintf(stderr, "kelvaroth: failed to append overlay capture history %s\n", s_store.addendum);
    // The last id moves forward only when the entry is complete; it is what keeps unchanged
    // content from being journaled twice in a row.
    if (ok && record) {
        s_store.history_last_sig = id;
        s_store.history_written = 1;
    }
}

std::mutex& commit_lock() {
    if (!s_store.commit_mutex) s_store.commit_mutex = new std::mutex;
    return *s_store.commit_mutex;
}

// Writes queued snapshots one at a time. The queue lock is released during the file work, so
// enqueue on the main thread does not wait for the disk.
void preserve_main() {
    platform_thread_background("overlay-preserve-write");
    for (;;) {
        PreserveNode* node = nullptr;
        {
            std::unique_lock<std::mutex> lk(s_preserve_mutex);
            s_preserve_cond.wait(lk, [] { return s_preserve_head || s_preserve_stop; });
            // Stop is honoured only once the queue is empty, so a shutdown drains the remaining
            // snapshots first.
            if (!s_preserve_head) return;  // stop with an empty queue
            node = s_preserve_head;
            s_preserve_head = node->next;
            if (!s_preserve_head) s_preserve_tail = nullptr;
            node->next = nullptr;
        }
        CaptureSnapshot* sn = node->snap;
        const uint64_t id = write_and_commit_snapshot(sn->word_count, sn->page_bitmap, sn->dispatch_bitmap,
                                                      sn->exec_bitmap, sn->ram, "preserve-outgoing", sn->sequence);
        if (id) {
            capture_snapshot_free(sn);
            delete node;
            continue;
        }
        ++node->fails;
        bool stop;
        {
            std::lock_guard<std::mutex> lk(s_preserve_mutex);
            stop = s_preserve_stop;
        }
        // Before a stop, retries have no limit. After it, a snapshot is dropped from its fifth
        // failure on, so that a disk that keeps failing cannot block the shutdown forever.
        if (stop && node->fails > 4) {
            std::fprintf(stderr, "kelvaroth: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
            capture_snapshot_free(sn);
            delete node;
            continue;
        }
        const uint32_t fails = node->fails;
        {
            // A failed node goes to the tail, so the others get their turn. Its sequence number
            // still orders it correctly at the commit.
            std::lock_guard<std::mutex> lk(s_preserve_mutex);
            if (s_preserve_tail) s_preserve_tail->next = node;
            else s_preserve_head = node;
            s_preserve_tail = node;
        }
        // The pauses are 0.1, 0.2 and 0.3 seconds, then 1 second for each further failure.
        platform_sleep_micros(fails < 4 ? uint64_t(fails) * 100000 : 1000000);
    }
}

// Takes ownership of the snapshot only when it returns true; otherwise the caller still has to
// free it.
bool enqueue(CaptureSnapshot* snap) {
    PreserveNode* node = new (std::nothrow) PreserveNode{snap, nullptr, 0};
    if (!node) return false;
    {
        std::lock_guard<std::mutex> lk(s_preserve_mutex);
        if (s_preserve_tail) s_preserve_tail->next = node;
        else s_preserve_head = node;
        s_preserve_tail = node;
    }
    s_preserve_cond.notify_one();
    return true;
}

}  // namespace

// Each 3 bytes become 4 characters. A remainder of one byte ends in "==" and one of two bytes in
// "=": the byte 77 gives the indices 19 and 16, so "TQ==".
void base64_encode_append(std::string_view in, std::string& out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < in.size()) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
}

int overlay_capture_set_path(const char* path) {
    if (!path || !*path) path = "overlay_captures.json";
    const size_t n = std::strlen(path);
    // A path that does not fit with its terminator is refused and the previous path stays in use.
    if (n >= sizeof s_store.capture_path) {
        std::fprintf(stderr, "kelvaroth: overlay capture path is too long (%zu bytes)\n", n);
        return 0;
    }
    std::memcpy(s_store.capture_path, path, n + 1);
    // Creates the commit mutex before the writer thread starts, since commit_lock itself does not
    // guard its first use against a second thread.
    commit_lock();
    preserve_writer_start();
    // Succeeds even if the writer could not be started, because queueing a snapshot tries to start
    // it again.
    return 1;
}

int overlay_capture_set_out_dir(const char* dir) {
    std::snprintf(s_store.capture_path, sizeof s_store.capture_path, "%s/overlay_captures.json", dir ? dir : ".");
    commit_lock();
    return preserve_writer_start();
}

int overlay_capture_init(const char* dir) { return overlay_capture_set_out_dir(dir); }

void overlay_capture_set_enabled(int on) { s_store.enabled = on ? 1 : 0; }

// Set the capture path first: the journal is placed in that path's directory, worked out once
// here. The call also restarts the sequence and forgets the last journaled id.
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id) {
    Store& s = s_store;
    s.history_enabled = enabled ? 1 : 0;
    s.persist_dir[0] = 0;
    s.history_sequence = 0;
    s.history_last_sig = 0;
    s.history_written = 0;
    if (!game_id || !*game_id) game_id = "UNKNOWN";
    size_t i = 0;
    // The id becomes part of file names, so anything but letters, digits and '-' turns into '_':
    // "AB/1" becomes "AB_1". At most 63 characters are kept.
    for (; game_id[i] && i < 63; ++i) {
        const char c = game_id[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        s.game_id[i] = keep ? c : '_';
    }
    s.game_id[i] = 0;
    if (persist_dir && *persist_dir) std::snprintf(s.persist_dir, sizeof s.persist_dir, "%s", persist_dir);
    const char* path = s.capture_path[0] ? s.capture_path : "overlay_captures.json";
    const char* sep = std::strrchr(path, '/');
    const char* bsep = std::strrchr(path, '\\');
    // The later of the two kinds of separator ends the directory; with neither, the current
    // directory is used.
    if (bsep > sep) sep = bsep;
    char dir[512];
    if (sep) std::snprintf(dir, sizeof dir, "%.*s", int(sep - path), path);
    else std::snprintf(dir, sizeof dir, ".");
    std::snprintf(s.addendum, sizeof s.addendum, "%s/overlay_captures.addendum.jsonl", dir);
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    // The UTC start time and process id keep the entries of separate runs apart.
    std::snprintf(s.session, sizeof s.session, "%s-p%d", stamp, int(getpid()));
    if (s.history_enabled)
        std::printf("kelvaroth: durable overlay capture history enabled (%s%s%s)\n", s.addendum,
                    s.persist_dir[0] ? "; immutable dir=" : "", s.persist_dir);
}

// Keeps the latest bytes loaded at each offset. Identical reloads change nothing, a different
// block at the same offset replaces the old one, and once 4096 offsets are held, new ones are
// ignored.
void overlay_capture_on_dma(uint32_t off, uint32_t length, const void* bytes) {
    Store& s = s_store;
    if (length == 0 || !s.enabled || !bytes) return;
    if (!s.active) {
        if (!fntrace_is_game_started()) return;
        // Stays set until the store is reset; the other capture paths do nothing before this
        // point.
        s.active = 1;
    }
    for (int i = 0; i < s.count; ++i) {
        CapturedBlock& e = s.entries[i];
        if (e.offset != off) continue;
        if (e.length == length && std::memcmp(e.bytes, bytes, length) == 0) return;
        // The copy is made before the old bytes are freed, so a failed allocation leaves the entry
        // intact.
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
        if (!copy) return;
        std::memcpy(copy, bytes, length);
        std::free(e.bytes);
        e.bytes = copy;
        e.length = length;
        return;
    }
    if (s.count >= kMaxBlocks) return;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(length));
    if (!copy) return;
    std::memcpy(copy, bytes, length);
    s.entries[s.count++] = CapturedBlock{off, length, copy};
}

// Has to run before the transfer overwrites RAM, since the snapshot reads the outgoing code from
// there. If code ran in the affected pages, it is saved through the preserve queue, and the
// execution records of those pages are then cleared.
void overlay_capture_before_dma(uint32_t off, uint32_t length) {
    Store& s = s_store;
    if (!s.enabled || !s.active || length == 0 || off >= kRam) return;
    uint32_t last = off + length - 1;
    // Clamps to the end of RAM; `last < off` catches a sum that wrapped. Offset 0x1FFF00 with
    // length 0x200 would end at 0x2000FF and is cut to 0x1FFFFF.
    if (last > kRam - 1 || last < off) last = kRam - 1;
    const uint32_t p0 = off >> 12, p1 = last >> 12;
    bool executed = false;
    for (uint32_t p = p0; p <= p1 && !executed; ++p) executed = page_has_exec(g_dirty_ram_exec_pc_bitmap, p);
    if (!executed) return;
    bool queued = false;
    if (preserve_writer_start()) {
        CaptureSnapshot* snap = capture_snapshot_create(p0 * 4096, (p1 + 1) * 4096);
        if (snap) {
            queued = enqueue(snap);
            if (!queued) capture_snapshot_free(snap);
        }
    }
    // The last resort writes from live RAM on the calling thread, which waits for the disk. The
    // records are cleared even if this fails, because they would otherwise be attributed to the
    // new bytes.
    if (!queued && overlay_capture_write_current("preserve-sync-fallback", p0 * 4096, (p1 + 1) * 4096, 1) == 0)
        std::fprintf(stderr, "kelvaroth: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n");
    // The code that lived there is gone: a new epoch starts for the new bytes.
    std::memset(&g_dirty_ram_exec_pc_bitmap[p0 * 32], 0, (p1 - p0 + 1) * 32 * sizeof(uint32_t));
    // Whole pages are cleared, including words outside the transfer; the snapshot above covers the
    // same whole pages.
    std::memset(&g_dirty_ram_dispatch_pc_bitmap[p0 * 32], 0, (p1 - p0 + 1) * 32 * sizeof(uint32_t));
    for (uint32_t p = p0; p <= p1; ++p) g_dirty_ram_exec_page_bitmap[p >> 5] &= ~(1u << (p & 31));
}

// Marks the pages in [start, end) that contain executed words. With `widen`, one neighbour on each
// side is examined too, but marked only if code ran there: 0x10000 to 0x11000 looks at pages 15 to
// 17. An empty range leaves the result all zero.
void capture_executed_pages(uint32_t* pages, uint32_t word_count, const uint32_t* exec, uint32_t start, uint32_t end,
                            int widen) {
    std::memset(pages, 0, word_count * sizeof(uint32_t));
    if (start >= end) return;
    uint32_t first = start / 4096;
    if (widen && start >= 4096) --first;
    uint32_t last = end >= kRam ? 511 : (end - 1) / 4096;
    // From 0x1FF001 on, the last page is already 511 and has no neighbour above it.
    if (widen && end < 0x1FF001) ++last;
    for (uint32_t p = first; p <= last && p < 512 && (p >> 5) < word_count; ++p)
        if (page_has_exec(exec, p)) pages[p >> 5] |= 1u << (p & 31);
}

// Accepts null and half-built snapshots, because free ignores null members.
void capture_snapshot_free(CaptureSnapshot* snap) {
    if (!snap) return;
    std::free(snap->ram);
    std::free(snap->dispatch_bitmap);
    std::free(snap->exec_bitmap);
    std::free(snap->page_bitmap);
    std::free(snap);
}

// Copies RAM and both bitmaps, so the guest can go on running while a writer works from the
// result. The caller owns the snapshot; null means an allocation failed.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end) {
    const uint32_t wc = dirty_ram_get_bitmap_word_count();
    // Zeroed memory leaves the member pointers null, which the failure path below depends on.
    auto* snap = static_cast<CaptureSnapshot*>(std::calloc(1, sizeof(CaptureSnapshot)));
    if (!snap) return nullptr;
    snap->ram = static_cast<uint8_t*>(std::malloc(kRam));
    snap->dispatch_bitmap = static_cast<uint32_t*>(std::malloc(kBitmapWords * 4));
    snap->exec_bitmap = static_cast<uint32_t*>(std::malloc(kBitmapWords * 4));
    snap->page_bitmap = static_cast<uint32_t*>(std::calloc(wc, 4));
    if (!snap->ram || !snap->dispatch_bitmap || !snap->exec_bitmap || !snap->page_bitmap) {
        capture_snapshot_free(snap);
        return nullptr;
    }
    std::memcpy(snap->ram, memory_get_ram_ptr(), kRam);
    std::memcpy(snap->dispatch_bitmap, g_dirty_ram_dispatch_pc_bitmap, kBitmapWords * 4);
    std::memcpy(snap->exec_bitmap, g_dirty_ram_exec_pc_bitmap, kBitmapWords * 4);
    snap->word_count = wc;
    // The page map is built from the copied bitmap, so it matches the data that will be written.
    capture_executed_pages(snap->page_bitmap, wc, snap->exec_bitmap, start, end, 1);
    // Numbers start at 1, above the initial latest_commit_seq of 0.
    snap->sequence = ++s_snapshot_seq;
    return snap;
}

// Reads live RAM and bitmaps without copying them, so the guest must not run until it returns. It
// returns 0 before the store is active or when the commit fails.
uint64_t overlay_capture_write_current(const char* reason, uint32_t start, uint32_t end, int widen) {
    if (!s_store.active) return 0;
    const uint32_t wc = dirty_ram_get_bitmap_word_count();
    // 16 entries of 32 bits cover the 512 pages of RAM.
    uint32_t pages[16] = {};
    capture_executed_pages(pages, wc < 16 ? wc : 16, g_dirty_ram_exec_pc_bitmap, start, end, widen);
    return write_and_commit_snapshot(wc < 16 ? wc : 16, pages, g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_exec_pc_bitmap,
                                     memory_get_ram_ptr(), reason, ++s_snapshot_seq);
}

uint64_t overlay_capture_write_json(void) { return overlay_capture_write_current("shutdown-or-manual", 0, kRam, 0); }

uint32_t overlay_capture_count(void) { return uint32_t(s_store.count); }

// Lays the captured blocks over a zero-filled buffer in entry order, so later entries win where
// they overlap. A block that starts before addr is left out, and one that runs past the region is
// cut. A failed allocation gives 0.
uint32_t overlay_capture_get_region_crc(uint32_t addr, uint32_t size) {
    uint8_t* buf = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!buf) return 0;
    for (int i = 0; i < s_store.count; ++i) {
        const CapturedBlock& e = s_store.entries[i];
        if (e.offset < addr || e.offset - addr >= size) continue;
        const uint32_t at = e.offset - addr;
        std::memcpy(buf + at, e.bytes, e.length < size - at ? e.length : size - at);
    }
    const uint32_t crc = crc32_compute(buf, size);
    std::free(buf);
    return crc;
}

// Returns the content id once the history holds this exact content, and 0 otherwise, which callers
// treat as a reason to retry or report. The text is built and hashed without the commit lock, so
// writers overlap there; choosing the history name, replacing the latest file and journaling are
// serialised.
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch,
                                   const uint32_t* exec, const uint8_t* ram, const char* reason, uint64_t sequence) {
    const char* path = s_store.capture_path[0] ? s_store.capture_path : "overlay_captures.json";
    if (!reason || !*reason) reason = "snapshot";
    // The JSON text: the windows of the three page ranges.
    std::string text = "[\n";
    bool first = true;
    uint32_t floor_page = g_overlay_region_floor / 4096;
    // Keeping the floor between 16 and 512 keeps the three ranges in order and inside RAM. Windows
    // are split at the boundaries, so marked pages 15 and 16 come out as two windows.
    if (floor_page < 16) floor_page = 16;
    if (floor_page > 512) floor_page = 512;
    // Always 16 entries, so looking up pages up to 511 stays in bounds even when the caller passes
    // fewer.
    uint32_t local_pages[16] = {};
    std::memcpy(local_pages, pages, (word_count < 16 ? word_count : 16) * 4);
    write_windows(text, 0, 16, first, local_pages, dispatch, exec, ram);
    write_windows(text, 16, floor_page, first, local_pages, dispatch, exec, ram);
    write_windows(text, floor_page, 512, first, local_pages, dispatch, exec, ram);
    text += "\n]\n";

    char tmp[1024];
    // The process id and sequence keep concurrent writers apart. The name extends the target path,
    // so the move stays within one directory.
    std::snprintf(tmp, sizeof tmp, "%s.%lu.%llu.tmp", path, (unsigned long)getpid(), (unsigned long long)sequence);
    FILE* f = std::fopen(tmp, "wb");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = f && platform_sync_stream(f) && ok;
    if (f && std::fclose(f) != 0) ok = false;
    if (!ok) {
        std::remove(tmp);
        return 0;
    }
    std::string written;
    // The id is computed from what was read back from the disk, so it describes the stored bytes,
    // not the ones in memory.
    if (!read_all(tmp, written)) {
        std::remove(tmp);
        return 0;
    }
    const uint64_t id = fnv1a(written);
    // 0 means failure to the callers, so it cannot serve as an id.
    if (id == 0) {
        std::remove(tmp);
        return 0;
    }

    std::lock_guard<std::mutex> lk(commit_lock());
    char hist_dir[800];
    std::snprintf(hist_dir, sizeof hist_dir, "%s.d", path);
    std::error_code ec;
    std::filesystem::create_directories(hist_dir, ec);
    char hist[1024];
    bool hist_ok = false;
    // The plain id is tried first, then "-1", "-2" and so on when a file of that name holds other
    // content. Finding the same content counts as success without a write.
    for (uint32_t k = 0; k < 1000; ++k) {
        if (k == 0) std::snprintf(hist, sizeof hist, "%s/%016llX.json", hist_dir, (unsigned long long)id);
        else std::snprintf(hist, sizeof hist, "%s/%016llX-%u.json", hist_dir, (unsigned long long)id, k);
        std::string have;
        bool missing = false;
        if (platform_read_file(hist, have, size_t(1) << 30, nullptr, &missing)) {
            if (have == written) {
                hist_ok = true;
                break;
            }
            continue;
        }
        // A file that exists but cannot be read is passed over, not replaced.
        if (!missing) continue;
        char htmp[1100];
        std::snprintf(htmp, sizeof htmp, "%s.%lu.%llu.tmp", hist, (unsigned long)getpid(), (unsigned long long)sequence);
        hist_ok = write_durable(written, htmp, hist);
        if (!hist_ok) std::fprintf(stderr, "kelvaroth: ERROR: additive capture history write failed: %s\n", hist);
        break;
    }
    // A slow writer must not put older content over newer: sequence 5 finishing after 6 still
    // enters the history but leaves the latest file alone. An equal number is let through, so a
    // retry can replace its own result.
    if (sequence < s_store.latest_commit_seq) {
        std::remove(tmp);
    } else if (platform_move_replace(tmp, path)) {
        s_store.latest_commit_seq = sequence;
    } else {
        std::remove(tmp);
        std::fprintf(stderr, "kelvaroth: ERROR: latest capture write failed: %s\n", path);
    }
    // The latest file may have been updated already. Returning 0 still makes the caller retry
    // until the history has its copy.
    if (!hist_ok) return 0;
    // Content equal to the last journaled entry is not logged again. A journal failure does not
    // change the returned id.
    if (s_store.history_enabled && (!s_store.history_written || s_store.history_last_sig != id))
        journal_entry(reason, id, hist);
    return id;
}

// Safe to call repeatedly; a running writer is left as it is. Clearing the stop flag allows a new
// start after overlay_capture_wait_pending has joined the old thread.
int preserve_writer_start(void) {
    std::lock_guard<std::mutex> lk(s_preserve_mutex);
    if (s_preserve_thread.joinable()) return 1;
    s_preserve_stop = false;
    try {
        s_preserve_thread = std::thread(preserve_main);
    } catch (...) {
        return 0;
    }
    return 1;
}

// When it returns false the caller still owns the snapshot.
bool overlay_capture_queue_preserve(CaptureSnapshot* snap) { return snap && preserve_writer_start() && enqueue(snap); }

// The autocapture job is collected first, so an unwritten one can join the queue before the stop
// is announced. The writer then drains the queue, and the call returns when its thread has ended.
void overlay_capture_wait_pending(void) {
    CaptureSnapshot* job = overlay_autocapture_take_pending();
    if (job) {
        if (job->content_id) capture_snapshot_free(job);
        else if (!overlay_capture_queue_preserve(job)) {
            std::fprintf(stderr, "kelvaroth: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n");
            capture_snapshot_free(job);
        }
    }
    {
        std::lock_guard<std::mutex> lk(s_preserve_mutex);
        if (!s_preserve_thread.joinable()) return;
        // Set under the queue mutex, so the writer cannot miss it between testing its condition
        // and going to sleep.
        s_preserve_stop = true;
    }
    s_preserve_cond.notify_all();
    // The join happens without the lock, because the writer needs that lock to empty the queue.
    s_preserve_thread.join();
}

const char* overlay_capture_path(void) { return s_store.capture_path; }
const char* overlay_capture_history_journal(void) { return s_store.addendum; }
const char* overlay_capture_history_game_id(void) { return s_store.game_id; }
const char* overlay_capture_history_session(void) { return s_store.session; }
int overlay_capture_active(void) { return s_store.active; }
int overlay_capture_enabled(void) { return s_store.enabled; }
uint64_t overlay_capture_latest_commit_seq(void) { return s_store.latest_commit_seq; }

// The bytes stay owned by the store, and the pointer is valid only until that block is replaced or
// the store is reset. Output pointers may be null.
bool overlay_capture_block(uint32_t index, uint32_t* offset, uint32_t* length, const uint8_t** bytes) {
    if (index >= uint32_t(s_store.count)) return false;
    const CapturedBlock& e = s_store.entries[index];
    if (offset) *offset = e.offset;
    if (length) *length = e.length;
    if (bytes) *bytes = e.bytes;
    return true;
}

void overlay_capture_reset(void) {
    // Both writer threads must have ended before the state they use is cleared.
    overlay_capture_wait_pending();
    for (int i = 0; i < s_store.count; ++i) std::free(s_store.entries[i].bytes);
    std::mutex* m = s_store.commit_mutex;
    std::memset(static_cast<void*>(&s_store), 0, sizeof s_store);
    s_store.commit_mutex = m;
    // Restarts together with latest_commit_seq, which the memset cleared. Resetting only the
    // counter would make new snapshots look older than the last commit.
    s_snapshot_seq = 0;
}

}  // namespace kv::ovl
