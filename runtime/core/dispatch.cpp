// BIOS registry and activation, the two dispatch entry points, the runtime side of the BIOS
// dispatcher loop, the game dispatcher and the last-resort path.
#include "runtime/core/dispatch.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/switches.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/bios_hle.h"
#include "runtime/core/idle_skip.h"
#include "runtime/core/ports.h"
#include "runtime/core/clock.h"
#include "runtime/core/code_guard.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/exception_delivery.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/icache.h"
#include "runtime/core/overlay_port.h"
#include "runtime/core/scheduler.h"

extern "C" {

// Decides what runs a guest address. psx_dispatch and psx_dispatch_call forward to the active BIOS
// backend and do nothing until psx_bios_activate has chosen one. The step helpers try emulated
// calls, vector stubs and changed code, run a translated row, or pass a miss to the dirty-RAM
// dispatcher and then to psx_unknown_dispatch. Game functions are found by binary search in
// registered tables and run after a check that their text is intact. Both results are cached under
// an epoch that moves whenever the tables change.
const PsxBiosBackend* psx_bios_active = nullptr;
// A copy of the active backend's image, while the kernel bodies below are borrowed from the
// backend.
PsxBiosImage psx_bios_image = {};
const PsxKernelBodyRow* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;

int g_psx_dispatch_depth = 0;
int g_psx_call_bail = 0;
uint64_t g_psx_bail_first = 0;
uint64_t g_psx_bail_resolved = 0;
uint64_t g_psx_bail_flattened = 0;
uint64_t g_dispatch_static_hits = 0;
uint32_t g_debug_current_func_addr = 0;
uint64_t g_sentinel_reach_traps = 0;
// -1 means not read yet. A value of 0 or more set beforehand takes precedence over the switch.
int g_fail_fast_unknown_dispatch = -1;

}  // extern "C"

// ---- Registry ------------------------------------------------------------------------

namespace {

// Filled by the generated units' constructors before main: plain zero-initialised storage,
// so that no constructor order can find it unset.
struct BiosRegistry {
    // Borrowed pointers kept in sorted order; a backend must outlive its registration.
    const PsxBiosBackend* slots[PSX_BIOS_REGISTRY_MAX];
    uint32_t count;
};
BiosRegistry s_bios_registry;

// Built-in images first, then by label.
bool registry_before(const PsxBiosBackend* a, const PsxBiosBackend* b) {
    if (a->image->builtin != b->image->builtin)
        return a->image->builtin != 0;
    // A missing label sorts as an empty one. Equal labels compare as not before, so they keep the
    // order in which they were registered.
    const char* la = a->image->label ? a->image->label : "";
    const char* lb = b->image->label ? b->image->label : "";
    return std::strcmp(la, lb) < 0;
}

}  // namespace

