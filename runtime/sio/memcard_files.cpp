// Memory-card images and their files. A card file is only ever replaced whole (temporary
// file, rename), only created when it is missing, and never written over when it could not
// be read: whatever the user has on disk survives every failure. A card the guest writes is
// saved by a writer thread (the fsyncs stay off the emulation thread); everything else, and
// every flush at exit, writes on the calling thread after the writer has finished. Each bound
// card holds a lock beside its file, so that a second program started on the same cards gets
// them read-only instead of overwriting the first one's saves.
#include "runtime/sio/memcard.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Keeps two card images in memory and moves them between memory and disk. Binding a slot takes the
// lock and then loads the file; a sector write changes the image, sets dirty and raises the
// generation. A changed image reaches the disk either as a copy handed to the writer thread, whose
// result harvest() checks against path and generation, or directly through flush_slot(). The cards
// array belongs to the main thread, and the writer works only on the copies in Writer, under its
// mutex. Entry points that change a binding call drain() first, so that no older write is still
// under way when the path changes.
struct CardSlot {
    uint8_t image[MEMCARD_BYTES];
    char path[MEMCARD_PATH_MAX];
    // Sector reads and writes need this to be 1. A slot whose file was refused keeps its path
    // while present is 0, so path and present have to be tested separately.
    int32_t present;
    int32_t dirty;
    int32_t write_failure_told;  // a failed write is reported once until one succeeds
    uint64_t generation;         // changes with every change of the image
    int lock = -1;               // the lock beside the card file; -1 when none is held
    std::string lock_path;
    std::string read_only;  // why this program may not write the card; empty when it may
};

CardSlot cards[2];
void (*s_notice)(const char* text) = nullptr;

// Cuts a longer path off at 511 characters without telling, so callers test the length first. Null
// gives an empty path, which means unbound.
void set_path(CardSlot& c, const char* p) {
    std::snprintf(c.path, sizeof c.path, "%s", p ? p : "");
}

// The longest path that fits has 511 characters, which leaves one byte for the terminator. Null
// does not fit.
bool path_fits(const char* p) { return p && std::strlen(p) < MEMCARD_PATH_MAX; }

// The last byte of a frame is the XOR of the 127 before it. With only 'M' (0x4D) and 'C' (0x43)
// set it becomes 0x0E.
void format_frame_xor(uint8_t* frame) {
    uint8_t x = 0;
    for (int i = 0; i < 127; ++i) x ^= frame[i];
    frame[127] = x;
}

// ---- The writer thread: the latest image of each slot, written whole.

struct Writer {
    // Guards the queue, the images and the results. Only the main thread touches started outside
    // it, and only the main thread sets it.
    std::mutex m;
    // wake tells the writer that a slot is queued; idle tells drain() that nothing is queued or
    // being written.
    std::condition_variable wake, idle;
    std::thread thread;
    bool started = false;
    // At most one image per slot waits here. Queueing again before the writer takes it overwrites
    // the waiting copy, so only the newest state is written.
    bool queued[2] = {};
    // Covers the time between taking an image off the queue and storing its result. Without it
    // drain() would see an empty queue and return while the file is still being replaced.
    bool busy = false;
    uint8_t image[2][MEMCARD_BYTES];
    std::string path[2];
    uint64_t generation[2] = {};
    // The last result per slot, taken by the main thread.
    bool result_ready[2] = {};
    // One result per slot: a later write replaces a result that was not taken yet, which loses
    // nothing because the later image is the newer one.
    bool result_ok[2] = {};
    uint64_t result_generation[2] = {};
    std::string result_path[2];
    std::string result_err[2];
};

Writer& writer() {
    static Writer* w = new Writer;  // lives for the whole process: the thread may outlive statics
    return *w;
}

