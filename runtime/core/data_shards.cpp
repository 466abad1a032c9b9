// Data shards: capture of a routine's footprint, look-up and replay, and the shard files.
#include "runtime/core/data_shards.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "config/crc32.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"


extern "C" {
// Stays 1 for a poisoned capture too, until the armed call returns or ds_reset runs.
int g_ds_recording = 0;
}

namespace {

// Registers kept at return: r1 to r15, r24, r25, then hi and lo.
constexpr int kRegCount = 19;

// The address is a footprint offset, not a guest address: RAM comes first, then the scratchpad
// from PSX_DS_SCRATCH_BASE on.
struct Range {
    uint32_t address;
    uint32_t length;
};

// One recorded call: the key, arguments and memory bytes it depended on, and the memory, registers
// and cycles it left behind. The byte vectors hold the contents of their ranges back to back, so
// the range lengths must add up to the vector's size. read_crc only serves to name the file; a
// replay compares the bytes themselves.
struct Shard {
    uint32_t key = 0;
    uint32_t args[4] = {};
    uint32_t read_crc = 0;
    std::vector<Range> reads;
    std::vector<uint8_t> read_bytes;
    std::vector<Range> writes;
    std::vector<uint8_t> write_bytes;
    uint32_t regs[kRegCount] = {};
    uint64_t cycles = 0;
    // Owns the rest of the bucket's chain.
    std::unique_ptr<Shard> next;
};

struct Stats {
    uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
        cyc_credited;
    uint32_t last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};

// Reasons a capture is dropped: device access, DMA and thread switches are effects a shard does
// not hold, Budget means too many bytes were touched, and Stale means a new entry came that cannot
// be a nested part of the running capture.
enum class Poison { Mmio, Dma, Thread, Budget, Stale };

constexpr uint32_t kBuckets = 64;
constexpr uint32_t kPages = PSX_DS_FOOTPRINT_SIZE / 4096 + 1;  // 512 RAM pages and the scratchpad page
constexpr uint32_t kMaxLoadedKeys = 256;
constexpr size_t kMaxFileSize = 64u << 20;

// Each bucket owns a chain with the newest shard at its head.
std::unique_ptr<Shard> s_buckets[kBuckets];
int s_enabled = 0;
uint8_t s_poisoned = 0;
// State at the entry of the routine being captured. psx_datashard_ret recognises the matching
// return by cpu, sp and ra, and the arguments and start cycle go into the shard.
uint32_t s_arm_key = 0;
CPUState* s_arm_cpu = nullptr;
uint32_t s_arm_sp = 0;
uint32_t s_arm_ra = 0;
uint32_t s_arm_args[4] = {};
uint64_t s_arm_cyc0 = 0;
// One byte per footprint offset. An s_rd_orig value has meaning only where s_rd_flag is set, so it
// is never cleared.
std::unique_ptr<uint8_t[]> s_rd_flag, s_wr_flag, s_rd_orig;
// Pages with at least one flag set. s_pages lists each once, in order of first touch, so kPages
// entries are enough and clearing skips untouched memory.
uint8_t s_page_touched[kPages];
uint32_t s_pages[kPages];
uint32_t s_npages = 0;
uint32_t s_bytes_touched = 0;
// Keys whose files have been looked for, whether or not there were any.
uint32_t s_loaded_keys[kMaxLoadedKeys];
uint32_t s_loaded_n = 0;
std::string s_cache_dir;
Stats s_st{};

// Drops the two low bits, then keeps six: key 0x80010104 gives 0x20004041 and so bucket 1. The
// mask needs kBuckets to be a power of two.
uint32_t bucket_of(uint32_t key) { return (key >> 2) & (kBuckets - 1); }

void push_shard(std::unique_ptr<Shard> s) {
    auto& head = s_buckets[bucket_of(s->key)];
    s->next = std::move(head);
    head = std::move(s);
    ++s_st.shards;
}

// Byte of the footprint as it is in guest memory now.
uint8_t* footprint_byte(uint32_t off) {
    if (off < PSX_DS_SCRATCH_BASE) return memory_get_ram_ptr() + off;
    return memory_get_scratchpad_ptr() + (off - PSX_DS_SCRATCH_BASE);
}

// Turns a footprint offset back into one fixed address, KSEG0 for RAM, so a replay writes there
// even if the routine used a mirror.
uint32_t guest_address(uint32_t off) {
    return off < PSX_DS_SCRATCH_BASE ? 0x80000000u + off : 0x1F800000u + (off - PSX_DS_SCRATCH_BASE);
}

// Only the first cause counts. Recording stays on, so that the matching return still ends the
// capture, but nothing more is noted.
void poison(Poison why) {
    if (s_poisoned) return;
    s_poisoned = 1;
    ++s_st.captures_poisoned;
    s_st.last_poison_key = s_arm_key;
    switch (why) {
    case Poison::Mmio: ++s_st.poison_mmio; break;
    case Poison::Dma: ++s_st.poison_dma; break;
    case Poison::Thread: ++s_st.poison_thread; break;
    case Poison::Budget: ++s_st.poison_budget; break;
    case Poison::Stale: ++s_st.poison_stale; break;
    }
}

// Makes the maps ready for the next capture. The flag arrays must be allocated: arm sees to that,
// and ds_reset checks for it.
void clear_footprint() {
    for (uint32_t i = 0; i < s_npages; ++i) {
        const uint32_t page = s_pages[i];
        const uint32_t start = page * 4096;
        // The scratchpad page is shorter than 4096 bytes, so the end is cut to the arrays' size.
        const uint32_t end = std::min<uint32_t>(start + 4096, PSX_DS_FOOTPRINT_SIZE);
        std::memset(s_rd_flag.get() + start, 0, end - start);
        std::memset(s_wr_flag.get() + start, 0, end - start);
        s_page_touched[page] = 0;
    }
    s_npages = 0;
    s_bytes_touched = 0;
    s_poisoned = 0;
}

// Called once for each flag newly set, so a byte that is read and later written counts twice
// towards the budget.
void touch(uint32_t off) {
    const uint32_t page = off >> 12;
    if (!s_page_touched[page]) {
        s_page_touched[page] = 1;
        s_pages[s_npages++] = page;
    }
    if (++s_bytes_touched > PSX_DS_BUDGET) poison(Poison::Budget);
}

// Footprint offset of a guest byte; false (after poisoning for I/O) when it has none.
bool footprint_offset(uint32_t g, uint32_t* off) {
    // Dropping the top three bits makes the cached and uncached segments equal. RAM repeats every
    // 2 MiB within the first 8 MiB, so 0x80200010 becomes offset 0x10.
    const uint32_t p = g & 0x1FFFFFFFu;
    if (p <= 0x7FFFFFu) {
        *off = g & 0x1FFFFFu;
        return true;
    }
    if (p >= 0x1F800000u && p < 0x1F800000u + PSX_SCRATCHPAD_SIZE) {
        *off = p - 0x1F800000u + PSX_DS_SCRATCH_BASE;
        return true;
    }
    // Addresses above this limit, where the BIOS ROM lies, have no offset but do not spoil the
    // capture.
    if (p <= 0x1FBFFFFFu) poison(Poison::Mmio);
    return false;
}

// Maximal runs of flagged bytes over the touched pages, ascending.
void build_ranges(const uint8_t* flags, const uint8_t* values, std::vector<Range>& ranges,
                  std::vector<uint8_t>& bytes) {
    // Pages were listed in order of first touch; sorting makes the ranges ascend and lets a run go
    // on across a page border.
    std::vector<uint32_t> pages(s_pages, s_pages + s_npages);
    std::sort(pages.begin(), pages.end());
    bool open = false;
    uint32_t last = 0;
    for (uint32_t page : pages) {
        const uint32_t start = page * 4096;
        const uint32_t end = std::min<uint32_t>(start + 4096, PSX_DS_FOOTPRINT_SIZE);
        for (uint32_t off = start; off < end; ++off) {
            if (!flags[off]) continue;
            // Flags at 0x0FFF, 0x1000 and 0x1005 give the ranges {0x0FFF, 2} and {0x1005, 1}.
            if (open && last + 1 == off)
                ++ranges.back().length;
            else
                ranges.push_back({off, 1});
            open = true;
            last = off;
            // Reads pass the values saved at first access. Writes pass null and take what memory
            // holds now, which at return is the final value.
            bytes.push_back(values ? values[off] : *footprint_byte(off));
        }
    }
}

// The key in eight hex digits and an underscore form the prefix that load_key searches for.
std::string shard_path(uint32_t key, uint32_t crc) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X_%08X.dss", key, crc);
    return s_cache_dir + "/" + name;
}