extern "C" {

// Inserts the backend at its sorted place. Returns 0 for null, for a backend without an image, for
// one already registered and for a full registry.
int psx_bios_register(const PsxBiosBackend* backend) {
    if (!backend || !backend->image)
        return 0;
    BiosRegistry& r = s_bios_registry;
    const char* label = backend->image->label ? backend->image->label : "?";
    for (uint32_t i = 0; i < r.count; ++i)
        if (r.slots[i] == backend)
            return 0;
    if (r.count == PSX_BIOS_REGISTRY_MAX) {
        std::fprintf(stderr, "BIOS registry full: %s not registered\n", label);
        return 0;
    }
    // Later entries shift up one slot at a time: adding "c" to a built-in image and "m" moves "m"
    // to slot 2 and puts "c" in slot 1.
    uint32_t at = r.count;
    while (at > 0 && registry_before(backend, r.slots[at - 1])) {
        r.slots[at] = r.slots[at - 1];
        --at;
    }
    r.slots[at] = backend;
    ++r.count;
    return 1;
}

uint32_t psx_bios_registry_count(void) { return s_bios_registry.count; }

const PsxBiosBackend* psx_bios_registry_at(uint32_t i) {
    return i < s_bios_registry.count ? s_bios_registry.slots[i] : nullptr;
}

// Refills through psx_bios_register, so sorting and the duplicate test apply to the list as well.
// A null list leaves the registry empty.
void psx_bios_registry_replace(const PsxBiosBackend* const* list, uint32_t n) {
    s_bios_registry = {};
    for (uint32_t i = 0; list && i < n; ++i)
        psx_bios_register(list[i]);
}

// The first match wins, so a built-in image comes before another with the same label. Images
// without a label cannot be found this way.
const PsxBiosBackend* psx_bios_find(const char* label) {
    if (!label)
        return nullptr;
    for (uint32_t i = 0; i < s_bios_registry.count; ++i) {
        const PsxBiosBackend* b = s_bios_registry.slots[i];
        if (b->image->label && std::strcmp(b->image->label, label) == 0)
            return b;
    }
    return nullptr;
}

// Built-in images sort first, so this gives the one with the lowest label, or null when there is
// none.
const PsxBiosBackend* psx_bios_bundled(void) {
    for (uint32_t i = 0; i < s_bios_registry.count; ++i) {
        const PsxBiosBackend* b = s_bios_registry.slots[i];
        if (b->image->builtin)
            return b;
    }
    return nullptr;
}

int psx_bios_has_selectable(void) {
    for (uint32_t i = 0; i < s_bios_registry.count; ++i)
        if (!s_bios_registry.slots[i]->image->builtin)
            return 1;
    return 0;
}

// Publishes the backend's image and kernel bodies together with the pointer. On a null argument or
// a missing image it returns 0 and the previous backend stays active.
int psx_bios_activate(const PsxBiosBackend* backend) {
    if (!backend || !backend->image)
        return 0;
    psx_bios_active = backend;
    psx_bios_image = *backend->image;
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_hle_configure(0, 0);
    return 1;
}

void psx_dispatch_reset(void) {
    psx_bios_active = nullptr;
    psx_bios_image = PsxBiosImage{};
    psx_bios_kernel_bodies = nullptr;
    psx_bios_kernel_body_count = 0;
    // Returns to the tables registered at start-up. Those and the BIOS registry survive the reset.
    psx_game_tables_install(nullptr, 0, nullptr, 0);
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_psx_bail_first = g_psx_bail_resolved = g_psx_bail_flattened = 0;
    g_dispatch_static_hits = 0;
    g_debug_current_func_addr = 0;
    g_sentinel_reach_traps = 0;
    g_fail_fast_unknown_dispatch = -1;
}

void psx_dispatch(CPUState* cpu, uint32_t pc) {
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch)
        b->dispatch(cpu, pc);
}

void psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t ret) {
    const PsxBiosBackend* b = psx_bios_active;
    if (b && b->dispatch_call)
        b->dispatch_call(cpu, pc, ret);
}

// ---- Helpers of the BIOS dispatcher loop ------------------------------------------------

void psx_dispatch_step_begin(CPUState* cpu, uint32_t pc) {
    fntrace_record(cpu, pc);
    // Cleared once the address is recorded, so a nonzero value afterwards was set by whatever ran
    // in this step.
    cpu->pc = 0;
}

// Performs the jump of a kernel call vector directly when its four words are lui t0, addiu t0, jr
// t0 and nop. Other contents give 0, so a vector changed by the guest goes the normal way.
int psx_dispatch_vector_stub(CPUState* cpu, uint32_t pc) {
    const uint32_t e = pc & 0x1FFFFFFFu;
    if (e != 0xA0 && e != 0xB0 && e != 0xC0)
        return 0;
    const uint32_t w0 = cpu->read_word(e);
    const uint32_t w1 = cpu->read_word(e + 4);
    const uint32_t w2 = cpu->read_word(e + 8);
    const uint32_t w3 = cpu->read_word(e + 12);
    if ((w0 & 0xFFFF0000u) != 0x3C080000u || (w1 & 0xFFFF0000u) != 0x25080000u ||
        w2 != 0x01000008u || w3 != 0)
        return 0;
    // The shortcut still charges the instruction fetch and one clock step for each of the four
    // instructions.
    psx_icache_fetch(cpu, pc);
    psx_cyc_step(cpu, 0x100);
    psx_cyc_step(cpu, 0x100);
    psx_cyc_step(cpu, 0x101);
    psx_cyc_step(cpu, 0x1);
    // The low half is signed: lui 0x0001 with addiu 0xF000 gives 0x10000 - 0x1000 = 0xF000.
    const uint32_t t0 = ((w0 & 0xFFFFu) << 16) + static_cast<uint32_t>(static_cast<int16_t>(w1 & 0xFFFFu));
    // The stub would leave the target in t0, so the register is set too.
    cpu->gpr[8] = t0;
    cpu->pc = t0;
    return 1;
}