void writer_main() {
    Writer& w = writer();
    // Static to keep 128 KiB off the thread's stack; this is sound because only one writer thread
    // is ever started.
    static uint8_t image[MEMCARD_BYTES];
    std::unique_lock<std::mutex> lk(w.m);
    for (;;) {
        w.wake.wait(lk, [&] { return w.queued[0] || w.queued[1]; });
        // Slot 0 goes first when both are queued; slot 1 stays queued and is taken on a later
        // round.
        const int n = w.queued[0] ? 0 : 1;
        w.queued[n] = false;
        w.busy = true;
        // Copies image, path and generation while the mutex is held, so that memcard_write_behind
        // may refill the slot's buffer during the file write without mixing two states in one
        // file.
        std::memcpy(image, w.image[n], MEMCARD_BYTES);
        const std::string path = w.path[n];
        const uint64_t gen = w.generation[n];
        // The file is replaced with the mutex released; otherwise the main thread would stand
        // still in harvest() or memcard_write_behind for as long as the disk takes.
        lk.unlock();
        std::string err;
        const bool ok =
            platform_replace_file(fs::path(path), std::string_view(reinterpret_cast<const char*>(image), MEMCARD_BYTES), &err);
        lk.lock();
        w.result_ready[n] = true;
        w.result_ok[n] = ok;
        // The generation of the image that was written, not the current one: harvest() needs it to
        // see whether the guest has changed the card since.
        w.result_generation[n] = gen;
        w.result_path[n] = path;
        w.result_err[n] = err;
        w.busy = false;
        // If a slot was queued during the write, the loop goes on and the signal waits until that
        // image is written too.
        if (!w.queued[0] && !w.queued[1]) w.idle.notify_all();
    }
}

// Leaves dirty set, so a later flush or write-behind tries again, but stays quiet until
// note_success resets the flag. A card written every second to a full disk gives one message, not
// one per second.
void tell_failure(int n, const std::string& err) {
    CardSlot& c = cards[n];
    if (c.write_failure_told) return;
    c.write_failure_told = 1;
    std::fprintf(stderr,
                 "kelvaroth: memory card %d could not be saved (%s); the previous card file is kept and the write "
                 "will be tried again\n",
                 n + 1, err.c_str());
    if (s_notice) {
        char text[96];
        std::snprintf(text, sizeof text, "Memory card %d could not be saved", n + 1);
        s_notice(text);
    }
}

// Call this only when the file holds the current image, because clearing dirty means that no later
// flush will write it.
void note_success(int n) {
    cards[n].dirty = 0;
    cards[n].write_failure_told = 0;
}

// Takes the writer's results (main thread).
void harvest() {
    Writer& w = writer();
    // Before the first write-behind there is no thread and there can be no result, so the mutex is
    // not needed.
    if (!w.started) return;
    bool ready[2], ok[2];
    uint64_t gen[2];
    std::string path[2], err[2];
    {
        // Results are copied out under the mutex and handled after it is released, so that the
        // messages and the notice callback never run while the writer is kept waiting.
        std::lock_guard<std::mutex> lk(w.m);
        for (int n = 0; n < 2; ++n) {
            ready[n] = w.result_ready[n];
            // Each result is taken once; a second harvest() without a new write changes nothing.
            w.result_ready[n] = false;
            ok[n] = w.result_ok[n];
            gen[n] = w.result_generation[n];
            path[n] = w.result_path[n];
            err[n] = w.result_err[n];
        }
    }
    for (int n = 0; n < 2; ++n) {
        if (!ready[n]) continue;
        CardSlot& c = cards[n];
        if (path[n] != c.path) continue;  // an old binding's write
        // A good write clears dirty only if the image has not changed since. For example,
        // generation 7 is queued, the guest writes a sector and makes it 8, then the writer
        // reports 7: the file is whole but older, so the card stays dirty until 8 is written.
        if (!ok[n]) tell_failure(n, err[n]);
        else if (gen[n] == c.generation) note_success(n);
    }
}

// Waits until the writer has nothing queued or in hand, then takes its results.
void drain() {
    Writer& w = writer();
    if (!w.started) return;
    {
        std::unique_lock<std::mutex> lk(w.m);
        // The mutex is released while waiting, which lets the writer store its result. The wait
        // ends at once when the writer is already idle.
        w.idle.wait(lk, [&] { return !w.queued[0] && !w.queued[1] && !w.busy; });
    }
    // The results have to be taken here, because callers look at dirty right afterwards and it
    // still has its old value until then.
    harvest();
}