void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_ranges(std::string& out, const std::vector<Range>& ranges, const std::vector<uint8_t>& bytes) {
    for (const Range& r : ranges) {
        put32(out, r.address);
        put32(out, r.length);
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Layout: eight header words, four arguments and 19 registers, 124 bytes in all, then the read
// ranges with their bytes and the write ranges with theirs. All words are little-endian, and
// decode must read them in the same order.
std::string encode(const Shard& s) {
    std::string out;
    put32(out, PSX_DS_MAGIC);
    put32(out, s.key);
    put32(out, static_cast<uint32_t>(s.cycles));
    put32(out, static_cast<uint32_t>(s.cycles >> 32));
    put32(out, static_cast<uint32_t>(s.reads.size()));
    put32(out, static_cast<uint32_t>(s.writes.size()));
    put32(out, static_cast<uint32_t>(s.read_bytes.size()));
    put32(out, static_cast<uint32_t>(s.write_bytes.size()));
    for (uint32_t a : s.args) put32(out, a);
    for (uint32_t r : s.regs) put32(out, r);
    put_ranges(out, s.reads, s.read_bytes);
    put_ranges(out, s.writes, s.write_bytes);
    return out;
}

// Reader over a file's bytes that never reads past its end.
struct Cursor {
    const std::string& data;
    size_t pos = 0;
    bool get32(uint32_t* v) {
        // pos never exceeds the size, so the subtraction cannot wrap.
        if (data.size() - pos < 4) return false;
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
        *v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos += 4;
        return true;
    }
    bool get_ranges(uint32_t count, uint32_t byte_total, std::vector<Range>& ranges, std::vector<uint8_t>& bytes,
                    const char** why) {
        // Each range takes 8 bytes. Dividing what is left, rather than multiplying count, cannot
        // overflow, and it bounds the resize below and lets the get32 results go unchecked.
        if ((data.size() - pos) / 8 < count) {
            *why = "file is truncated";
            return false;
        }
        uint64_t sum = 0;
        ranges.resize(count);
        for (Range& r : ranges) {
            get32(&r.address);
            get32(&r.length);
            // Added in 64 bits, as address plus length could wrap in 32 and pass.
            if (uint64_t(r.address) + r.length > PSX_DS_FOOTPRINT_SIZE) {
                *why = "a range lies outside guest memory";
                return false;
            }
            sum += r.length;
        }
        // reads_match and apply walk the bytes by range length without a bounds check, so the two
        // totals must agree.
        if (sum != byte_total) {
            *why = "range lengths disagree with the byte count";
            return false;
        }
        if (data.size() - pos < byte_total) {
            *why = "file is truncated";
            return false;
        }
        bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                     data.begin() + static_cast<std::ptrdiff_t>(pos + byte_total));
        pos += byte_total;
        return true;
    }
};

// Decodes one shard file of `key`; null (with the reason) when it must not be used.
std::unique_ptr<Shard> decode(const std::string& data, uint32_t key, const char** why) {
    Cursor c{data};
    uint32_t magic = 0, file_key = 0, cyc_lo = 0, cyc_hi = 0, nr = 0, nw = 0, rb = 0, wb = 0;
    if (!c.get32(&magic) || !c.get32(&file_key) || !c.get32(&cyc_lo) || !c.get32(&cyc_hi) || !c.get32(&nr) ||
        !c.get32(&nw) || !c.get32(&rb) || !c.get32(&wb)) {
        *why = "file is truncated";
        return nullptr;
    }
    if (magic != PSX_DS_MAGIC) {
        *why = "not a shard file";
        return nullptr;
    }
    if (file_key != key) {
        *why = "shard belongs to another routine";
        return nullptr;
    }
    // A capture longer than 2^32 cycles (over two guest minutes) is not a plausible
    // routine call; crediting it would stall the program.
    if (cyc_hi != 0) {
        *why = "implausible cycle count";
        return nullptr;
    }
    auto s = std::make_unique<Shard>();
    s->key = key;
    s->cycles = cyc_lo;
    // Results are not checked here: if an argument is cut off, pos stays put and the register
    // reads below fail as well.
    for (uint32_t& a : s->args) c.get32(&a);
    bool ok = true;
    for (uint32_t& r : s->regs) ok = c.get32(&r) && ok;
    if (!ok) {
        *why = "file is truncated";
        return nullptr;
    }
    if (!c.get_ranges(nr, rb, s->reads, s->read_bytes, why) || !c.get_ranges(nw, wb, s->writes, s->write_bytes, why))
        return nullptr;
    if (c.pos != data.size()) {
        *why = "file has bytes after its last part";
        return nullptr;
    }
    // The file does not store the CRC, so it is computed again from the read bytes.
    s->read_crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
    return s;
}

// Reads a key's files from disk once, at its first entry while no capture runs. The key is listed
// before the directory is looked at, so a missing directory or bad file is not tried again until
// ds_reset.
void load_key(uint32_t key) {
    for (uint32_t i = 0; i < s_loaded_n; ++i)
        if (s_loaded_keys[i] == key) return;
    // Past the list's size a key's files are not read at all: reading them at every entry
    // would stack up copies of the same shards.
    if (s_loaded_n >= kMaxLoadedKeys) return;
    s_loaded_keys[s_loaded_n++] = key;
    if (s_cache_dir.empty()) return;

    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X_", key);
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(s_cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix takes 9 characters and the extension 4, so a longer name has something
        // between them.
        if (name.size() > 13 && name.compare(0, 9, prefix) == 0 && name.compare(name.size() - 4, 4, ".dss") == 0)
            files.push_back(it->path());
    }
    // Directory order is unspecified; sorting fixes the order of the chain, in which the last file
    // loaded is tried first.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::string data, err;
        const char* why = nullptr;
        std::unique_ptr<Shard> s;
        if (!platform_read_file(path, data, kMaxFileSize, &err)) {
            why = "file cannot be read";
        } else {
            s = decode(data, key, &why);
        }
        if (!s) {
            std::fprintf(stderr, "datashards: skipped %s: %s\n", path.string().c_str(), why);
            continue;
        }
        push_shard(std::move(s));
    }
}

