/*
 * Gathers the state of the guest machine, the overlay loader and the native stack into one JSON
 * text and writes it to the report file when the process stops. The signal handlers, the exit
 * handler and the core's fatal halt reach host_crash_dump, which lets one thread at a time into
 * build_and_write. That function appends sections to a static buffer and writes the file twice,
 * before and after the native stack walk. A first soft-exit signal only leaves a mark, which
 * psx_host_soft_exit_poll turns into an ordinary exit. Installation must come first, since it
 * collects the code ranges and registers the handlers.
 */
#include "host/crash_report.h"
#include "netplay/session/netplay.h"
#include "overlays/loader/overlay_loader.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "debug/freeze/freeze_watchdog.h"
#include "host/session.h"
#include "debug/traces/debug_hooks.h"
#include "debug/server/debug_server.h"
#include "runtime/core/debug_tap.h"
#include "platform/fiber.h"
#include "platform/platform.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dirty_ram.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/ls_shadow.h"
#include "runtime/core/memory.h"
#include "overlays/compile/autocompile.h"
#include "overlays/loader/overlay_loader.h"

namespace {

// The fatal stop and the run report, installed as the core's host services.
void host_crash_dump(const char* reason, const void* extra);
[[noreturn]] void host_fatal_halt(const char* message);

// The compiler's version text is joined in as a string literal, so the report's build field also
// tells which compiler built the program.
constexpr const char* kBuildId = "kelvaroth-4.0 (" __VERSION__ ")";

// Holds a pointer, not a copy. It starts as a literal and no store below puts null here, so
// readers always get a text.
std::atomic<const char*> s_exit_origin{"unknown"};
// Set only by compare-exchange from null, so the first reason stays when a second failure follows.
// The exit handler reads it too: once it is set, no "atexit" report is written.
std::atomic<const char*> s_fatal_reason{nullptr};
// Zero while no soft exit is pending, otherwise the signal number.
std::atomic<int> s_soft_exit_signal{0};
std::atomic<bool> s_halted{false};
// Static because s_fatal_reason goes on pointing at the text after the handler has returned; the
// same holds for s_fatal_text.
char s_signal_reason[64];
char s_fatal_text[384];

// One report at a time; the owner is the thread id building it.
std::atomic<long> s_report_owner{0};

// Static, so that holding the report needs neither the heap nor 8 MiB of a handler's alternate
// stack. It may be touched only by the thread that holds s_report_owner.
char s_report[8u << 20];
// Offset where the next append starts. app and app_hex keep it below the buffer size, which leaves
// room for the terminator.
size_t s_pos = 0;
char s_prof_a[8192];
char s_prof_c[1u << 20];

// Executable segments of the loaded modules, taken at installation so that the crash
// handlers never have to ask the loader.
PlatformCodeRange s_exec[64];
int s_exec_count = 0;
// All zero when no range of the program itself was found; native_stack_section then lists no
// frames.
uintptr_t s_self_base = 0, s_self_text_lo = 0, s_self_text_hi = 0;

// Appends formatted text to the report, either whole or not at all.
void app(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void app(const char* fmt, ...) {
    if (s_pos >= sizeof s_report) return;
    const size_t room = sizeof s_report - s_pos;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(s_report + s_pos, room, fmt, ap);
    va_end(ap);
    // n is the length the full text needs without its terminator, so n equal to room is already
    // too long: with 10 bytes left, 9 characters fit and 10 do not.
    if (n < 0 || size_t(n) >= room) {
        // vsnprintf has already stored the cut-off piece. Ending the string at the old position
        // hides it from write_report_file, which measures with strlen.
        s_report[s_pos] = '\0';  // did not fit: dropped whole
        return;
    }
    s_pos += size_t(n);
}

void app_hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        // Two digits for this byte plus the terminator, hence three.
        if (s_pos + 3 > sizeof s_report) return;
        s_report[s_pos++] = kDigits[p[i] >> 4];
        s_report[s_pos++] = kDigits[p[i] & 15];
    }
    s_report[s_pos] = '\0';
}