// The one place where this thread writes a bound card, so the read-only rule is kept here: the
// reason goes to the caller as the error text and the file is not touched.
bool write_image(CardSlot& c, std::string* err) {
    if (!c.read_only.empty()) {
        if (err) *err = c.read_only;
        return false;
    }
    return platform_replace_file(fs::path(c.path),
                                 std::string_view(reinterpret_cast<const char*>(c.image), MEMCARD_BYTES), err);
}

// Writes a dirty bound slot on the calling thread; true when the file now holds the image.
bool flush_slot(int n) {
    // The writer has to finish first. An older image still queued could otherwise replace the file
    // after the newer one written below, and if the writer has just saved the current generation,
    // dirty is now clear and the second write is spared.
    drain();
    CardSlot& c = cards[n];
    // A clean slot counts as success without any write; a dirty slot without a path has nowhere to
    // go and returns false.
    if (!c.dirty || !c.path[0]) return !c.dirty;
    std::string err;
    if (write_image(c, &err)) {
        note_success(n);
        return true;
    }
    tell_failure(n, err);
    return false;
}

// ---- Locks beside the card files.

void release_lock(CardSlot& c) {
    platform_unlock_file(c.lock);
    c.lock = -1;
    c.lock_path.clear();
    c.read_only.clear();
}

// Locks the slot's card for this program. A card another program holds (or the other slot
// of this one) stays readable but is never written. A lock that cannot be made at all (a
// folder nobody may write) changes nothing: such a card cannot be written anyway.
void take_lock(int n) {
    CardSlot& c = cards[n];
    // Drops the old lock and the old read-only reason, since both belong to the previous path; the
    // steps below decide again for the new one.
    release_lock(c);
    if (!c.path[0]) return;
    // The name is built from what platform_link_target returns for the path, not from the path
    // itself. When that is cards/card1.mcd, the lock is cards/card1.mcd.lock.
    std::string lock_path = platform_link_target(fs::path(c.path)).string() + ".lock";
    const CardSlot& other = cards[1 - n];
    // lock_path is filled only while a lock is held, so this matches only a card that the other
    // slot has locked. Testing it before locking lets the message name the other slot instead of
    // another program.
    if (!other.lock_path.empty() && other.lock_path == lock_path) {
        // 2 - n is the other slot counted from 1: slot 0 names card 2, and slot 1 names card 1.
        c.read_only = "it is the same file as memory card " + std::to_string(2 - n);
        std::fprintf(stderr, "kelvaroth: memory card %d (%s) is the same file as memory card %d; it is read-only in this run\n",
                     n + 1, c.path, 2 - n);
        return;
    }
    std::string err;
    bool busy = false;
    c.lock = platform_lock_file(fs::path(lock_path), &err, &busy);
    if (c.lock >= 0) {
        c.lock_path = lock_path;
        return;
    }
    if (busy) {
        c.read_only = "another running program uses " + std::string(c.path);
        std::fprintf(stderr,
                     "kelvaroth: memory card %d (%s) is in use by another running program; it is read-only in this "
                     "run and saves to it will not be kept\n",
                     n + 1, c.path);
        if (s_notice) {
            char text[96];
            std::snprintf(text, sizeof text, "Memory card %d is read-only (in use elsewhere)", n + 1);
            s_notice(text);
        }
    }
}

// Only kMissing lets bind_and_load create a file. kRefused means that something is there which
// must be kept, so the two must not be merged.
enum class Load { kOk, kMissing, kRefused };

// Reads a card file into the slot's image. A file of another size or one that cannot be
// read is refused with a message and left as it is.
Load load_file(int n) {
    CardSlot& c = cards[n];
    std::string data, err;
    bool missing = false;
    if (!platform_read_file(fs::path(c.path), data, MEMCARD_BYTES, &err, &missing)) {
        if (missing) return Load::kMissing;
        std::fprintf(stderr, "kelvaroth: memory card %d refused (%s); the slot stays empty and the file is left as it is\n",
                     n + 1, err.c_str());
        return Load::kRefused;
    }
    // The copy below reads exactly 131,072 bytes from data, so a shorter file must not get past
    // this test.
    if (data.size() != MEMCARD_BYTES) {
        std::fprintf(stderr,
                     "kelvaroth: memory card %d refused: %s holds %zu bytes, not %u; the slot stays empty and the "
                     "file is left as it is\n",
                     n + 1, c.path, data.size(), unsigned(MEMCARD_BYTES));
        return Load::kRefused;
    }
    std::memcpy(c.image, data.data(), MEMCARD_BYTES);
    ++c.generation;
    return Load::kOk;
}

