// Applying the committed plan: guarded main-executable writes at the game's entry and after
// save-state loads, and disc sector patches as the drive reads.
#include "mods/runtime/mod_runtime_state.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace KelvarothV4 {

namespace {

// With no read8 accessor installed each byte reads as 0, so a guard then passes only where it
// expects 0.
uint8_t guest_read(uint32_t addr) {
    const ModGuestAccess& g = mod_guest();
    return g.read8 ? g.read8(addr) : 0;
}

// Bytes go in one at a time, then the whole run is reported once to mark_code, after memory
// already holds the new contents. The mask drops the top three address bits, so a run at
// 0x80010000 is reported at 0x00010000.
void guest_write_run(uint32_t addr, const ModBytes& bytes) {
    const ModGuestAccess& g = mod_guest();
    if (g.write8)
        for (size_t i = 0; i < bytes.size(); ++i) g.write8(addr + uint32_t(i), bytes[i]);
    if (g.mark_code && !bytes.empty()) g.mark_code(addr & 0x1FFFFFFFu, uint32_t(bytes.size()));
}

void apply_main_write(const ModResolution::Write& w) {
    const uint32_t addr = uint32_t(w.address);
    // A write with fields puts down just those pieces and ignores its replacement; the guest bytes
    // between the fields stay as they are.
    if (w.fields.empty()) {
        guest_write_run(addr, w.replacement);
        return;
    }
    for (const ModResolution::Write::Field& f : w.fields) guest_write_run(addr + uint32_t(f.offset), f.bytes);
}

// Applies every main-executable write; the number applied.
size_t apply_main_writes(const ModResolution& plan) {
    size_t n = 0;
    for (const ModResolution::Write& w : plan.writes)
        if (w.target == ModPatchTarget::main_exe) {
            apply_main_write(w);
            ++n;
        }
    return n;
}

// The guest address of the first byte that differs from a write's expected bytes, or none.
bool first_guard_failure(const ModResolution& plan, uint32_t& where) {
    // Only reads, and runs over the whole plan, so a caller that tests this before
    // apply_main_writes never leaves a plan half applied. A write without expected bytes has no
    // guard and cannot fail here.
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe) continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t a = uint32_t(w.address) + uint32_t(i);
            if (guest_read(a) != w.expected[i]) {
                where = a;
                return true;
            }
        }
    }
    return false;
}

// The same, where a byte the plan itself would leave there also passes (a restored state
// that already carries the patch).
bool first_tolerant_guard_failure(const ModResolution& plan, uint32_t& where) {
    // Holds the byte that each patched address would have after the whole plan. It is filled in
    // plan order, so where two writes overlap the later one wins, just as in apply_main_writes.
    std::unordered_map<uint32_t, uint8_t> patched;
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe) continue;
        const uint32_t addr = uint32_t(w.address);
        if (w.fields.empty()) {
            for (size_t i = 0; i < w.replacement.size(); ++i) patched[addr + uint32_t(i)] = w.replacement[i];
        } else {
            // Field offsets count from the write's address: a two-byte field at offset 4 of a
            // write at 0x80010000 fills the keys 0x80010004 and 0x80010005.
            for (const ModResolution::Write::Field& f : w.fields)
                for (size_t j = 0; j < f.bytes.size(); ++j) patched[addr + uint32_t(f.offset) + uint32_t(j)] = f.bytes[j];
        }
    }
    for (const ModResolution::Write& w : plan.writes) {
        if (w.target != ModPatchTarget::main_exe) continue;
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t a = uint32_t(w.address) + uint32_t(i);
            const uint8_t have = guest_read(a);
            if (have == w.expected[i]) continue;
            // The choice is made byte by byte, so a guarded range may hold original bytes in one
            // place and patched bytes in another and still pass.
            const auto it = patched.find(a);
            if (it != patched.end() && it->second == have) continue;
            where = a;
            return true;
        }
    }
    return false;
}

