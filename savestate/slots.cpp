/*
 * Keeps save-state files in numbered slots and carries out saves and loads in two stages. A
 * request only records a slot, or a staged memory image, in the shared state s; savestate_poll
 * later does the work, when the guest reaches a point it can resume from. A save may be put off
 * over several polls, while a successful load ends by continuing the guest and does not come back.
 * Results are left in flags and a status record that callers collect afterwards.
 * savestate_configure has to run before requests or slot access succeed, and the disc scope is
 * best set before it.
 */
#include "savestate/slots.h"


#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <new>
#include <cctype>

#include "config/switches.h"
#include "runtime/core/session_port.h"
#include "platform/platform.h"
#include "runtime/core/clock.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/scheduler.h"
#include "runtime/core/threads.h"
#include "runtime/gpu/gpu.h"
#include "savestate/boot_state.h"
#include "savestate/savestate_services.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPathMax = 511;

struct SlotState {
    bool configured = false;
    uint32_t bios_checksum = 0;
    uint32_t entry_pc = 0;
    std::string root, bios_token, dir, disc_token;
    uint32_t openbios_wordsum = 0;
    // A slot number while a request waits for savestate_poll, -1 when there is none. A newer
    // request overwrites the older one.
    int save_pending = -1, load_pending = -1;
    // The slot whose waiting time is running from save_defer_t0; -1 makes the next unsafe poll
    // start the clock afresh.
    int save_defer_slot = -1;
    double save_defer_t0 = 0;
    // Image staged in memory for the next load. has_blob, not the string's length, decides whether
    // run_load uses it in place of the slot's file.
    std::string load_blob;
    bool has_blob = false;
    // Outcomes kept until the matching savestate_take_ function reads and clears them, or a new
    // request of that kind resets them.
    bool load_completed = false, load_failed = false, save_failed = false;
    uint32_t last_save_pc = 0;
    // Goes up once for each finished operation, so a reader polling the status can tell a new
    // result from an old one with the same values.
    uint32_t status_generation = 0;
    bool status_pending = false;
    int status_last_ok = 0;
    bool status_last_load = false;
    int status_last_slot = -1;
};
SlotState s;

void status_begin(bool load, int slot) {
    s.status_pending = true;
    s.status_last_load = load;
    s.status_last_slot = slot;
}

void status_finish(int ok) {
    s.status_pending = false;
    s.status_last_ok = ok;
    ++s.status_generation;
}

// For entry 0x80010000, disc 2 and slot 3 the name is state_80010000_disc2_slot03.pst. With an
// empty directory the bare name is returned, which is relative to the working directory.
std::string slot_file(int slot, const char* ext) {
    char name[96];
    std::snprintf(name, sizeof name, "state_%08X%s_slot%02d%s", s.entry_pc, s.disc_token.c_str(), slot, ext);
    return s.dir.empty() ? std::string(name) : s.dir + "/" + name;
}

bool slot_usable(int slot) { return s.configured && slot >= 0 && slot < PSX_SAVE_SLOTS; }

// "state_", 1 to 8 hexadecimal digits, "_slot", two digits, ".pst".
bool legacy_slot_name(const std::string& n) {
    if (n.rfind("state_", 0) != 0) return false;
    size_t i = 6, hex = 0;
    while (i < n.size() && std::isxdigit(static_cast<unsigned char>(n[i]))) ++i, ++hex;
    if (hex < 1 || hex > 8) return false;
    // A name with a disc token stops here: in state_80010000_disc2_slot03.pst the digits are
    // followed by "_disc", so it is not taken for an older file.
    if (n.compare(i, 5, "_slot") != 0) return false;
    i += 5;
    // The length test comes first, so both digit reads and the compare at i + 2 stay inside the
    // string.
    if (i + 2 > n.size() || !std::isdigit(static_cast<unsigned char>(n[i])) ||
        !std::isdigit(static_cast<unsigned char>(n[i + 1])))
        return false;
    return n.compare(i + 2, std::string::npos, ".pst") == 0;
}