// Handles an address before the translated rows are searched and returns 1 when it was taken.
// Emulated calls come first, then vector stubs, then code that may differ from its translation. If
// the dirty-RAM dispatcher declines, 0 leaves the address to the caller's own lookup.
int psx_dispatch_prelude(CPUState* cpu, uint32_t pc, uint32_t ret, uint32_t shell_ram_start,
                         uint32_t shell_ram_len) {
    const uint32_t e = pc & 0x1FFFFFFFu;
    PsxBiosHleHook hook = g_psx_bios_hle_hook;
    if (hook && hook(cpu, e)) {
        // A handled call counts as finished, so the guest continues at its return address.
        cpu->pc = cpu->gpr[31];
        psx_irq_gate_shut();  // the emulated call may change what an interrupt check reads
        return 1;
    }
    if (psx_dispatch_vector_stub(cpu, pc))
        return 1;
    // The unsigned subtraction tests both bounds at once: an address below the start wraps to a
    // huge value and fails. The shell range counts after the game has started.
    const bool shell = e - shell_ram_start < shell_ram_len && fntrace_is_game_started();
    const bool changed_text = !shell && psx_game_address_in_text(e) && dirty_ram_is_dirty(e & 0x1FFFFFu);
    if ((shell || changed_text) && dirty_ram_dispatch(cpu, pc, ret))
        return 1;
    return 0;
}

int psx_dispatch_kernel_ok(uint32_t key) { return psx_kernel_bless_dispatchable(key); }

void psx_dispatch_run_row(CPUState* cpu, uint32_t key, PsxTranslatedFn fn) {
    // Published before the row runs, so that diagnostics made during the call can name it.
    g_debug_current_func_addr = key;
    debug_server_trace_dispatch(key);
    fn(cpu);
    ++g_dispatch_static_hits;
}

// Last step of a lookup: the address is unknown once the dirty-RAM dispatcher has declined it as
// well.
void psx_dispatch_miss(CPUState* cpu, uint32_t pc, uint32_t ret, uint32_t key) {
    if (!dirty_ram_dispatch(cpu, pc, ret))
        psx_unknown_dispatch(cpu, pc, key);
}

void psx_dispatch_step_end(CPUState* cpu) { psx_rfe_escape_check(cpu); }

void psx_dispatch_outer_return(CPUState* cpu) { psx_check_interrupts(cpu); }

void psx_dispatch_outer_finish(CPUState* cpu, uint32_t ret) {
    psx_check_interrupts_at(cpu, ret);
    // The check may move pc. If it still names the return address, in whichever mirror, zero marks
    // the call as complete; another address is kept.
    if ((cpu->pc & 0x1FFFFFFFu) == (ret & 0x1FFFFFFFu))
        cpu->pc = 0;
}

// ---- Game dispatcher -------------------------------------------------------------------

}  // extern "C"

namespace {

// Borrowed arrays. The rows must ascend by physical pc, because game_search halves the table by
// that key.
struct GameTables {
    const PsxGameDispatchRow* rows;
    uint32_t row_count;
    const PsxGameCodeRange* ranges;
    uint32_t range_count;
};
// What the game unit registered before main (zero-initialised, as the BIOS registry), and
// what the dispatcher searches: the registered tables unless a test installed others.
GameTables s_game_registered;
GameTables s_game_installed;
bool s_game_install_active = false;

inline const GameTables& game_tables() { return s_game_install_active ? s_game_installed : s_game_registered; }

// Addresses looked up lately and their rows (null for none), in front of the table search.
// The tables never change while they are in use: registering or installing tables starts a
// new epoch, which empties the cache.
struct GameFindEntry {
    uint32_t key;
    uint32_t epoch;
    const PsxGameDispatchRow* row;
};
// Direct-mapped by word address, so addresses 4096 bytes apart share a slot and replace each
// other.
GameFindEntry s_game_find_cache[1024];
// Starts at 1 so that zero-initialised entries do not match; otherwise address 0 would hit an
// empty entry.
uint32_t s_game_find_epoch = 1;

// Binary search over the half-open range lo to hi. With five rows it looks at row 2 first, then in
// 0..2 or 3..5. An empty table gives null.
const PsxGameDispatchRow* game_search(const GameTables& t, uint32_t want) {
    uint32_t lo = 0, hi = t.row_count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t have = t.rows[mid].pc & 0x1FFFFFFFu;
        if (want < have)
            hi = mid;
        else if (want > have)
            lo = mid + 1;
        else
            return &t.rows[mid];
    }
    return nullptr;
}