// True when every byte the routine read before writing it has the same value now. A shard without
// reads matches on key and arguments alone.
bool reads_match(const Shard& s) {
    size_t b = 0;
    for (const Range& r : s.reads) {
        for (uint32_t i = 0; i < r.length; ++i, ++b)
            if (*footprint_byte(r.address + i) != s.read_bytes[b]) return false;
    }
    return true;
}

// Packs the registers in the order apply unpacks them: r1 to slot 0, r15 to slot 14, then r24,
// r25, hi and lo. By the MIPS calling convention a routine preserves r16 to r23, sp and fp, so
// those are not kept.
void fill_regs(uint32_t* regs, const CPUState* cpu) {
    for (int r = 1; r <= 15; ++r) regs[r - 1] = cpu->gpr[r];
    regs[15] = cpu->gpr[24];
    regs[16] = cpu->gpr[25];
    regs[17] = cpu->hi;
    regs[18] = cpu->lo;
}

// Puts the recorded results in place of running the routine: memory first, then registers, then
// time, so an interrupt taken while cycles are credited finds the state the routine would have
// left.
void apply(const Shard& s, CPUState* cpu) {
    size_t b = 0;
    for (const Range& r : s.writes) {
        // Goes through the bus rather than copying, so whatever watches RAM stores sees these too.
        for (uint32_t i = 0; i < r.length; ++i, ++b) psx_write_byte(guest_address(r.address + i), s.write_bytes[b]);
        // A run can continue from the last RAM byte into the scratchpad, so only its RAM part is
        // marked.
        if (r.address < PSX_DS_SCRATCH_BASE)
            dirty_ram_mark_executable_range(r.address, std::min(r.length, PSX_DS_SCRATCH_BASE - r.address));
    }
    for (int r = 1; r <= 15; ++r) cpu->gpr[r] = s.regs[r - 1];
    cpu->gpr[24] = s.regs[15];
    cpu->gpr[25] = s.regs[16];
    cpu->hi = s.regs[17];
    cpu->lo = s.regs[18];
    s_st.bytes_replayed += s.write_bytes.size();
    const uint32_t ra = cpu->gpr[31];
    // Time passes in chunks with an interrupt check after each, so a long routine does not hold
    // back interrupts until its whole time is credited. The last chunk is the remainder, and zero
    // cycles means no check.
    for (uint64_t left = s.cycles; left > 0;) {
        const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, PSX_DS_CREDIT_CHUNK));
        psx_advance_cycles(chunk);
        psx_check_interrupts_at(cpu, ra);
        left -= chunk;
    }
    s_st.cyc_credited += s.cycles;
}