// Sorts older slot files from the root into one folder per BIOS. The marker file makes this happen
// once per root; it is written even when files were skipped, so those stay in the root and are not
// tried again.
void migrate_legacy(void) {
    const std::string marker = s.root + "/.pst_bios_isolated";
    std::error_code ec;
    if (fs::exists(marker, ec)) return;
    ensure_dir(s.root.c_str());
    int moved = 0, skipped = 0;
    for (const auto& e : fs::directory_iterator(s.root, ec)) {
        if (e.is_directory(ec)) continue;
        const std::string name = e.path().filename().string();
        if (!legacy_slot_name(name)) continue;
        // The default folder, also kept when the file cannot be opened or its header does not
        // match.
        const char* folder = "scph1001";
        if (FILE* f = std::fopen(e.path().c_str(), "rb")) {
            uint32_t head[3];
            // Goes to openbios only if the third header word equals the configured word sum; a sum
            // of 0 means none is known and matches nothing.
            if (std::fread(head, 1, 12, f) == 12 && head[0] == PSX_STATE_MAGIC &&
                (head[1] == 7 || head[1] == 8) && s.openbios_wordsum != 0 && head[2] == s.openbios_wordsum)
                folder = "openbios";
            // Closed before the rename below, because Windows does not normally move a file that
            // is still open.
            std::fclose(f);
        }
        const std::string dest_dir = s.root + "/" + folder;
        ensure_dir(dest_dir.c_str());
        const fs::path dest = fs::path(dest_dir) / name;
        // A file already in the destination wins; the older one is left where it is, not written
        // over it.
        if (fs::exists(dest, ec)) {
            ++skipped;
            continue;
        }
        fs::rename(e.path(), dest, ec);
        if (ec) {
            ++skipped;
            ec.clear();
        } else {
            ++moved;
        }
    }
    if (FILE* m = std::fopen(marker.c_str(), "wb")) {
        std::fprintf(m, "kelvaroth-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
        std::fclose(m);
    }
    if (moved || skipped) {
        std::printf("kelvaroth: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved, skipped,
                    s.root.c_str());
        std::fflush(stdout);
    }
}

// Only counts and reports. The files are not renamed, since their names do not tell the disc, and
// slot_file will not produce such names while a disc token is set.
void count_undisced(void) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(s.dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("state_", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".pst") == 0 &&
            name.find("_disc") == std::string::npos)
            ++n;
    }
    if (n > 0) {
        std::printf("kelvaroth: %d savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
                    "which disc they were taken on, so rename with the disc token to use one.\n",
                    n, s.dir.c_str());
        std::fflush(stdout);
    }
}

bool is_vector(uint32_t pc) { return pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u; }

void notify(int is_load, int slot, int ok) { psx_frontend_on_savestate_notify(is_load, slot, ok); }

int request_save(int slot) {
    if (slot < 0 || slot >= PSX_SAVE_SLOTS) return 0;
    if (!s.configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        return 0;
    }
    s.save_failed = false;
    s.last_save_pc = 0;
    // Restarts the waiting time, so a repeated request for the same slot gets its full two
    // seconds.
    s.save_defer_slot = -1;
    s.save_pending = slot;
    status_begin(false, slot);
    return 1;
}

int request_load(int slot) {
    if (slot < 0 || slot >= PSX_SAVE_SLOTS) return 0;
    if (!s.configured) {
        std::fprintf(stderr, "savestate: not configured\n");
        return 0;
    }
    // Refused at the request, before anything is staged, because run_load finishes by handing the
    // loaded address to the scheduler.
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
                             "load states.\n");
        return 0;
    }
    s.load_failed = false;
    s.load_completed = false;
    s.load_pending = slot;
    status_begin(true, slot);
    return 1;
}

// Asked by the ordinary requests only; the _protocol variants leave it out so that the synced
// netplay path can still save and load.
bool netplay_refuses(void) {
    if (!psx_netplay_active()) return false;
    if (psx_netplay_is_host())
        std::fprintf(stderr, "savestate: during netplay use host Shift+F / F (synced path)\n");
    else
        std::fprintf(stderr, "savestate: netplay guest cannot save/load (host-only)\n");
    return true;
}