// Failed lookups are cached too, as a null row, so repeated questions about addresses without a
// function stay cheap.
const PsxGameDispatchRow* game_find(uint32_t pc) {
    const uint32_t want = pc & 0x1FFFFFFFu;
    GameFindEntry& e = s_game_find_cache[(want >> 2) & 1023u];
    if (e.key == want && e.epoch == s_game_find_epoch) return e.row;
    const PsxGameDispatchRow* row = game_search(game_tables(), want);
    e = {want, s_game_find_epoch, row};
    return row;
}

// Rows whose text passed the check, and the code generation and table epoch they passed it
// under: while neither moves, the check would pass again (a failing check is always made
// again, so its counters count every time).
struct TextOkEntry {
    const PsxGameDispatchRow* row;
    const uint8_t* image;
    uint64_t gen;
    uint32_t epoch;
};
TextOkEntry s_text_ok_cache[512];

// The row's code ranges still match the translated text. A row whose ranges lie outside the
// range table never runs.
bool game_row_text_ok(const PsxGameDispatchRow* row) {
    // A missing row, or one without code ranges, has nothing to check against and is refused.
    if (!row || row->range_count == 0)
        return false;
    TextOkEntry& e = s_text_ok_cache[(reinterpret_cast<uintptr_t>(row) >> 3) & 511u];
    // All four must match. The image pointer is among them because replacing the reference text
    // makes an earlier result meaningless.
    if (e.row == row && e.gen == g_text_code_gen && e.epoch == s_game_find_epoch && e.image == text_ref_image)
        return true;
    const GameTables& t = game_tables();
    // The index is tested first so that the subtraction cannot wrap, and no sum can overflow. With
    // 10 ranges, index 8 and count 3, 3 exceeds the remaining 2 and the row is refused.
    if (row->range_index > t.range_count || row->range_count > t.range_count - row->range_index)
        return false;
    if (dirty_ram_text_native_ok_ranges(t.ranges + row->range_index, row->range_count) == 0) return false;
    e = {row, text_ref_image, g_text_code_gen, s_game_find_epoch};
    return true;
}

// New tables: the caches start again, and stores into the new code ranges move the code
// generation on.
void game_tables_changed() {
    // Moving the epoch makes the entries of both caches stale without touching them.
    ++s_game_find_epoch;
    const GameTables& t = game_tables();
    dirty_ram_text_code_ranges_set(t.ranges, t.range_count);
}

GameTables tables_of(const PsxGameDispatchRow* rows, uint32_t row_count, const PsxGameCodeRange* ranges,
                     uint32_t range_count) {
    // A null array gets a count of zero, so searches and range checks do not read through it.
    return {rows, rows ? row_count : 0, ranges, ranges ? range_count : 0};
}

}  // namespace

extern "C" {

// The first tables with rows win, and later ones are reported and ignored. The arrays are not
// copied, so they must stay valid while dispatching.
void psx_game_tables_register(const PsxGameDispatchRow* rows, uint32_t row_count,
                              const PsxGameCodeRange* ranges, uint32_t range_count) {
    if (s_game_registered.rows) {
        std::fprintf(stderr, "game dispatch tables registered twice: the second (%u rows) is ignored\n",
                     row_count);
        return;
    }
    s_game_registered = tables_of(rows, row_count, ranges, range_count);
    game_tables_changed();
}

void psx_game_tables_install(const PsxGameDispatchRow* rows, uint32_t row_count,
                             const PsxGameCodeRange* ranges, uint32_t range_count) {
    // Null rows end the override and bring the registered tables back into use.
    s_game_install_active = rows != nullptr;
    s_game_installed = tables_of(rows, row_count, ranges, range_count);
    game_tables_changed();
}

int psx_game_address_in_text(uint32_t addr) {
    // The text spans physical 0x175000 up to, but not including, 0x1B8800. Address 0x801757FF
    // masks to 0x175000 and passes; 0x801B8800 gives 0x43800 and fails. Lower addresses wrap and
    // fail too.
    return ((addr & 0x1FFFF800u) - 0x175000u) < 0x43800u ? 1 : 0;
}

int psx_game_text_native_ok(uint32_t addr) { return game_row_text_ok(game_find(addr)) ? 1 : 0; }

int psx_game_text_native_ok_full(uint32_t addr) { return psx_game_text_native_ok(addr); }

// True when a row exists, whatever state its text is in; psx_game_text_native_ok adds that check.
int psx_game_is_function_entry(uint32_t addr) { return game_find(addr) ? 1 : 0; }

}  // extern "C"