// Starts a capture, or returns false when the buffers cannot be had; the routine then simply runs
// unrecorded.
bool arm(CPUState* cpu, uint32_t key) {
    if (!s_rd_flag) {
        s_rd_flag.reset(new (std::nothrow) uint8_t[PSX_DS_FOOTPRINT_SIZE]());
        s_wr_flag.reset(new (std::nothrow) uint8_t[PSX_DS_FOOTPRINT_SIZE]());
        s_rd_orig.reset(new (std::nothrow) uint8_t[PSX_DS_FOOTPRINT_SIZE]());
        // All three buffers exist or none does, so testing s_rd_flag alone is enough elsewhere.
        if (!s_rd_flag || !s_wr_flag || !s_rd_orig) {
            s_rd_flag.reset();
            s_wr_flag.reset();
            s_rd_orig.reset();
            return false;
        }
    }
    clear_footprint();
    s_arm_cpu = cpu;
    s_arm_key = key;
    s_arm_sp = cpu->gpr[29];
    s_arm_ra = cpu->gpr[31];
    for (int i = 0; i < 4; ++i) s_arm_args[i] = cpu->gpr[4 + i];
    s_arm_cyc0 = psx_get_cycle_count();
    g_ds_recording = 1;
    ++s_st.captures_armed;
    return true;
}

}  // namespace