// Gives up a save that found no resume point in time. Both slot fields are cleared, so the next
// poll does not try again. Messages show slot + 1, as users count from 1.
void save_failed(int slot, uint32_t hint, const CPUState* cpu) {
    s.save_pending = -1;
    s.save_defer_slot = -1;
    s.save_failed = true;
    s.last_save_pc = 0;
    status_finish(0);
    std::fprintf(stderr,
                 "savestate: SAVE FAILED slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X "
                 "last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 slot + 1, hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                 psx_netplay_rb_sticky_bb_pc(), cpu->gpr[31], psx_irq_resume_context_snapshot_safe(),
                 psx_irq_resume_context_snapshot_site());
    notify(0, slot, 0);
}

// Returns false while the save is deferred (a pending load then waits as well).
bool run_save(CPUState* cpu, uint32_t hint) {
    const int slot = s.save_pending;
    const uint32_t pc = savestate_choose_resume_pc(cpu, hint);
    // Without a hint the chosen address must also be where the registers stand now. Comparing the
    // low 29 bits lets mirrors of one address match: 0x80010000 and 0xA0010000 both give
    // 0x00010000.
    const bool safe = pc != 0 && psx_irq_resume_context_snapshot_safe_at(pc) &&
                      (hint != 0 || (pc & 0x1FFFFFFFu) == (cpu->pc & 0x1FFFFFFFu));
    if (!safe) {
        // True only at the first unsafe poll for this request, so the clock is set once and the
        // message is not repeated at every poll.
        if (s.save_defer_slot != slot) {
            s.save_defer_slot = slot;
            s.save_defer_t0 = boot_state_mono_ms();
            std::fprintf(stderr,
                         "savestate: deferring slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X "
                         "last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                         slot + 1, hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc(),
                         psx_netplay_rb_sticky_bb_pc(), cpu->gpr[31], psx_irq_resume_context_snapshot_safe(),
                         psx_irq_resume_context_snapshot_site());
        }
        // save_pending stays set, so the next poll tries again. With the first refusal at 5000 ms,
        // the save fails at the first unsafe poll from 7000 ms on; time is checked only when a
        // poll comes.
        if (boot_state_mono_ms() - s.save_defer_t0 < 2000.0) return false;
        save_failed(slot, hint, cpu);
        return true;
    }
    // Cleared before writing: a failed write ends the request and is not retried.
    s.save_pending = -1;
    s.save_defer_slot = -1;
    if (hint == 0) std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot + 1, pc);
    int ok = 0;
    std::string path;
    if (slot_usable(slot)) {
        path = slot_file(slot, ".pst");
        ensure_dir(s.dir.c_str());
        // The image must hold the chosen resume address, but the running guest's own pc must not
        // change, so a copy is edited.
        CPUState copy = *cpu;
        copy.pc = pc;
        ok = boot_state_save(&copy, s.bios_checksum, s.entry_pc, path.c_str());
    }
    if (ok) {
        s.last_save_pc = pc;
        s.save_failed = false;
        // The thumbnail's result is ignored; a state without its picture still counts as saved.
        savestate_capture_thumb(slot);
    } else {
        s.save_failed = true;
        s.last_save_pc = 0;
    }
    status_finish(ok);
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot + 1, pc,
                 path.empty() ? "(no path)" : path.c_str());
    notify(0, slot, ok);
    return true;
}

// A loaded machine must be able to go on where it was saved; asked before the load is kept.
uint32_t s_refused_resume_pc = 0;
// Set by accept_resume so that run_load can tell a refused resume address from other load
// failures, which all return 0.
bool s_resume_refused = false;
int accept_resume(const CPUState* cpu) {
    if (savestate_resume_pc_ok(cpu->pc)) return 1;
    s_resume_refused = true;
    s_refused_resume_pc = cpu->pc;
    return 0;
}