namespace {

struct RowProbe {
    // The key: a probe belongs to the backend that has this same dispatch function.
    void (*dispatch)(CPUState*, uint32_t);
    PsxBiosRowProbe probe;
};
// Filled by the BIOS units' constructors before main: constant-initialised.
RowProbe s_row_probes[16];
uint32_t s_row_probe_count = 0;

}  // namespace

extern "C" {

// Null arguments and registrations beyond the 16 slots are ignored without a message.
void psx_bios_register_row_probe(void (*dispatch)(CPUState*, uint32_t), PsxBiosRowProbe probe) {
    if (!dispatch || !probe || s_row_probe_count >= sizeof s_row_probes / sizeof s_row_probes[0]) return;
    s_row_probes[s_row_probe_count++] = {dispatch, probe};
}

// Predicts whether a dispatch to pc would find something to run, without running it. The tests
// follow the ways an address can be taken, and where the BIOS cannot be asked the answer is yes.
int psx_dispatch_can_enter(uint32_t pc) {
    if (!psx_is_dispatchable(pc) || (pc & 3u)) return 0;
    const uint32_t e = pc & 0x1FFFFFFFu;
    if (e == 0xA0u || e == 0xB0u || e == 0xC0u) return 1;
    if (psx_game_text_native_ok(pc)) return 1;
    // What the dirty-RAM dispatcher takes: compiled overlays, the game's text and changed RAM
    // run through the interpreter.
    if (overlay_loader_is_candidate(e)) return 1;
    if (psx_game_address_in_text(pc)) return 1;
    if (e < PSX_RAM_SIZE && dirty_ram_is_dirty(e)) return 1;
    const PsxBiosBackend* b = psx_bios_active;
    if (!b || !b->dispatch) return 1;
    // The active backend's own probe has the last word; a backend without one counts as able to
    // enter.
    for (uint32_t i = 0; i < s_row_probe_count; ++i)
        if (s_row_probes[i].dispatch == b->dispatch) return s_row_probes[i].probe(pc);
    return 1;
}

// Runs the translated function at pc. It returns 0 before touching the guest state when there is
// no row or its text has changed, so the caller can still interpret the address.
int psx_dispatch_game_compiled(CPUState* cpu, uint32_t pc) {
    const PsxGameDispatchRow* row = game_find(pc);
    if (!game_row_text_ok(row))
        return 0;
    // Made after the text check and before the function starts.
    psx_check_interrupts_dispatch_entry(cpu, pc);
    cpu->pc = row->resume_pc;
    // When the vsync query is emulated the function body is skipped, and the address still counts
    // as taken.
    if (!psx_vsync_query_hle_try(cpu, pc))
        row->fn(cpu);
    return 1;
}

// ---- Last resort -------------------------------------------------------------------------

namespace {

// Reads the switch at the first unknown dispatch and keeps the answer in the global, which
// psx_dispatch_reset returns to unread.
bool fail_fast_unknown_dispatch() {
    if (g_fail_fast_unknown_dispatch < 0) {
        g_fail_fast_unknown_dispatch = kv::switch_on(kv::Switch::FailFastUnknownDispatch) ? 1 : 0;
    }
    return g_fail_fast_unknown_dispatch != 0;
}

struct ReportBuf {
    char buf[16384];
    size_t len = 0;
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // Once the buffer is full, further text is dropped. The length stops at 16383, so the
        // terminator fits.
        if (len >= sizeof(buf) - 1)
            return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, sizeof(buf) - len, fmt, ap);
        va_end(ap);
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), sizeof(buf) - 1);
    }
};