// Highest byte (exclusive, relative to the write's offset) a disc write touches.
uint64_t write_extent(const ModResolution::Write& w) {
    // Expected bytes count too, because the guard compares them in the same buffer. With 8
    // expected bytes and a 4-byte field at offset 6 the extent is 10. The replacement counts only
    // without fields, since otherwise it is not written.
    uint64_t end = std::max<uint64_t>(w.expected.size(), w.fields.empty() ? w.replacement.size() : 0);
    for (const ModResolution::Write::Field& f : w.fields) end = std::max<uint64_t>(end, f.offset + f.bytes.size());
    return end;
}

// One pass over one sector; false when a guard failed (patching is then off for good).
bool patch_pass(RuntimeMods& s, uint32_t sector, bool raw, uint8_t* buffer, uint32_t size) {
    const ModSectorMap& writes = raw ? s.raw_write_sectors : s.user_write_sectors;
    const ModSectorMap& overlays = raw ? s.raw_overlay_sectors : s.user_overlay_sectors;
    const auto wit = writes.find(sector);
    const auto oit = overlays.find(sector);
    // A sector the plan does not touch is a success; false is kept for a failed guard.
    if (wit == writes.end() && oit == overlays.end()) return true;
    const ModResolution& plan = s.committed_plan;
    const ModPatchTarget target = raw ? ModPatchTarget::disc_raw : ModPatchTarget::disc_user;
    // Offsets count in whole sectors of the target; a short buffer limits what is patched.
    const uint64_t unit = raw ? kModRawSectorBytes : kModUserSectorBytes;
    // The maps are keyed by sector but the plan's offsets are bytes from the start of the disc in
    // the chosen layout. User sector 3, for example, covers offsets 6144 up to 8192.
    const uint64_t start = uint64_t(sector) * unit;
    const uint64_t end = start + std::min<uint64_t>(size, unit);
    if (wit != writes.end()) {
        // Collects the writes that lie wholly within the bytes at hand, so that neither the
        // compare nor the copies below can run past the buffer. With a 1024-byte buffer, a write
        // at 1000 with an extent of 40 would end at 1040 and is left out, guard included.
        std::vector<const ModResolution::Write*> inside;
        for (uint64_t i : wit->second) {
            const ModResolution::Write& w = plan.writes[i];
            if (w.target == target && w.address >= start && w.address + write_extent(w) <= end) inside.push_back(&w);
        }
        // Every guard is checked before the first copy, so a mismatch leaves the buffer as this
        // pass received it, and no write's guard sees bytes that another write of the same pass
        // has changed.
        for (const ModResolution::Write* w : inside) {
            const size_t at = size_t(w->address - start);
            if (!w->expected.empty() && std::memcmp(buffer + at, w->expected.data(), w->expected.size()) != 0) {
                std::fprintf(stderr,
                             "kelvaroth: disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc "
                             "overlay disabled)\n",
                             plan.fingerprint.c_str(), sector, at);
                // While this is set, mod_runtime_patch_disc_sector returns before either pass, so
                // later sectors are delivered unpatched and the notice is not repeated for each of
                // them.
                s.disc_guard_failed = true;
                mod_runtime_notice("Mod disc patches off: the disc is not the one they were made for");
                return false;
            }
        }
        for (const ModResolution::Write* w : inside) {
            const size_t at = size_t(w->address - start);
            if (w->fields.empty()) {
                if (!w->replacement.empty()) std::memcpy(buffer + at, w->replacement.data(), w->replacement.size());
            } else {
                for (const ModResolution::Write::Field& f : w->fields)
                    if (!f.bytes.empty()) std::memcpy(buffer + at + f.offset, f.bytes.data(), f.bytes.size());
            }
        }
    }
    // Overlays have no guard and go in after the writes, so their bytes win where both cover the
    // same place.
    if (oit != overlays.end()) {
        for (uint64_t i : oit->second) {
            const ModResolution::Overlay& o = plan.overlays[i];
            // An overlay may span many sectors, and each pass copies only the part in this one. In
            // user sector 3, an overlay of 3000 bytes at offset 7000 gives 7000 to 8192: 1192
            // bytes copied to buffer position 856. Sector 4 then goes on from overlay byte 1192.
            const uint64_t from = std::max(start, o.offset);
            const uint64_t to = std::min(end, o.offset + o.bytes.size());
            if (from < to) std::memcpy(buffer + (from - start), o.bytes.data() + (from - o.offset), to - from);
        }
    }
    return true;
}

}  // namespace