void run_load(CPUState* cpu) {
    const int slot = s.load_pending;
    // Cleared first because the success path never returns here; left set, the same load would run
    // again at the next poll.
    s.load_pending = -1;
    const double t0 = boot_state_mono_ms();
    // A staged image takes precedence over the slot's file; the slot number then serves only
    // messages and notifications.
    const bool blob = s.has_blob;
    const char* mark = blob ? " [blob]" : "";
    s_resume_refused = false;
    int ok = 0;
    if (blob) {
        ok = boot_state_load_buffer_checked(reinterpret_cast<const uint8_t*>(s.load_blob.data()), s.load_blob.size(),
                                            s.bios_checksum, s.entry_pc, cpu, accept_resume);
        if (s_resume_refused)
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d \xE2\x80\x94 resume pc=0x%08X (null/undispatchable)%s\n",
                         slot + 1, s_refused_resume_pc, mark);
        if (!ok)
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", s.load_blob.size(),
                         s.entry_pc);
        // The image is used once, whether the load worked or not. It has to go before the resume
        // at the end, since no code after that call runs, and savestate_pending would go on
        // reporting work while has_blob is set.
        s.load_blob.clear();
        s.load_blob.shrink_to_fit();
        s.has_blob = false;
    } else if (slot_usable(slot)) {
        const std::string path = slot_file(slot, ".pst");
        ok = boot_state_load_checked(path.c_str(), s.bios_checksum, s.entry_pc, cpu, accept_resume);
        if (s_resume_refused)
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d \xE2\x80\x94 resume pc=0x%08X (null/undispatchable)%s\n",
                         slot + 1, s_refused_resume_pc, mark);
        if (!ok) std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot + 1, path.c_str());
    } else {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot + 1);
    }
    // A failed load returns to the poll, and the guest goes on from there.
    if (!ok) {
        s.load_failed = true;
        notify(1, slot, 0);
        status_finish(0);
        return;
    }
    const double t1 = boot_state_mono_ms();
    // Both resyncs come after the restored state is in place and before the front end hooks and
    // the guest run on it.
    psx_cycles_resync_after_restore(cpu);
    interrupts_resync_after_restore();
    // No drive boost here: sectors pulled in faster than the guest takes them are lost, and
    // the loaded run must go on exactly as the run that was saved.
    s.load_completed = true;
    // Status, flag and notification must all be settled before psx_scheduler_resume_at.
    status_finish(1);
    psx_frontend_on_savestate_loaded();
    const double t2 = boot_state_mono_ms();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot + 1, cpu->pc, t1 - t0, t2 - t1, t2 - t0, mark);
    notify(1, slot, 1);
    // Does not return. The path string above lives in an inner block and is already released; an
    // owning object still in scope here might never be destroyed.
    psx_scheduler_resume_at(cpu->pc);
}

}  // namespace

extern "C" {

// Makes each parent in turn: "a/b/c/" creates a, a/b and a/b/c. The loop starts at 1 so that a
// leading slash is not taken for an empty name. Results are not checked, so a failure shows up
// only when a file is written.
void ensure_dir(const char* path) {
    if (!path || !*path) return;
    std::string p(path);
    if (p.size() > kPathMax) return;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/' || p[i] == '\\') platform_make_dir(p.substr(0, i).c_str());
    platform_make_dir(p.c_str());
}

// Disc 2 gives "_disc2"; 0 or less gives no token. File names change at once, but the notice about
// files without a token comes only from savestate_configure, so the scope should be set before it.
void savestate_set_disc_scope(int disc) {
    s.disc_token = disc > 0 ? "_disc" + std::to_string(disc) : std::string();
}

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry, const char* bios_token,
                         uint32_t openbios_wordsum) {
    s.bios_checksum = bios_checksum;
    s.entry_pc = entry;
    s.configured = true;
    std::string r = root ? root : "";
    if (r.size() > kPathMax) r.resize(kPathMax);
    // An empty root still counts as configured; slot names are then relative to the working
    // directory.
    if (r.empty()) {
        s.dir.clear();
        return;
    }
    // Without a BIOS token the files lie directly in the given folder and no older files are
    // moved.
    if (!bios_token || !*bios_token) {
        s.dir = r;
        ensure_dir(s.dir.c_str());
        return;
    }
    while (r.size() > 1 && (r.back() == '/' || r.back() == '\\')) r.pop_back();
    s.root = r;
    s.bios_token.assign(bios_token, std::strlen(bios_token) > 31 ? 31 : std::strlen(bios_token));
    // Must be set, like s.root, before migrate_legacy, which reads both to choose the folders.
    s.openbios_wordsum = openbios_wordsum;
    migrate_legacy();
    s.dir = s.root + "/" + s.bios_token;
    // ensure_dir ignores paths over 511 characters, so a folder that would be too long falls back
    // to the root.
    if (s.dir.size() > kPathMax) s.dir = s.root;
    ensure_dir(s.dir.c_str());
    if (!s.disc_token.empty()) count_undisced();
}