// Lists up to 16 aligned words of RAM equal to the value, which shows where a bad pointer is
// stored.
void ram_scan(ReportBuf& r, CPUState* cpu, uint32_t value) {
    r.add("\n  RAM scan for 0x%08X:\n", value);
    int found = 0;
    for (uint32_t off = 0; off < 0x200000u && found < 16; off += 4) {
        // Leaves at least 65 bytes for the next line, which takes 33.
        if (r.len > 16319)
            break;
        const uint32_t addr = 0x80000000u + off;
        if (cpu->read_word(addr) == value) {
            r.add("    RAM[0x%08X] = 0x%08X\n", addr, value);
            ++found;
        }
    }
    if (found == 0)
        r.add("    (not found in 2MB PSX RAM)\n");
}

[[noreturn]] void misaligned_target_fatal(CPUState* cpu, uint32_t pc, uint32_t key) {
    static ReportBuf r;  // fatal path only; kept off the (possibly small fiber) stack
    r.len = 0;
    r.buf[0] = 0;
    const uint32_t* g = cpu->gpr;
    r.add("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
          "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n"
          "  $v0:          0x%08X\n  $a0:          0x%08X\n  $a1:          0x%08X\n"
          "  $a2:          0x%08X\n  $a3:          0x%08X\n  COP0_EPC:     0x%08X\n"
          "  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
          pc, pc & ~3u, key, cpu->pc, g[31], g[25], g[2], g[4], g[5], g[6], g[7],
          cpu->cop0[PSX_COP0_EPC], cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE]);
    const uint64_t seq = crash_trace_dispatch_seq_get();
    // Oldest first: with 100 dispatches recorded, it prints numbers 68 to 99.
    const int tail = seq < 32 ? static_cast<int>(seq) : 32;
    r.add("\n  dispatch_tail (last %d of %llu):\n", tail, static_cast<unsigned long long>(seq));
    for (int i = 0; i < tail && r.len < 16336; ++i)
        r.add("    [%3d] 0x%08X\n", i, crash_trace_dispatch_ring_get(static_cast<uint32_t>(seq - tail + i)));
    ram_scan(r, cpu, pc);
    // The aligned form is searched too, since RAM may hold the pointer without the stray low bits.
    ram_scan(r, cpu, pc & ~3u);
    std::fputs(r.buf, stderr);
    // The function is declared noreturn, so this call must not return.
    trap_crash(r.buf);
}

// Sign-extends the low half: 0xFFFC becomes 0xFFFFFFFC, which is -4.
uint32_t sext16(uint32_t w) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(w & 0xFFFFu))); }
uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
// Compares the whole word, so a jr with stray bits in its unused fields does not match.
bool is_jr(uint32_t w, uint32_t r) { return w == ((r << 21) | 0x08u); }
bool is_addiu_zero(uint32_t w) { return op_of(w) == 0x09 && rs_of(w) == 0; }