void mod_runtime_on_dispatch(uint32_t addr) {
    RuntimeMods& s = mod_runtime_state();
    // Acts only while the plan is pending, so the first arrival at the entry decides and later
    // ones return here. The mask makes 0x80010000 and 0xA0010000 the same place, which requires
    // entry_pc to be kept in masked form.
    if (!s.initialized || s.entry_state != ModEntryState::pending || (addr & 0x1FFFFFFFu) != s.entry_pc) return;
    const ModResolution& plan = s.committed_plan;
    uint32_t where = 0;
    if (first_guard_failure(plan, where)) {
        std::fprintf(stderr,
                     "kelvaroth: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     plan.fingerprint.c_str(), where);
        s.entry_state = ModEntryState::rejected;
        // Unmodified from here on: no more disc patches and no plug-in hooks of this plan.
        s.plan_refused = true;
        mod_runtime_notice("Mods off: the game is not the one they were made for");
        return;
    }
    if (plan.writes.empty()) {
        s.entry_state = ModEntryState::applied;
        return;
    }
    apply_main_writes(plan);
    s.entry_state = ModEntryState::applied;
    std::printf("kelvaroth: applied mod plan %s\n", plan.fingerprint.c_str());
}

void mod_runtime_on_savestate_loaded() {
    RuntimeMods& s = mod_runtime_state();
    const ModResolution& plan = s.committed_plan;
    // Restoring a state replaces guest memory, so a plan that was already applied has to be
    // written again; only a rejected or unresolved plan is left out.
    if (!s.initialized || !plan.ok || s.entry_state == ModEntryState::rejected) return;
    // A pending plan has not been checked against this game yet. The tolerant guard is needed
    // because the state may have been saved with the patch in place, which the strict guard would
    // refuse.
    if (s.entry_state == ModEntryState::pending) {
        uint32_t where = 0;
        if (first_tolerant_guard_failure(plan, where)) {
            std::fprintf(stderr,
                         "kelvaroth: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                         "failed)\n",
                         plan.fingerprint.c_str(), where);
            return;
        }
    }
    if (plan.writes.empty()) {
        s.entry_state = ModEntryState::applied;
        return;
    }
    const size_t applied = apply_main_writes(plan);
    s.entry_state = ModEntryState::applied;
    // The count covers main-executable writes alone, so a plan with only disc writes becomes
    // applied without this message.
    if (applied) std::printf("kelvaroth: reapplied mod plan %s after savestate restore\n", plan.fingerprint.c_str());
}

void mod_runtime_enable_disc_patches() { mod_runtime_state().disc_patches_enabled = true; }

void mod_runtime_patch_disc_sector(uint32_t sector, int raw, uint8_t* buffer, uint32_t size) {
    RuntimeMods& s = mod_runtime_state();
    if (!s.initialized || !s.disc_patches_enabled || size == 0 || !buffer || s.disc_guard_failed || s.plan_refused)
        return;
    // A raw Mode 2 Form 1 sector also carries the user-data patches over its 2,048 data bytes.
    const bool user_pass = raw && size >= 24 + kModUserSectorBytes && buffer[15] == 2 && (buffer[18] & 0x20) == 0;
    // The header test above comes before this pass because raw patches may change the very bytes
    // it reads. A failed raw guard also cancels the user pass.
    if (!patch_pass(s, sector, raw != 0, buffer, size)) return;
    // The 24 bytes skipped are the sync pattern (12), header (4) and subheader (8). This pass
    // works on the buffer the raw pass has already changed, so its guards compare against those
    // bytes.
    if (user_pass) patch_pass(s, sector, false, buffer + 24, uint32_t(kModUserSectorBytes));
}

}  // namespace KelvarothV4
