// The title's store filters: stores its kernel and game make that would undo a state the
// machine depends on once the game runs.
#include "runtime/core/title.h"

#include "config/switches.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/memory.h"

namespace kv::title {
namespace {

int s_card_evcb_protect = -1;  // -1 until PSX_KELP_CARD_EVCB_PROTECT has been read

bool card_evcb_protect_on() {
    if (s_card_evcb_protect < 0) s_card_evcb_protect = kv::switch_on(kv::Switch::KelpCardEvcbProtect) ? 1 : 0;
    return s_card_evcb_protect == 1;
}

bool is_low_word_filter_pc(uint32_t pc) {
    for (uint32_t f : kLowWordStorePcs)
        if (pc == f) return true;
    return false;
}

// A RAM word, wrapping at the end of RAM as the bus does.
uint32_t ram_word(uint32_t off) {
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(ram[(off + i) & (PSX_RAM_SIZE - 1)]) << (8 * i);
    return v;
}

// The store that would set an already-signalled memory-card event block back to waiting.
bool card_event_rearm_store(uint32_t off, uint32_t value) {
    if (value != 0x2000u || g_debug_last_store_pc != kCardEventRearmStorePc) return false;
    if (off < 4 || off > 0x1FFFF7u) return false;
    if (!card_evcb_protect_on() || !fntrace_is_game_started()) return false;
    const uint32_t status = ram_word(off);
    const uint32_t before = ram_word(off - 4);
    const uint32_t spec = ram_word(off + 4);
    const uint32_t mode = ram_word(off + 8);
    const bool spec_ok = spec == 4 || spec == 0x100 || spec == 0x200 || spec == 0x2000 || spec == 0x8000;
    return status == 0x4000u && before == 0xF0000011u && mode == 0x2000u && spec_ok;
}

}  // namespace

bool drops_store(uint32_t off, uint32_t value) {
    if (off <= 15 && fntrace_is_game_started()) {
        if (g_debug_last_store_pc == kLowScratchStorePc) return true;
        if (off == 0 && is_low_word_filter_pc(g_debug_last_store_pc)) return true;
    }
    return value == 0x2000u && card_event_rearm_store(off, value);
}

void reset_switches() { s_card_evcb_protect = -1; }

}  // namespace kv::title