void bind_and_load(int n) {
    CardSlot& c = cards[n];
    // The lock comes before the load, because the missing-file case below has to know from
    // read_only whether this program may create the card.
    take_lock(n);
    switch (load_file(n)) {
        case Load::kOk: c.present = 1; break;
        case Load::kRefused: c.present = 0; break;
        case Load::kMissing: {
            memcard_format(c.image);
            ++c.generation;
            if (!c.read_only.empty()) {
                c.present = 1;  // the other program creates the file; this one only reads
                break;
            }
            std::string err;
            // A new card counts as present only once its file exists. If it cannot be created the
            // slot stays empty, so the guest does not save to a card that has no file.
            c.present = write_image(c, &err) ? 1 : 0;
            if (!c.present)
                std::fprintf(stderr, "kelvaroth: memory card %d cannot be created (%s); the slot stays empty\n", n + 1,
                             err.c_str());
            break;
        }
    }
    // The image was just read from the file or freshly formatted, so there is no guest data to
    // save yet.
    c.dirty = 0;
}

void refuse_long_path(int n, const char* what) {
    std::fprintf(stderr, "kelvaroth: memory card %d: %s is longer than %u characters; the slot stays empty\n", n + 1,
                 what, unsigned(MEMCARD_PATH_MAX - 1));
}

}  // namespace