const char* savestate_dir(void) { return s.dir.c_str(); }
const char* savestate_root_dir(void) { return s.root.c_str(); }
const char* savestate_bios_token(void) { return s.bios_token.c_str(); }
uint32_t savestate_openbios_wordsum(void) { return s.openbios_wordsum; }

void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry) {
    if (bios_checksum) *bios_checksum = s.bios_checksum;
    if (entry) *entry = s.entry_pc;
}

int savestate_slot_path(int slot, char* buf, size_t cap) {
    if (!buf || cap == 0 || !slot_usable(slot)) return 0;
    const std::string p = slot_file(slot, ".pst");
    // Room for the final zero is needed: a path of 40 characters takes a cap of at least 41. On
    // failure the buffer is left untouched.
    if (p.size() >= cap) return 0;
    std::memcpy(buf, p.c_str(), p.size() + 1);
    return 1;
}

int savestate_slot_mtime(int slot, time_t* out) {
    if (out) *out = 0;
    if (!slot_usable(slot)) return 0;
    uint64_t size = 0;
    int64_t mtime = 0;
    // An empty file counts as no save, for savestate_slot_exists as well.
    if (!platform_regular_file_info(slot_file(slot, ".pst"), &size, &mtime) || size == 0) return 0;
    if (out) *out = time_t(mtime);
    return 1;
}

int savestate_slot_exists(int slot) { return savestate_slot_mtime(slot, nullptr); }

void savestate_sample_display(uint32_t* pixels, uint32_t disabled_pixel) {
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // A size of zero or less is replaced by 320 x 240. Sampling takes the nearest lower pixel: at
    // width 320, column 127 reads display column 317.
    const int w = info.width > 0 ? info.width : 320, h = info.height > 0 ? info.height : 240;
    for (int y = 0; y < PSX_THUMB_H; ++y)
        for (int x = 0; x < PSX_THUMB_W; ++x)
            pixels[y * PSX_THUMB_W + x] =
                info.disabled ? disabled_pixel
                              : (gpu_display_pixel_argb(&info, x * w / PSX_THUMB_W, h * y / PSX_THUMB_H) | 0xFF000000u);
}

int savestate_capture_thumb(int slot) {
    if (!slot_usable(slot)) return 0;
    // Three header words and the pixels, 12 + 4 * 128 * 96 = 49164 bytes, built whole in memory
    // and handed over in one replacement.
    std::string file(12 + 4 * PSX_THUMB_W * PSX_THUMB_H, '\0');
    const uint32_t head[3] = {PSX_THUMB_MAGIC, PSX_THUMB_W, PSX_THUMB_H};
    std::memcpy(file.data(), head, 12);
    savestate_sample_display(reinterpret_cast<uint32_t*>(file.data() + 12), 0xFF000000u);
    std::string err;
    if (platform_replace_file(slot_file(slot, ".thumb"), file, &err)) return 1;
    std::fprintf(stderr, "savestate: thumbnail of slot %d not written: %s\n", slot + 1, err.c_str());
    return 0;
}