// Short jump stubs that the translation does not cover. 1 when pc was resolved.
bool resolve_jump_stub(CPUState* cpu, uint32_t pc) {
    const uint32_t w0 = cpu->read_word(pc);
    const uint32_t w1 = cpu->read_word(pc + 4);
    const uint32_t w2 = cpu->read_word(pc + 8);
    if ((w0 & 0xFC1FFFFFu) == 0x08u) {  // jr rs
        cpu->pc = cpu->gpr[rs_of(w0)];
        return true;
    }
    if (op_of(w0) == 0x02) {  // j target
        // The top four bits come from pc: at 0x80010000 the word 0x08005000 jumps to 0x80014000.
        cpu->pc = (pc & 0xF0000000u) | ((w0 & 0x03FFFFFFu) << 2);
        return true;
    }
    // The usual kernel call form. With li t2, 0xA0; jr t2; li t1, 0x3F, pc becomes 0xA0 and t1
    // becomes 0x3F, because the delay slot takes effect before the target runs.
    if (is_addiu_zero(w0) && is_jr(w1, rt_of(w0))) {
        cpu->pc = sext16(w0);
        if (is_addiu_zero(w2) && rt_of(w2) != 0)
            cpu->gpr[rt_of(w2)] = sext16(w2);
        return true;
    }
    if (op_of(w0) == 0x0F && rs_of(w0) == 0) {  // lui r, hi
        const uint32_t r = rt_of(w0);
        // ori joins the halves while addiu adds a signed one: 0x8005 with 0x8000 gives 0x80058000
        // by ori and 0x80048000 by addiu.
        uint32_t address;
        if (op_of(w1) == 0x0D && rs_of(w1) == r && rt_of(w1) == r)
            address = ((w0 & 0xFFFFu) << 16) | (w1 & 0xFFFFu);
        else if (op_of(w1) == 0x09 && rs_of(w1) == r && rt_of(w1) == r)
            address = ((w0 & 0xFFFFu) << 16) + sext16(w1);
        else
            return false;
        if (is_jr(w2, r)) {
            cpu->pc = address;
            return true;
        }
        // sll d, i, 2; add(u) r, r, d; lw r, off(r); [nop;] jr r
        const uint32_t w3 = cpu->read_word(pc + 12);
        const uint32_t w4 = cpu->read_word(pc + 16);
        const uint32_t w5 = cpu->read_word(pc + 20);
        // A jump through a table needs the index scaled by four, which is a left shift by 2.
        const bool sll = op_of(w2) == 0 && (w2 & 0x3Fu) == 0 && rs_of(w2) == 0 && ((w2 >> 6) & 31) == 2;
        if (!sll)
            return false;
        const uint32_t d = rd_of(w2), i = rt_of(w2);
        const bool add = op_of(w3) == 0 && ((w3 & 0x7FFu) == 0x20u || (w3 & 0x7FFu) == 0x21u) &&
                         rd_of(w3) == r && rs_of(w3) == r && rt_of(w3) == d;
        const bool lw = op_of(w4) == 0x23 && rs_of(w4) == r && rt_of(w4) == r;
        if (!add || !lw)
            return false;
        // The jump may follow the load directly or after one nop that fills the load delay.
        const bool jr = is_jr(w5, r) || (w5 == 0 && is_jr(cpu->read_word(pc + 24), r));
        if (!jr)
            return false;
        // With the table at 0x80050000, index 3 and offset 0x10, the target is read from
        // 0x8005001C.
        cpu->pc = cpu->read_word(address + 4u * cpu->gpr[i] + sext16(w4));
        return true;
    }
    return false;
}

}  // namespace

// Takes addresses that nothing else accepted. Known endings such as the handler return sentinel, a
// zero target and simple jump stubs are settled first; what remains is recorded. Then, depending
// on the switch, the guest goes on with a zero pc or the process stops with a report.
void psx_unknown_dispatch(CPUState* cpu, uint32_t pc, uint32_t key) {
    bool sentinel = false;
    if (pc == 0x80000048u) {
        if (psx_get_in_exception()) {
            cpu->pc = 0;
            psx_exception_longjmp();
            return;
        }
        ++g_sentinel_reach_traps;
        // The resume address is cleared as it is used, so one saved address serves one return.
        if (g_async_rfe_resume_pc != 0) {
            const uint32_t resume = g_async_rfe_resume_pc;
            g_async_rfe_resume_pc = 0;
            g_sentinel_reach_async = resume;
            ++g_async_rfe_fire_count;
            cpu->pc = resume;
            return;
        }
        sentinel = true;
    }
    if (!sentinel && pc == 0) {
        g_pc0_reason = 4;
        cpu->pc = 0;
        return;
    }
    if (key == 0xE10u) {
        cpu->pc = 0;
        return;
    }
    // Tested before the stub decoder, which reads whole words at pc.
    if (pc & 3u)
        misaligned_target_fatal(cpu, pc, key);
    if (resolve_jump_stub(cpu, pc))
        return;

    const uint32_t ra = cpu->gpr[31], a0 = cpu->gpr[4], a1 = cpu->gpr[5];
    // Recorded in both modes, so a run that carries on still leaves a trace of the address.
    psx_unknown_dispatch_record(pc, key, ra, a0, a1);
    if (!fail_fast_unknown_dispatch()) {
        g_pc0_reason = 4;
        cpu->pc = 0;
        return;
    }
    // The trace is written before the crash call, which ends this path.
    psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
    char text[512];
    std::snprintf(text, sizeof(text),
                  "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X"
                  " \xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM,"
                  " seed it \xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0"
                  " to survive-and-log instead)\n",
                  pc, key, ra, a0, a1);
    trap_crash(text);
}

}  // extern "C"