extern "C" {

// Fills frame 0 with the "MC" mark, frames 1 to 15 with one empty directory entry per block, and
// frames 16 to 35 with a second kind of entry. Frames 36 to 62 stay zero, frame 63 repeats frame
// 0, and the rest is 0xFF. Each checksum is set after the other bytes of its frame.
void memcard_format(uint8_t image[MEMCARD_BYTES]) {
    if (!image) return;
    std::memset(image, 0, MEMCARD_BYTES);
    uint8_t* f0 = image;
    f0[0] = 'M';
    f0[1] = 'C';
    format_frame_xor(f0);
    for (uint32_t n = 1; n <= 15; ++n) {
        uint8_t* f = image + n * MEMCARD_FRAME_BYTES;
        // memcard_summary_path counts a block as used when the high half of this byte is 5, so
        // 0xA0 reads as free.
        f[0] = 0xA0;
        f[8] = f[9] = 0xFF;
        format_frame_xor(f);
    }
    for (uint32_t n = 16; n <= 35; ++n) {
        uint8_t* f = image + n * MEMCARD_FRAME_BYTES;
        std::memset(f, 0xFF, 4);
        f[8] = f[9] = 0xFF;
        format_frame_xor(f);
    }
    std::memcpy(image + 63 * MEMCARD_FRAME_BYTES, f0, MEMCARD_FRAME_BYTES);
    // Frames 64 to 1023 are the data: 960 frames or 122,880 bytes, which is 15 blocks of 64
    // frames.
    std::memset(image + 64 * MEMCARD_FRAME_BYTES, 0xFF, MEMCARD_BYTES - 64 * MEMCARD_FRAME_BYTES);
}

// Creates each parent in turn: for "saves/cards/" the end separator is dropped, then "saves" and
// "saves/cards" are created. Errors are ignored, since the folder may well exist already; a folder
// that is really unusable shows when the card file is opened or written.
void memcard_ensure_dir(const char* dir) {
    if (!dir || !dir[0]) return;
    if (!path_fits(dir)) {
        std::fprintf(stderr, "kelvaroth: the card folder %s is longer than %u characters; not created\n", dir,
                     unsigned(MEMCARD_PATH_MAX - 1));
        return;
    }
    char p[MEMCARD_PATH_MAX];
    std::snprintf(p, sizeof p, "%s", dir);
    size_t len = std::strlen(p);
    while (len > 1 && (p[len - 1] == '/' || p[len - 1] == '\\')) p[--len] = '\0';
    std::error_code ec;
    // Starts at 1 so that the leading slash of an absolute path is never cut down to an empty
    // name.
    for (size_t i = 1; i < len; ++i) {
        if (p[i] != '/' && p[i] != '\\') continue;
        p[i] = '\0';
        // Skips the drive part of a path such as "C:/cards", where the cut at index 2 leaves just
        // "C:".
        if (!(i == 2 && p[1] == ':')) fs::create_directory(p, ec);
        p[i] = '/';
    }
    fs::create_directory(p, ec);
}

// Starts both slots afresh: whatever they held is dropped without being written, so changes worth
// keeping have to be flushed before the call. A null config enables both slots with their default
// files.
void memcard_init_slots(const char* dir, const MemcardSlotConfig* config) {
    drain();
    for (CardSlot& c : cards) {
        // Both locks are released before either slot is bound again. Otherwise a new path for slot
        // 0 that slot 1 used until now would look like the same file in both slots.
        release_lock(c);
        std::memset(c.image, 0, sizeof c.image);
        c.path[0] = '\0';
        c.present = c.dirty = c.write_failure_told = 0;
        ++c.generation;
    }
    const bool dir_fits = !dir || path_fits(dir);
    if (dir_fits) memcard_ensure_dir(dir);
    for (int n = 0; n < 2; ++n) {
        const char* given = config ? (n == 0 ? config->path1 : config->path2) : nullptr;
        const int32_t enabled = config ? (n == 0 ? config->enabled1 : config->enabled2) : 1;
        if (!enabled) continue;
        char path[MEMCARD_PATH_MAX] = {};
        if (given && given[0]) {
            if (!path_fits(given)) {
                refuse_long_path(n, given);
                continue;
            }
            std::snprintf(path, sizeof path, "%s", given);
        } else if (dir) {
            // "/card1.mcd" adds 10 characters, so the longest folder that works has 501: 501 + 10
            // = 511.
            if (!dir_fits || std::strlen(dir) + std::strlen("/card1.mcd") >= MEMCARD_PATH_MAX) {
                refuse_long_path(n, (std::string("the card folder ") + dir).c_str());
                continue;
            }
            std::snprintf(path, sizeof path, "%s/card%d.mcd", dir, n + 1);
        } else {
            continue;
        }
        set_path(cards[n], path);
        bind_and_load(n);
    }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

int32_t memcard_format_file(const char* path) {
    if (!path || !path[0]) return -1;
    // Static to keep 128 KiB off the stack, which makes the function unfit for calls from two
    // threads at once.
    static uint8_t image[MEMCARD_BYTES];
    memcard_format(image);
    std::string err;
    if (!platform_replace_file(fs::path(path), std::string_view(reinterpret_cast<const char*>(image), MEMCARD_BYTES),
                               &err)) {
        std::fprintf(stderr, "kelvaroth: cannot write a formatted memory card: %s\n", err.c_str());
        return -1;
    }
    return 0;
}

// Returns 0 even when the file is missing; the caller learns that from opened. Only a null out
// gives -1.
int32_t memcard_summary_path(const char* path, MemcardSummary* out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    out->capacity = 15;
    if (!path || !path[0]) return 0;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    out->opened = 1;
    // One byte more than a card, so that a longer file shows itself: 131,073 bytes read means it
    // is not a card, while bytes_read still reports 131,072.
    static uint8_t image[MEMCARD_BYTES + 1];
    const size_t got = std::fread(image, 1, sizeof image, f);
    std::fclose(f);
    out->bytes_read = int64_t(got < MEMCARD_BYTES ? got : MEMCARD_BYTES);
    // A longer file is not a card image either.
    if (got == MEMCARD_BYTES && image[0] == 'M' && image[1] == 'C') {
        out->valid = 1;
        for (int b = 0; b < 15; ++b) {
            // Block b is described by frame b + 1, so block 0 is judged by the byte at offset 128.
            // 0x51 counts as used, 0xA0 does not.
            if ((image[(b + 1) * MEMCARD_FRAME_BYTES] & 0xF0) == 0x50) {
                out->used[b] = 1;
                ++out->used_blocks;
            }
        }
    }
    std::error_code ec;
    const auto t = fs::last_write_time(path, ec);
    if (!ec) {
        const auto sys = std::chrono::file_clock::to_sys(t);
        out->mtime = int64_t(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count());
    }
    return 0;
}

int32_t memcard_is_present(uint32_t slot) { return slot <= 1 ? cards[slot].present : 0; }

int32_t memcard_read_sector(uint32_t slot, uint32_t sector, uint8_t out[MEMCARD_FRAME_BYTES]) {
    if (slot > 1 || sector >= MEMCARD_FRAMES || !cards[slot].present || !out) return -1;
    std::memcpy(out, cards[slot].image + sector * MEMCARD_FRAME_BYTES, MEMCARD_FRAME_BYTES);
    return 0;
}

// Changes memory only; the file follows with a flush or write-behind. The new generation keeps a
// write already under way from marking this change as saved.
int32_t memcard_write_sector(uint32_t slot, uint32_t sector, const uint8_t in[MEMCARD_FRAME_BYTES]) {
    if (slot > 1 || sector >= MEMCARD_FRAMES || !cards[slot].present || !in) return -1;
    std::memcpy(cards[slot].image + sector * MEMCARD_FRAME_BYTES, in, MEMCARD_FRAME_BYTES);
    cards[slot].dirty = 1;
    ++cards[slot].generation;
    return 0;
}

void memcard_flush(uint32_t slot) {
    if (slot <= 1) flush_slot(int(slot));
}

void memcard_flush_all(void) {
    memcard_flush(0);
    memcard_flush(1);
}

void memcard_write_behind(uint32_t slot) {
    if (slot > 1) return;
    // Takes finished results first, so that an image the writer has just saved is no longer dirty
    // and is not queued a second time.
    harvest();
    CardSlot& c = cards[slot];
    if (!c.dirty || !c.path[0]) return;
    if (!c.read_only.empty()) {
        tell_failure(int(slot), c.read_only);
        return;
    }
    Writer& w = writer();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.started) {
        w.started = true;
        // The thread starts on the first save. It blocks on the mutex held here until the image
        // below is queued, so its first wait finds work at once.
        w.thread = std::thread(writer_main);
        w.thread.detach();
    }
    // The writer gets its own copy, so the guest may go on changing c.image as soon as this
    // returns.
    std::memcpy(w.image[slot], c.image, MEMCARD_BYTES);
    w.path[slot] = c.path;
    w.generation[slot] = c.generation;
    w.queued[slot] = true;
    w.wake.notify_one();
}

void memcard_poll(void) { harvest(); }

void memcard_settle(void) { drain(); }

// Waits for the writer before counting, so a save still under way is not taken for a lost one.
// Unbound slots do not count.
int32_t memcard_unsaved(void) {
    drain();
    int32_t n = 0;
    for (const CardSlot& c : cards) n += (c.dirty && c.path[0]) ? 1 : 0;
    return n;
}

void memcard_set_notice(void (*notice)(const char* text)) { s_notice = notice; }

int32_t memcard_debug_info(uint32_t slot, const char** path, uint8_t first_two[2], int32_t* present,
                           int32_t* dirty) {
    if (slot > 1) return -1;
    const CardSlot& c = cards[slot];
    // Points into the slot itself: the text changes when the slot is bound to another path.
    if (path) *path = c.path;
    if (first_two) first_two[0] = c.image[0], first_two[1] = c.image[1];
    if (present) *present = c.present;
    if (dirty) *dirty = c.dirty;
    return 0;
}

uint32_t memcard_debug_read_buffer(uint32_t slot, uint32_t offset, uint32_t length, uint8_t* out) {
    if (slot > 1 || !cards[slot].present || offset > MEMCARD_BYTES - 1 || length == 0 || !out) return 0;
    // Compares with the space left rather than adding offset and length, which could wrap around.
    // At offset 131,000 a request for 200 bytes gives 72.
    const uint32_t n = length < MEMCARD_BYTES - offset ? length : MEMCARD_BYTES - offset;
    std::memcpy(out, cards[slot].image + offset, n);
    return n;
}

int32_t memcard_export_raw(uint32_t slot, uint8_t out[MEMCARD_BYTES]) {
    if (slot > 1 || !out || !cards[slot].present) return -1;
    std::memcpy(out, cards[slot].image, MEMCARD_BYTES);
    return 0;
}

// Needs a bound path but not a present card: the slot becomes present with the new image.
int32_t memcard_import_raw(uint32_t slot, const uint8_t in[MEMCARD_BYTES]) {
    if (slot > 1 || !in || !cards[slot].path[0]) return -1;
    drain();
    CardSlot& c = cards[slot];
    std::memcpy(c.image, in, MEMCARD_BYTES);
    ++c.generation;
    c.present = 1;
    c.dirty = 1;
    return flush_slot(int(slot)) ? 0 : -1;
}

int32_t memcard_rebind_dir(const char* dir) {
    if (!dir || !dir[0]) return -1;
    if (std::strlen(dir) + std::strlen("/card1.mcd") >= MEMCARD_PATH_MAX) {
        std::fprintf(stderr, "kelvaroth: the card folder %s is longer than %u characters; the cards stay where they are\n",
                     dir, unsigned(MEMCARD_PATH_MAX - 1));
        return -1;
    }
    // Writes for the old folder have to finish first, since harvest() drops results whose path is
    // no longer the slot's.
    drain();
    memcard_ensure_dir(dir);
    for (int n = 0; n < 2; ++n) {
        CardSlot& c = cards[n];
        if (!c.present && !c.path[0]) continue;
        char path[MEMCARD_PATH_MAX];
        std::snprintf(path, sizeof path, "%s/card%d.mcd", dir, n + 1);
        set_path(c, path);
        take_lock(n);
        // Marks even an unchanged image dirty, because flush_slot writes nothing for a clean slot
        // and the new folder would not get the card.
        c.dirty = 1;
        // A failure at the old place may have been told already; clearing this lets one at the new
        // place be reported as well.
        c.write_failure_told = 0;
        flush_slot(n);
    }
    return 0;
}

// Moves only the binding: the image is neither loaded nor written here, and present and dirty keep
// their values unless the path is null or empty, which unbinds the slot. memcard_reload_bound
// reads the file at the new path.
int32_t memcard_rebind_path(uint32_t slot, const char* path) {
    if (slot > 1) return -1;
    drain();
    CardSlot& c = cards[slot];
    if (!path || !path[0]) {
        release_lock(c);
        c.path[0] = '\0';
        c.present = 0;
        c.dirty = 0;
        return 0;
    }
    if (!path_fits(path)) {
        refuse_long_path(int(slot), path);
        return -1;
    }
    set_path(c, path);
    c.write_failure_told = 0;
    const char* sep = nullptr;
    for (const char* p = c.path; *p; ++p)
        if (*p == '/' || *p == '\\') sep = p;
    // A separator in first place, as in "/card1.mcd", leaves no folder name to create.
    if (sep && sep != c.path) {
        const std::string dir(c.path, size_t(sep - c.path));
        memcard_ensure_dir(dir.c_str());
    }
    take_lock(int(slot));
    return 0;
}

int32_t memcard_rebind_paths(const char* path1, const char* path2) {
    drain();
    const char* given[2] = {path1, path2};
    for (int n = 0; n < 2; ++n) {
        // A null or empty path leaves that slot bound as it was, unlike memcard_rebind_path, where
        // it unbinds.
        if (!given[n] || !given[n][0]) continue;
        if (!path_fits(given[n])) {
            refuse_long_path(n, given[n]);
            continue;
        }
        set_path(cards[n], given[n]);
        take_lock(n);
    }
    return 0;
}

// Reads the files again and drops unsaved changes. Unlike binding, it does not create a missing
// file: the slot is then not present, and the old bytes in its image cannot be reached by sector
// reads.
int32_t memcard_reload_bound(void) {
    drain();
    for (int n = 0; n < 2; ++n) {
        CardSlot& c = cards[n];
        c.present = c.path[0] && load_file(n) == Load::kOk ? 1 : 0;
        c.dirty = 0;
    }
    return 0;
}

}  // extern "C"