extern "C" {

// Until this succeeds shards live in memory only. An error creating the directory is ignored;
// loading then finds no files.
void ds_init(const char* root, const char* tag) {
    if (root == nullptr || tag == nullptr) return;
    char buf[1024];
    const int n = std::snprintf(buf, sizeof buf, "%s/%s/datashards", root, tag);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return;  // too long: memory only
    std::error_code ec;
    std::filesystem::create_directories(buf, ec);
    s_cache_dir = buf;
}

// The pointer holds only until ds_init or ds_reset changes the string.
const char* ds_cache_dir(void) { return s_cache_dir.c_str(); }

// Switching off stops new replays and captures, but a capture already running is still finished by
// its return.
void ds_set_enabled(int on) { s_enabled = on ? 1 : 0; }

// Returns 1 when a shard was replayed and pc is already at the caller's return address, and 0 when
// the routine must run, recorded if arm succeeded.
int psx_datashard_enter(CPUState* cpu, uint32_t key) {
    if (!s_enabled) return 0;
    ++s_st.enters;
    s_st.last_key = key;
    if (g_ds_recording) {
        // The notes gathered already cover a nested routine, so it is neither replayed nor armed.
        // The same key again, or another context, means the capture can no longer be tied to one
        // call.
        if (key != s_arm_key && cpu == s_arm_cpu) return 0;  // a nested routine of the capture
        poison(Poison::Stale);
        return 0;
    }
    load_key(key);
    for (Shard* s = s_buckets[bucket_of(key)].get(); s != nullptr; s = s->next.get()) {
        if (s->key != key || std::memcmp(s->args, &cpu->gpr[4], sizeof s->args) != 0) continue;
        // The same key and arguments may have several shards for different memory contents, so the
        // search goes on after a mismatch.
        if (!reads_match(*s)) {
            ++s_st.verify_fail;
            continue;
        }
        ++s_st.replays;
        apply(*s, cpu);
        cpu->pc = cpu->gpr[31];
        return 1;
    }
    arm(cpu, key);
    return 0;
}

// Must be called at routine returns with sp and ra as the caller left them. A nested return has
// another ra or sp and is ignored.
void psx_datashard_ret(CPUState* cpu) {
    if (!g_ds_recording || cpu != s_arm_cpu || cpu->gpr[29] != s_arm_sp || cpu->gpr[31] != s_arm_ra) return;
    // Recording ends even for a poisoned capture, so the next entry can arm again.
    g_ds_recording = 0;
    if (!s_poisoned) {
        auto s = std::make_unique<Shard>();
        s->key = s_arm_key;
        std::memcpy(s->args, s_arm_args, sizeof s->args);
        build_ranges(s_rd_flag.get(), s_rd_orig.get(), s->reads, s->read_bytes);
        // Has to run before clear_footprint, and while memory still holds the routine's results.
        build_ranges(s_wr_flag.get(), nullptr, s->writes, s->write_bytes);
        s->read_crc = crc32_compute(s->read_bytes.data(), s->read_bytes.size());
        fill_regs(s->regs, cpu);
        s->cycles = psx_get_cycle_count() - s_arm_cyc0;
        ++s_st.captures_ok;
        if (!s_cache_dir.empty()) {
            // A failed write keeps the shard in memory only.
            platform_replace_file(shard_path(s->key, s->read_crc), encode(*s));
        }
        push_shard(std::move(s));
    }
    clear_footprint();
}

// Notes the bytes a routine takes as input; must run before a store changes them, since the value
// is taken from memory here.
void ds_note_read(uint32_t addr, uint32_t len) {
    if (!g_ds_recording || s_poisoned || !s_rd_flag) return;
    for (uint32_t i = 0; i < len && !s_poisoned; ++i) {
        uint32_t off;
        if (!footprint_offset(addr + i, &off)) continue;
        // A byte the routine wrote itself is no input, and one already read keeps its first value.
        if (s_wr_flag[off] || s_rd_flag[off]) continue;
        s_rd_flag[off] = 1;
        s_rd_orig[off] = *footprint_byte(off);
        touch(off);
    }
}

// Only marks the bytes; their values are collected at return, so repeated stores cost one entry
// and the last value wins.
void ds_note_write(uint32_t addr, uint32_t len) {
    if (!g_ds_recording || s_poisoned || !s_rd_flag) return;
    for (uint32_t i = 0; i < len && !s_poisoned; ++i) {
        uint32_t off;
        if (!footprint_offset(addr + i, &off)) continue;
        if (s_wr_flag[off]) continue;
        s_wr_flag[off] = 1;
        touch(off);
    }
}

void ds_note_dma_write(void) {
    if (g_ds_recording) poison(Poison::Dma);
}
void ds_note_thread_switch(void) {
    if (g_ds_recording) poison(Poison::Thread);
}
void ds_note_mmio(void) {
    if (g_ds_recording) poison(Poison::Mmio);
}

// Writes the fields without enclosing braces, for the caller to add. The result is snprintf's: at
// or above size it means the text was cut off.
int ds_stats_json(char* buf, size_t size) {
    if (buf == nullptr || size == 0) return 0;
    return std::snprintf(
        buf, size,
        "\"enabled\":%d,\"enters\":%" PRIu64 ",\"replays\":%" PRIu64 ",\"captures_armed\":%" PRIu64
        ",\"captures_ok\":%" PRIu64 ",\"captures_poisoned\":%" PRIu64 ",\"verify_fail\":%" PRIu64
        ",\"shards\":%u,\"bytes_replayed\":%" PRIu64 ",\"cyc_credited\":%" PRIu64
        ",\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,"
        "\"poison_dma\":%u,\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        s_enabled, s_st.enters, s_st.replays, s_st.captures_armed, s_st.captures_ok, s_st.captures_poisoned,
        s_st.verify_fail, s_st.shards, s_st.bytes_replayed, s_st.cyc_credited, g_ds_recording, s_st.last_key,
        s_st.last_poison_key, s_st.poison_mmio, s_st.poison_dma, s_st.poison_thread, s_st.poison_budget,
        s_st.poison_stale);
}

// Forgets shards, loaded keys, counters and the cache directory, and drops a running capture.
// Files on disk stay, and the footprint buffers are kept for the next arm.
void ds_reset(void) {
    for (auto& b : s_buckets) {
        // Unlink iteratively: a long chain must not recurse through its destructors.
        std::unique_ptr<Shard> s = std::move(b);
        while (s) s = std::move(s->next);
    }
    if (s_rd_flag) clear_footprint();
    g_ds_recording = 0;
    s_enabled = 0;
    s_poisoned = 0;
    s_arm_cpu = nullptr;
    s_arm_key = 0;
    s_loaded_n = 0;
    s_cache_dir.clear();
    s_st = Stats{};
}

}  // extern "C"