int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height) {
    // No scaling is done, so only exactly 128 x 96 is accepted.
    if (!pixels || width != PSX_THUMB_W || height != PSX_THUMB_H || !slot_usable(slot)) return 0;
    FILE* f = std::fopen(slot_file(slot, ".thumb").c_str(), "rb");
    if (!f) return 0;
    uint32_t head[3];
    bool ok = std::fread(head, 1, 12, f) == 12 && head[0] == PSX_THUMB_MAGIC && head[1] == PSX_THUMB_W &&
              head[2] == PSX_THUMB_H;
    // A short file returns 0 but may already have overwritten part of pixels.
    if (ok) ok = std::fread(pixels, 4, size_t(PSX_THUMB_W) * PSX_THUMB_H, f) == size_t(PSX_THUMB_W) * PSX_THUMB_H;
    std::fclose(f);
    return ok;
}

int savestate_read_slot(int slot, uint8_t** out, size_t* out_size) {
    if (out) *out = nullptr;
    if (out_size) *out_size = 0;
    if (!out || !out_size || !slot_usable(slot)) return 0;
    std::string data;
    if (!platform_read_file(slot_file(slot, ".pst"), data, PSX_SLOT_READ_MAX) || data.empty()) return 0;
    // Allocated with malloc because ownership passes to the caller, who releases it with free, as
    // savestate_slot_compatible does.
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(data.size()));
    if (!buf) return 0;
    std::memcpy(buf, data.data(), data.size());
    *out = buf;
    *out_size = data.size();
    return 1;
}

int savestate_write_slot(int slot, const uint8_t* data, size_t length) {
    if (!data || length == 0) return 0;
    if (!slot_usable(slot)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                     s.dir.c_str(), int(s.configured));
        return 0;
    }
    ensure_dir(s.dir.c_str());
    const std::string path = slot_file(slot, ".pst");
    std::string err;
    if (platform_replace_file(path, std::string_view(reinterpret_cast<const char*>(data), length), &err)) return 1;
    std::fprintf(stderr, "savestate: write_slot('%s') failed: %s\n", path.c_str(), err.c_str());
    return 0;
}

int savestate_slot_compatible(int slot, char* reason, size_t cap) {
    // Returns 0 so that each refusal can fill in the reason and return in one statement.
    auto say = [&](const char* text) {
        if (reason && cap) std::snprintf(reason, cap, "%s", text);
        return 0;
    };
    if (reason && cap) reason[0] = 0;
    if (!s.configured) return say("not_configured");
    uint8_t* image = nullptr;
    size_t size = 0;
    // "missing" also covers a bad slot number, an empty file and one that could not be read.
    if (!savestate_read_slot(slot, &image, &size)) return say("missing");
    const int ok = boot_state_check_buffer(image, size, s.bios_checksum, s.entry_pc, reason, cap);
    std::free(image);
    return ok;
}

int savestate_request_save(int slot) {
    // The slot is tested first, so a bad number is refused without printing the netplay message.
    if (slot < 0 || slot >= PSX_SAVE_SLOTS || netplay_refuses()) return 0;
    return request_save(slot);
}

int savestate_request_load(int slot) {
    if (slot < 0 || slot >= PSX_SAVE_SLOTS || netplay_refuses()) return 0;
    return request_load(slot);
}

int savestate_request_save_protocol(int slot) { return request_save(slot); }

int savestate_request_load_protocol(int slot) {
    if (slot < 0 || slot >= PSX_SAVE_SLOTS) return 0;
    // request_load leaves a staged image alone, and run_load would prefer it to the slot's file,
    // so it is dropped here.
    s.load_blob.clear();
    s.has_blob = false;
    return request_load(slot);
}

