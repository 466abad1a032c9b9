// The BIOS dispatcher loop, compiled into every generated BIOS dispatcher unit together with
// that unit's table and constants.
//
// Before including this header a unit must define, at namespace scope:
//
//   static const PsxBiosDispatchRow dispatch_table[] = { {key, 0, fn}, ... };
//       rows sorted ascending by key, keys unique, at least one row;
//   static constexpr PsxBiosDispatchConsts dispatch_consts = {
//       shell_ram_start, shell_ram_len, shell_rom_addr,
//       kernel_src_start, kernel_src_len, kernel_ram_start, kernel_ram_end };
//
// The header then defines `static void psx_dispatch_impl(CPUState*, uint32_t pc, uint32_t ret)`
// and the macro PSX_BIOS_DISPATCH_WRAPPERS(prefix), which defines the two extern "C" entry
// points `<prefix>_psx_dispatch(cpu, pc)` (return address 0) and
// `<prefix>_psx_dispatch_call(cpu, pc, ret)` that the unit's PsxBiosBackend points at.
// Typical unit tail:
//
//   #include "runtime/core/bios_dispatch_impl.h"
//   PSX_BIOS_DISPATCH_WRAPPERS(OpenBIOS)
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"
#include "runtime/core/dispatch.h"

// Keys found lately and their rows, in front of the table search: the table never changes, so
// an entry stays right for the life of the program. An empty entry holds key 0, which only
// slot 0 could match, and there the row -1 marks it unused.
struct PsxBiosDispatchCacheEntry {
    uint32_t key;
    int32_t row;
};
static PsxBiosDispatchCacheEntry psx_dispatch_cache[1024] = {{0u, -1}};

static int psx_dispatch_search(uint32_t k) {
    constexpr int rows = static_cast<int>(sizeof(dispatch_table) / sizeof(dispatch_table[0]));
    PsxBiosDispatchCacheEntry& e = psx_dispatch_cache[(k >> 2) & 1023u];
    if (e.key == k && e.row != -1) return e.row;
    int lo = 0, hi = rows - 1, found = -1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const uint32_t mk = dispatch_table[mid].key;
        if (mk > k)
            hi = mid - 1;
        else if (mk < k)
            lo = mid + 1;
        else {
            found = mid;
            break;
        }
    }
    if (found >= 0) e = {k, found};
    return found;
}

// 1 when the table holds a row the loop below would run for `pc`.
static int psx_dispatch_has_row(uint32_t pc) {
    const PsxBiosDispatchConsts& c = dispatch_consts;
    const uint32_t k = psx_dispatch_canonical_key(pc, c);
    if (psx_dispatch_search(k) < 0) return 0;
    return k - c.kernel_ram_start < c.kernel_ram_end - c.kernel_ram_start ? psx_dispatch_kernel_ok(k) : 1;
}

static void psx_dispatch_impl(CPUState* cpu, uint32_t pc, uint32_t ret) {
    constexpr uint32_t low29 = 0x1FFFFFFFu;
    const PsxBiosDispatchConsts& c = dispatch_consts;

    const int outer_depth = g_psx_dispatch_depth;
    ++g_psx_dispatch_depth;
    const uint32_t entry_sp = cpu->gpr[29];
    const bool entry_sp_scratch = (entry_sp & 0xFFFFFC00u) == 0x1F800000u;

    for (;;) {
        psx_dispatch_step_begin(cpu, pc);
        if (!psx_dispatch_prelude(cpu, pc, ret, c.shell_ram_start, c.shell_ram_len)) {
            const uint32_t k = psx_dispatch_canonical_key(pc, c);
            int found = psx_dispatch_search(k);
            if (found >= 0 && k - c.kernel_ram_start < c.kernel_ram_end - c.kernel_ram_start &&
                !psx_dispatch_kernel_ok(k))
                found = -1;
            if (found >= 0)
                psx_dispatch_run_row(cpu, k, dispatch_table[found].fn);
            else
                psx_dispatch_miss(cpu, pc, ret, k);
        }
        psx_dispatch_step_end(cpu);

        const uint32_t next = cpu->pc;
        const uint32_t sp = cpu->gpr[29];
        const uint32_t ra = cpu->gpr[31];
        bool finish = false;

        if (g_psx_call_bail) {
            if (ret != 0 && (next & low29) == (ret & low29) && sp == entry_sp) {
                g_psx_call_bail = 0;
                ++g_psx_bail_resolved;
                finish = true;
            } else if (outer_depth != 0) {
                --g_psx_dispatch_depth;  // pass the bail outward
                return;
            } else {
                g_psx_call_bail = 0;
                ++g_psx_bail_flattened;
                pc = next;
                continue;
            }
        } else if (next == 0 && ret == 0) {
            if (outer_depth == 0)
                psx_dispatch_outer_return(cpu);
            --g_psx_dispatch_depth;
            return;
        } else if (next == 0) {
            if (sp == entry_sp && (ra & low29) == (ret & low29)) {
                finish = true;
            } else {
                ++g_psx_bail_first;
                g_psx_call_bail = 1;
                cpu->pc = ra;
                if (outer_depth != 0) {
                    --g_psx_dispatch_depth;
                    return;
                }
                g_psx_call_bail = 0;
                ++g_psx_bail_flattened;
                pc = ra;
                continue;
            }
        } else if (next != ret) {
            pc = next;
            continue;
        } else {
            const bool sp_scratch = (sp & 0xFFFFFC00u) == 0x1F800000u;
            if (sp == entry_sp || ((ra & low29) == (ret & low29) && sp_scratch != entry_sp_scratch))
                finish = true;
            else {
                pc = next;  // another activation of the same return address
                continue;
            }
        }

        if (finish) {
            cpu->pc = 0;
            if (outer_depth == 0)
                psx_dispatch_outer_finish(cpu, ret);
            --g_psx_dispatch_depth;
            return;
        }
    }
}

#define PSX_BIOS_DISPATCH_WRAPPERS(prefix)                                                   \
    extern "C" void prefix##_psx_dispatch(CPUState* cpu, uint32_t pc) {                      \
        psx_dispatch_impl(cpu, pc, 0);                                                       \
    }                                                                                        \
    extern "C" void prefix##_psx_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t ret) {   \
        psx_dispatch_impl(cpu, pc, ret);                                                     \
    }                                                                                        \
    __attribute__((constructor)) static void prefix##_psx_row_probe_ctor(void) {             \
        psx_bios_register_row_probe(prefix##_psx_dispatch, psx_dispatch_has_row);            \
    }