// The length comes from the terminator and not from s_pos, so whatever moves s_pos back must also
// put a terminator there.
void write_report_file() { platform_write_file_now(kv::host::kRunReportName, s_report, std::strlen(s_report)); }

const PlatformCodeRange* exec_range_of(uintptr_t v) {
    // Ranges are half-open: lo belongs to the range, hi does not.
    for (int i = 0; i < s_exec_count; ++i)
        if (v >= s_exec[i].lo && v < s_exec[i].hi) return &s_exec[i];
    return nullptr;
}

const char* base_name(const char* path) {
    const char* s = std::strrchr(path, '/');
    return s ? s + 1 : path;
}

// The stack the crashing code ran on: a fiber's own or the thread's (the main thread's was
// asked for at installation, outside any handler).
void thread_stack_bounds(uintptr_t& lo, uintptr_t& hi) {
    // With both bounds zero the callers' hi > lo test fails, so neither stack scan reads memory.
    if (!platform_stack_bounds(&lo, &hi)) lo = hi = 0;
}

// 4.4 reading rules: scratchpad window, else RAM folded to 2 MiB, else nothing.
void peek(const char* sep, const char* name, uint32_t addr, uint32_t want) {
    // Drops the three segment bits, so 0x80165000 and 0xA0165000 both become 0x00165000.
    const uint32_t phys = addr & 0x1FFFFFFFu;
    const uint8_t* src = nullptr;
    uint32_t len = 0;
    if (phys >= 0x1F800000u && phys < 0x1F800400u) {
        if (const uint8_t* sp = memory_get_scratchpad_ptr()) {
            const uint32_t off = phys - 0x1F800000u;
            src = sp + off;
            // Clipped at the end of the 1 KiB scratchpad: 64 bytes wanted at offset 0x3F0 give 16.
            len = want < 0x400u - off ? want : 0x400u - off;
        }
    } else if (phys < 0x800000u) {
        if (const uint8_t* ram = memory_get_ram_ptr()) {
            const uint32_t off = phys & 0x1FFFFFu;
            src = ram + off;
            // Clipped at the end of RAM rather than wrapped to its start. The offset is already
            // folded: 0x00300010 reads at 0x100010.
            len = want < 0x200000u - off ? want : 0x200000u - off;
        }
    }
    // The entry is written even when nothing can be read, with length 0 and empty hex, so the key
    // is present either way.
    app("%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", sep, name, addr, src ? int(len) : 0);
    if (src) app_hex(src, len);
    app("\"}");
}

// Tells whether the bytes just before an address look like a call instruction. This separates
// probable return addresses from other stack words that happen to point into the program's code.
// It judges by byte patterns alone, so a chance match is possible.
bool is_call_before(uintptr_t ret) {
    auto byte = [](uintptr_t a) { return *reinterpret_cast<const uint8_t*>(a); };
    // Tested before each read, so that a value near the start of the code range does not lead to a
    // read below it.
    auto in_text = [](uintptr_t a) { return a >= s_self_text_lo && a < s_self_text_hi; };
    // A near call is the opcode E8 and a four-byte displacement, five bytes in all, so the opcode
    // lies at ret - 5.
    if (in_text(ret - 5) && byte(ret - 5) == 0xE8) return true;
    if (in_text(ret - 3) && byte(ret - 3) == 0xFF && ((byte(ret - 2) & 0xF8) == 0x10 || (byte(ret - 2) & 0xF8) == 0xD0))
        return true;
    // A call through a pointer at an instruction-relative address is FF 15 and a four-byte
    // displacement, six bytes in all.
    if (in_text(ret - 6) && byte(ret - 6) == 0xFF && byte(ret - 5) == 0x15) return true;
    if (in_text(ret - 4) && byte(ret - 4) == 0xFF && (byte(ret - 3) & 0xF8) == 0x50) return true;
    return false;
}