int savestate_request_load_blob_protocol(const uint8_t* data, size_t size) {
    if (!s.configured) {
        std::fprintf(stderr, "savestate: load_blob — not configured\n");
        return 0;
    }
    // The size limit is checked before the copy is made.
    if (!data || size == 0 || size > PSX_STATE_MAX_BYTES) return 0;
    if (!psx_hle_scheduler_enabled()) {
        std::fprintf(stderr, "savestate: load_blob requires the HLE scheduler\n");
        return 0;
    }
    // The exception is turned into a 0 result here, since callers use a C interface.
    try {
        s.load_blob.assign(reinterpret_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
        return 0;
    }
    s.has_blob = true;
    s.load_failed = false;
    s.load_completed = false;
    // Slot 0 merely makes savestate_poll start run_load, which takes the staged image and does not
    // open that slot's file.
    s.load_pending = 0;
    return 1;
}

int savestate_pending(void) { return s.save_pending >= 0 || s.load_pending >= 0 || s.has_blob; }

// Writes the members without enclosing braces, for use inside a larger object. The result is the
// length snprintf wanted, so a value of cap or more means the text was cut.
int savestate_status_json(char* buf, size_t cap) {
    if (!buf || cap == 0) return 0;
    return std::snprintf(buf, cap, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                         s.status_generation, int(s.status_pending), s.status_last_ok,
                         s.status_last_load ? "load" : "save", s.status_last_slot);
}

int savestate_take_load_completed(void) { return std::exchange(s.load_completed, false); }
int savestate_take_load_failed(void) { return std::exchange(s.load_failed, false); }
int savestate_take_save_failed(void) { return std::exchange(s.save_failed, false); }
uint32_t savestate_last_save_pc(void) { return s.last_save_pc; }

int savestate_resume_pc_ok(uint32_t pc) {
    // The cheap tests run first, so the dispatch lookups see only non-zero, word-aligned addresses
    // that are not vectors.
    return pc != 0 && (pc & 3) == 0 && !is_vector(pc) && psx_is_dispatchable(pc) && psx_dispatch_can_enter(pc);
}

uint32_t savestate_choose_resume_pc(const CPUState* cpu, uint32_t hint) {
    // Only the address at which this very check hands the guest back: the registers belong
    // there. An older address (the last check's, the return register) would resume the saved
    // registers in code they do not belong to, and the loaded run would go elsewhere.
    const uint32_t pc = psx_irq_resume_context_snapshot_site() ? psx_irq_resume_context_snapshot_pc()
                        : hint                                 ? hint
                                                               : cpu->pc;
    // One candidate is chosen and then tested; if it fails, no other is tried and 0 makes run_save
    // wait for a later poll.
    return savestate_resume_pc_ok(pc) ? pc : 0;
}

void savestate_poll(CPUState* cpu, uint32_t resume_pc) {
    if (s.save_pending < 0 && s.load_pending < 0) return;
    if (!cpu) return;
    // The save goes first because a successful load does not return, and so that the image holds
    // the machine from before the load.
    if (s.save_pending >= 0 && !run_save(cpu, resume_pc)) return;
    if (s.load_pending >= 0) run_load(cpu);
}

void savestate_stage_env_load_slot(void) {
    const char* v = kv::switch_text(kv::Switch::LoadSlot);
    if (!v || !*v) return;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure.
    errno = 0;
    const long slot = std::strtol(v, &end, 10);
    // Refuses text without digits, trailing characters such as "3x", overflow, and numbers outside
    // 0 to 11.
    if (end == v || *end || errno || slot < 0 || slot >= PSX_SAVE_SLOTS) {
        std::fprintf(stderr, "kelvaroth: WARNING: PSX_LOAD_SLOT='%s' is not a save-state slot (0 to %d); no state is "
                             "loaded\n",
                     v, PSX_SAVE_SLOTS - 1);
        return;
    }
    if (psx_netplay_active()) {
        std::printf("kelvaroth: PSX_LOAD_SLOT=%ld ignored (use the save-state menu after netplay starts)\n", slot);
        return;
    }
    // This only records the request; the load happens at a later savestate_poll, and it is refused
    // if savestate_configure has not run yet.
    if (savestate_request_load(int(slot))) std::printf("kelvaroth: PSX_LOAD_SLOT=%ld staged\n", slot);
}

void savestate_reset_for_tests(void) { s = SlotState{}; }

}  // extern "C"