// Scans the stack upward from `from` and lists every word that passes as a return address into the
// program. Equal neighbours are folded into runs, which keeps deep recursion short: addresses A,
// A, B give {A,2} and {B,1} with a total of 3. Offsets are relative to the module base, so they do
// not depend on where the program was loaded.
void native_stack_section(uintptr_t from) {
    app("  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
        "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
        (unsigned long long)s_self_base, (unsigned long long)(s_self_text_lo ? s_self_text_lo - s_self_base : 0),
        (unsigned long long)(s_self_text_hi ? s_self_text_hi - s_self_base : 0));
    uintptr_t lo = 0, hi = 0;
    thread_stack_bounds(lo, hi);
    int total = 0, runs = 0;
    struct Hist {
        uint32_t rva;
        uint32_t n;
    } hist[24];
    int hist_n = 0;
    // Only a stack position inside this thread's stack is walked (not a fiber's or the
    // alternate signal stack).
    if (s_self_text_hi > s_self_text_lo && hi > lo && from >= lo && from < hi) {
        uintptr_t p = from & ~uintptr_t(7);
        uint32_t run_rva = 0;
        int run_n = 0;
        auto flush = [&]() {
            // Past 256 runs nothing more is listed, but the total and the histogram go on
            // counting.
            if (run_n == 0 || runs >= 256) return;
            app("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_n);
            ++runs;
        };
        // The whole word must lie below hi. The cap of 300000 frames bounds the work on a very
        // deep stack.
        for (; p + 8 <= hi && total < 300000; p += 8) {
            const uintptr_t v = *reinterpret_cast<const uintptr_t*>(p);
            // The range test comes first, because is_call_before reads the bytes in front of the
            // value.
            if (v < s_self_text_lo || v >= s_self_text_hi || !is_call_before(v)) continue;
            const uint32_t rva = uint32_t(v - s_self_base);
            ++total;
            if (run_n > 0 && rva == run_rva) {
                ++run_n;
            } else {
                flush();
                run_rva = rva;
                run_n = 1;
            }
            // The first 24 distinct addresses take the histogram's slots. Later new ones count in
            // the total but get no slot.
            int k = 0;
            while (k < hist_n && hist[k].rva != rva) ++k;
            if (k < hist_n) ++hist[k].n;
            else if (hist_n < 24) hist[hist_n++] = Hist{rva, 1};
        }
        // The loop emits a run only when a different address follows, so the last one is still
        // open here.
        flush();
    }
    app("],\n    \"total_frames\": %d,\n    \"runs_emitted\": %d,\n    \"histogram\": [", total, runs);
    for (int k = 0; k < hist_n; ++k) app("%s{\"rva\":\"0x%X\",\"n\":%u}", k ? "," : "", hist[k].rva, hist[k].n);
    app("]\n  },\n");
}

// Writes the native exception section from the signal's register state and hands the faulting
// stack pointer back, so that the later stack walk starts at the crashed code and not in the
// handler.
void seh_section(const PsxCrashSignalInfo& c, uintptr_t& rsp_out) {
    const PlatformFaultRegisters regs = platform_fault_registers(c.signo, c.info, c.ucontext);
    const unsigned long long rip = regs.pc, rsp = regs.sp, rax = regs.rax, rcx = regs.rcx, rdx = regs.rdx,
                             r8 = regs.r8, r9 = regs.r9, fault = regs.fault_addr;
    const char* access = regs.access;
    uintptr_t lo = 0, hi = 0;
    thread_stack_bounds(lo, hi);
    // The code field is the signal number in hex: SIGSEGV, 11, prints as 0x0000000B. The stack
    // grows downward, so stack_base is the high bound and stack_limit the low one.
    app("  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%016llX\",\n    \"access\": \"%s\",\n"
        "    \"fault_addr\": \"0x%016llX\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
        "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
        (unsigned long)c.signo, rip, access, fault, rip, rsp, (unsigned long long)hi, (unsigned long long)lo);
    app("    \"thread_id\": %lu,\n    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\","
        "\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n",
        (unsigned long)platform_thread_id(), rax, rcx, rdx, r8, r9);
    char name[520];
    unsigned long long mbase = 0;
    // A program counter outside the recorded ranges, as after a jump through a bad pointer, gives
    // module "?" with base and offset 0.
    if (const PlatformCodeRange* r = exec_range_of(uintptr_t(rip))) {
        kv::host::json_escape(name, sizeof name, r->name, 0x20, false);
        mbase = r->base;
    } else {
        std::strcpy(name, "?");
    }
    app("    \"module\": \"%s\",\n    \"module_base\": \"%016llX\",\n    \"module_offset\": \"0x%llX\",\n", name, mbase,
        mbase ? rip - mbase : 0ull);
    app("    \"stack_scan\": [");
    int listed = 0;
    // Stays empty when the stack pointer is not within the bounds found for this thread, since
    // reading there could fault again.
    if (rsp && hi > lo && rsp >= lo && rsp < hi) {
        uintptr_t p = uintptr_t(rsp) & ~uintptr_t(7);
        // Looks at no more than 512 words, 4 KiB, and lists up to 24. Unlike native_stack_section
        // it accepts any recorded module and does not look for a call instruction, so some entries
        // may be plain code pointers.
        for (int slot = 0; slot < 512 && p + 8 <= hi && listed < 24; ++slot, p += 8) {
            const uintptr_t v = *reinterpret_cast<const uintptr_t*>(p);
            // Skips small integers before the range search.
            if (v < 0x10000) continue;
            const PlatformCodeRange* r = exec_range_of(v);
            if (!r) continue;
            kv::host::json_escape(name, sizeof name, base_name(r->name), 0x20, false);
            app("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", listed ? "," : "", name,
                (unsigned long long)(v - r->base));
            ++listed;
        }
    }
    app("\n    ]\n  },\n");
    rsp_out = uintptr_t(rsp);
}

// Builds the whole report. The caller must hold s_report_owner, because the buffer, s_pos and the
// s_prof texts are shared. `sig` is null unless a crash signal brought us here, and then the "seh"
// section is left out.
void build_and_write(const char* reason, const PsxCrashSignalInfo* sig) {
    s_pos = 0;
    s_report[0] = '\0';
    char esc_reason[384];
    kv::host::json_escape(esc_reason, sizeof esc_reason, reason, 0x20, false);
    // Also reached when the reason consisted only of control characters, which the escaping drops.
    if (!esc_reason[0]) std::strcpy(esc_reason, "(unknown)");
    char esc_origin[384];
    kv::host::json_escape(esc_origin, sizeof esc_origin, s_exit_origin.load(), 0x20, false);
    // No background compilation in this program: never degraded.
    const char* degraded = kv::ovl::autocompile_degraded_reason();
    char esc_degraded[1280];
    kv::host::json_escape(esc_degraded, sizeof esc_degraded, degraded ? degraded : "", 0x20, false);
    char stamp[32];
    platform_utc_stamp(stamp, sizeof stamp);
    const char* interp_reason = g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "(none)";
    char esc_interp[384];
    kv::host::json_escape(esc_interp, sizeof esc_interp, interp_reason, 0x20, false);

    // 4.1 header
    app("{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": %d,\n"
        "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
        "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n"
        "  \"last_store_pc\": \"0x%08X\",\n",
        esc_reason, esc_origin, degraded ? 1 : 0, esc_degraded, kBuildId, stamp, (unsigned long long)s_frame_count,
        g_psx_dispatch_depth, g_debug_current_func_addr, g_debug_last_store_pc);
    app("  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n    \"pc\": \"0x%08X\",\n"
        "    \"insn\": \"0x%08X\",\n    \"reason\": \"%s\",\n    \"block_entry\": \"0x%08X\",\n"
        "    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n    \"insns_into_block\": %u\n  },\n",
        (unsigned long long)g_dirty_ram_unsupported_midblock, g_dirty_ram_last_unsupported_pc,
        g_dirty_ram_last_unsupported_insn, esc_interp, g_dirty_ram_last_unsupported_entry,
        g_dirty_ram_last_unsupported_entry_ra, g_dirty_ram_last_unsupported_entry_sp,
        g_dirty_ram_last_unsupported_insns);

    // 4.2 native exception
    uintptr_t fault_sp = 0;
    if (sig) seh_section(*sig, fault_sp);

    // 4.3 guest CPU
    const CPUState* cpu = debug_cpu_ptr;
    if (cpu) {
        // On this MIPS processor cop0 registers 12, 13 and 14 are status, cause and exception
        // address. Status bit 0 enables interrupts and bit 10 is the mask bit for im2, so sr
        // 0x00000401 prints iec 1 and im2 1.
        app("  \"cpu\": {\n    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n"
            "    \"sr\": \"0x%08X\",\n    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"iec\": %u,\n"
            "    \"im2\": %u,\n    \"gpr\": [",
            cpu->pc, cpu->hi, cpu->lo, cpu->cop0[12], cpu->cop0[13], cpu->cop0[14], cpu->cop0[12] & 1u,
            (cpu->cop0[12] >> 10) & 1u);
        for (int i = 0; i < 32; ++i) app("%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
        app("]\n  },\n");
    } else {
        app("  \"cpu\": null,\n");
    }

    // 4.4 guest memory peeks
    const uint32_t r31 = cpu ? cpu->gpr[31] : 0, r16 = cpu ? cpu->gpr[16] : 0;
    // Starts 32 bytes before the word-aligned return address, so the peek shows code on both sides
    // of it: 0x80012344 gives 0x80012324. The test keeps a small value from wrapping below zero;
    // s0 is treated alike with 16 bytes.
    const uint32_t ra_base = (r31 & ~3u) - (r31 >= 0x20 ? 0x20u : 0u);
    const uint32_t s0_base = (r16 & ~3u) - (r16 >= 0x10 ? 0x10u : 0u);
    app("  \"ram_peeks\": {");
    peek("", "ra", ra_base, 64);
    peek(",", "s0", s0_base, 48);
    bool jal = false;
    if (r31 >= 8) {
        // The call lies 8 bytes before the return address, because a MIPS jump is followed by its
        // delay slot.
        const uint32_t at = (r31 & ~3u) - 8;
        const uint32_t phys = at & 0x1FFFFFFFu;
        const uint8_t* ram = memory_get_ram_ptr();
        if (ram && phys < 0x800000u) {
            uint32_t w;
            std::memcpy(&w, ram + (phys & 0x1FFFFCu), 4);
            // The top six bits are the opcode: 2 is j, 3 is jal. Other words, such as a jalr,
            // carry no target and leave the entry empty.
            const uint32_t op = w >> 26;
            if (op == 2 || op == 3) {
                // The target is the 26-bit field times four within the caller's 256 MiB region:
                // word 0x0C005000 at 0x80010000 gives 0x80014000.
                peek(",", "jal_target", (at & 0xF0000000u) | ((w & 0x03FFFFFFu) << 2), 64);
                jal = true;
            }
        }
    }
    if (!jal) app(",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    peek(",", "overlay_80165000", 0x80165000u, 64);
    peek(",", "scratchpad", 0x1F800000u, 1024);
    app("},\n");

    // 4.5 overlay loader (all zero when the overlay cache is off for the run)
    {
        int active = 0, valid = 0, checked = 0, found = 0, loads = 0, inval = 0, reval = 0;
        uint32_t last_crc = 0;
        uint64_t stale = 0, native = 0, interp = 0;
        const int started = kv::ovl::overlay_loader_started();
        const int frozen = started ? kv::ovl::overlay_loader_load_frozen() : 0;
        const int resim = psx_netplay_is_resimulating();
        // The status and counter calls are made only for a started loader; otherwise the zeros set
        // above are printed.
        if (started) {
            kv::ovl::overlay_loader_get_status(&active, &valid, &checked, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                               &last_crc, &found);
            kv::ovl::overlay_loader_get_counters(&loads, &inval, nullptr, &native, &interp, &stale, nullptr, nullptr,
                                                 nullptr, nullptr, &reval);
        }
        app("  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n    \"resimulating\": %d,\n"
            "    \"loads_allowed\": %d,\n    \"active\": %d,\n    \"valid_count\": %d,\n    \"registered\": %d,\n"
            "    \"regions_checked\": %d,\n    \"last_crc\": \"0x%08X\",\n    \"last_file_found\": %d,\n"
            "    \"loads\": %u,\n    \"invalidations\": %u,\n    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n"
            "    \"disp_native\": %llu,\n    \"disp_interp\": %llu\n  },\n",
            started ? kv::ovl::overlay_loader_get_inprogress() : 0u, frozen, resim, (!frozen && !resim) ? 1 : 0, active,
            valid, started ? kv::ovl::overlay_loader_registered_count() : 0, checked, last_crc, found, unsigned(loads),
            unsigned(inval), unsigned(reval), (unsigned long long)stale, (unsigned long long)native,
            (unsigned long long)interp);
    }

    // 4.6 recent guest functions: this program keeps no function history.
    app("  \"recursion_func\": \"0x%08X\",\n  \"recent_fn\": {\n    \"total\": %u,\n    \"count\": %d,\n    \"addrs\": [",
        0u, 0u, 0);
    app("]\n  },\n");

    // 4.7 embedded diagnostic texts (verbatim from their producers)
    {
        const int n = dirty_ram_re954_json(s_prof_a, sizeof s_prof_a);
        // Inserted without a key or comma of its own, unlike the two texts below. A result of zero
        // or less leaves the section out.
        if (n > 0) app("%.*s", n, s_prof_a);
    }
    {
        const int n = dirty_ram_xprobe_json(s_prof_c, sizeof s_prof_c);
        if (n > 0) app("  \"xprobe\": %.*s,\n", n, s_prof_c);
    }
    {
        // s_prof_a can be reused, since app has already copied the earlier text into the report.
        const int n = ce_profile_json(s_prof_a, sizeof s_prof_a);
        if (n > 0) app("  \"ce_profile\": %s,\n", s_prof_a);
    }

    // First write: a report exists even if the stack walk below fails.
    const size_t first_part = s_pos;
    // Every section so far ends with a comma, so this last member and the closing brace make the
    // text complete JSON.
    app("  \"native_stack\": null\n}\n");
    write_report_file();
    // Goes back to just before the provisional ending, so the real section overwrites it.
    s_pos = first_part;
    s_report[s_pos] = '\0';

    // 4.8 native stack profile
    uintptr_t here = uintptr_t(__builtin_frame_address(0));
    // Without a crash signal the walk starts at this function's own frame.
    native_stack_section(fault_sp ? fault_sp : here);

    // 4.9 dispatch tail
    const uint64_t dtotal = crash_trace_dispatch_seq_get();
    // Lists the newest 256 at most.
    const int dcount = dtotal < 256 ? int(dtotal) : 256;
    app("  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"addrs\": [", (unsigned long long)dtotal,
        dcount);
    // Runs from oldest to newest. The sequence number is reduced to a place in a ring of 65536:
    // with a total of 70000 the first one read is 69744, at index 4208.
    for (int k = 0; k < dcount; ++k)
        app("%s\"0x%08X\"", k ? "," : "", crash_trace_dispatch_ring_get(uint32_t((dtotal - uint64_t(dcount) + uint64_t(k)) % 65536u)));
    app("]\n  },\n");

    // 4.10 unknown dispatch tail
    const uint64_t utotal = crash_trace_unknown_seq_get();
    const int ucount = utotal < 50 ? int(utotal) : 50;
    app("  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
        (unsigned long long)utotal, ucount);
    for (int k = 0; k < ucount; ++k) {
        // Cleared for each entry, so fields that are not filled in print as zero.
        DispatchMissEntry e{};
        crash_trace_unknown_get(&e, uint32_t(utotal - uint64_t(ucount) + uint64_t(k)));
        app("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
            "\"a1\":\"0x%08X\",\"frame\":%u}",
            k ? "," : "", (unsigned long long)e.seq, e.target, e.lookup, e.ra, e.a0, e.a1, e.frame);
    }
    app("]\n  },\n");

    // 4.11 dirty block tail
    const uint64_t btotal = 0;
    app("  \"dirty_block_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [", (unsigned long long)btotal, 0);
    // The last member, so no comma follows and the outer object closes here.
    app("]\n  }\n}\n");
    write_report_file();
}

// ---- Handlers -------------------------------------------------------------------------------

void psx_soft_exit_handler(int sig) {
    if (s_soft_exit_signal.load() != 0) {
        // A second request while the first is still pending: stop now.
        platform_raise_default(sig);
        return;
    }
    // The origin is stored before the signal number, so a poll that sees the request also finds
    // its origin in place. SIGHUP ends up as "signal_soft".
    s_exit_origin.store(sig == SIGINT ? "signal_sigint" : sig == SIGTERM ? "signal_sigterm" : "signal_soft");
    s_soft_exit_signal.store(sig);
}

// Writes the report before recording the reason. For SIGABRT, signal 6, the text is "signal_6".
void psx_signal_handler(int sig) {
    std::snprintf(s_signal_reason, sizeof s_signal_reason, "signal_%d", sig);
    host_crash_dump(s_signal_reason, nullptr);
    const char* expected = nullptr;
    s_fatal_reason.compare_exchange_strong(expected, s_signal_reason);
    if (freeze_heartbeat_running()) freeze_heartbeat_fatal_dump(s_signal_reason);
}

void psx_seh_handler(int sig, const siginfo_t* info, const void* uc) {
    // Lives on this handler's stack, which is enough because host_crash_dump has finished with it
    // on return.
    const PsxCrashSignalInfo c{sig, info, uc};
    host_crash_dump("seh", &c);
    const char* expected = nullptr;
    s_fatal_reason.compare_exchange_strong(expected, "seh");
    if (freeze_heartbeat_running()) freeze_heartbeat_fatal_dump("seh");
}

void psx_atexit_handler() {
    // A crash or fatal stop has had its own report by now; writing again would replace it with a
    // plain "atexit" one.
    if (!s_fatal_reason.load()) host_crash_dump("atexit", nullptr);
}

}  // namespace

namespace kv::host {

// A null `in` counts as empty, and with a `cap` of 0 nothing is written, not even the terminator.
// Bytes from 0x80 up pass unchanged.
size_t json_escape(char* out, size_t cap, const char* in, unsigned char min_char, bool blank_low) {
    if (cap == 0) return 0;
    size_t n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in ? in : ""); *p; ++p) {
        char buf[2];
        size_t len = 0;
        if (*p < min_char) {
            if (!blank_low) continue;
            buf[len++] = ' ';
        } else if (*p == '\\' || *p == '"') {
            buf[len++] = '\\';
            buf[len++] = char(*p);
        } else {
            buf[len++] = char(*p);
        }
        // A backslash and the character it escapes are stored together or not at all. With cap 4,
        // the input ab" stops at ab, since 2 + 2 + 1 is more than 4. The result is therefore
        // always valid inside quotes.
        if (n + len + 1 > cap) break;
        std::memcpy(out + n, buf, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

}  // namespace kv::host

extern "C" {

// May be called again: ranges and handlers are then set anew, while the exit handler stays
// registered once.
int psx_crash_trace_install_handlers(void) {
    const HostPort port{host_fatal_halt, host_crash_dump};
    host_port_install(&port);
    uintptr_t lo = 0, hi = 0;
    platform_stack_bounds(&lo, &hi);
    // Taken before the signal handlers go in, so that a crash right afterwards already finds the
    // ranges.
    s_exec_count = platform_code_ranges(s_exec, int(sizeof s_exec / sizeof s_exec[0]));
    s_self_base = s_self_text_lo = s_self_text_hi = 0;
    for (int i = 0; i < s_exec_count; ++i)
        if (s_exec[i].program) {
            s_self_base = s_exec[i].base;
            s_self_text_lo = s_exec[i].lo;
            s_self_text_hi = s_exec[i].hi;
        }

    platform_install_signal_handlers({psx_soft_exit_handler, psx_signal_handler, psx_seh_handler});

    static bool registered = false;
    // atexit keeps each registration, so a second one would run the exit handler twice.
    if (registered) return 0;
    registered = true;
    return std::atexit(psx_atexit_handler);
}

void psx_crash_trace_set_exit_origin(const char* origin) {
    // Null leaves the previous origin in place.
    if (origin) s_exit_origin.store(origin);
}

const char* psx_crash_trace_exit_origin(void) { return s_exit_origin.load(); }
const char* psx_crash_trace_fatal_reason(void) { return s_fatal_reason.load(); }

int psx_host_soft_exit_pending(void) { return s_soft_exit_signal.load() != 0; }

// Must be called from ordinary code, not from a handler, because it saves the cards and runs the
// exit handlers.
void psx_host_soft_exit_poll(void) {
    if (s_soft_exit_signal.load() == 0) return;
    // The cards are saved before std::exit starts the exit handlers and destructors, and the
    // result becomes the exit status.
    const int status = save_cards_before_exit();
    std::fflush(nullptr);
    std::exit(status);
}

}  // extern "C"

namespace {

// Entry point for every report. s_report_owner serves as a spin lock that holds the owner's thread
// id, with 0 for free, so a thread can recognise its own nested call.
void host_crash_dump(const char* reason, const void* extra) {
    const long me = platform_thread_id();
    long expected = 0;
    int spins = 0;
    while (!s_report_owner.compare_exchange_weak(expected, me)) {
        // Waiting here would never end, since this thread itself holds the lock. The file from the
        // first write remains if the build had got that far.
        if (expected == me) return;  // a crash while this thread builds a report
        // A failed exchange leaves the present owner in `expected`. Without the reset the next try
        // would match that id and take the report from its owner.
        expected = 0;
        // Gives up without a report after a million tries, so that an owner which never finishes
        // cannot hold this thread forever.
        if (++spins > 1000000) return;
        platform_yield();
    }
    build_and_write(reason ? reason : "", static_cast<const PsxCrashSignalInfo*>(extra));
    s_report_owner.store(0);
}

// Ends the run after a fatal error. Only the first caller reports; later ones go straight to the
// wait and the exit.
[[noreturn]] void host_fatal_halt(const char* message) {
    bool was = false;
    if (s_halted.compare_exchange_strong(was, true)) {
        // Copied, because s_fatal_reason keeps the pointer and the caller's text may not last.
        std::snprintf(s_fatal_text, sizeof s_fatal_text, "%s", message ? message : "(fatal)");
        const char* expected = nullptr;
        s_fatal_reason.compare_exchange_strong(expected, s_fatal_text);
        host_crash_dump(s_fatal_text, nullptr);
        if (freeze_heartbeat_running()) freeze_heartbeat_fatal_dump(s_fatal_text);
        // The report is a file the user may never open; the reason also goes to the console.
        std::fprintf(stderr, "kelvaroth: FATAL: %s \xE2\x80\x94 emulation halted\n", s_fatal_text);
    }
    // With the debug server listening the halted machine stays open for inspection.
    std::fflush(nullptr);
    int listening = 0;
    debug_server_get_status(&listening, nullptr, nullptr);
    // Serves the debug server about once a millisecond until it stops listening. With no server
    // the loop is skipped and the process exits with status 1.
    while (listening) {
        debug_server_poll();
        platform_sleep_micros(1000);
        debug_server_get_status(&listening, nullptr, nullptr);
    }
    std::exit(1);
}

}  // namespace
