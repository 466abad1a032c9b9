// Guest addresses of this title (and of the retail BIOS it runs on) that generic runtime
// code treats specially, and the title's hooks: the bus's store filters and the recognition
// of the title's backdrop routine for the widescreen layer. They are fixed when the program
// is built, not read from the game's description; kept together here so that the demo title
// and the guest test programs can keep clear of them.
#pragma once

#include <cstdint>

struct CPUState;

namespace kv::title {

// Translated game code: [start, end) in KSEG0.
constexpr uint32_t kTextStart = 0x80176E90u;
constexpr uint32_t kTextEnd = 0x801AC4B0u;

// Game functions whose entries call the plug-in function-entry hooks.
constexpr uint32_t kHookedFunctions[] = {0x8017A0D4u, 0x80196874u, 0x80197C70u};

// The one function with further entries into its middle: the base entry, then 16 more.
constexpr uint32_t kAliasBase = 0x801A586Cu;
constexpr uint32_t kAliasFirstExtraEntry = 0x801A590Cu;
constexpr uint32_t kAliasLastExtraEntry = 0x801A5B0Cu;

// Resume addresses at which a deferred present is not flushed under netplay.
constexpr uint32_t kNoPresentResumePcs[] = {0x8006CD54u, 0x800768C8u};
// The resume address a snapshot or a rollback resume uses in place of each of them.
constexpr uint32_t kCanonicalResumePcs[][2] = {{0x8006CD54u, 0x8006CDA0u}, {0x800768C8u, 0x80076880u}};

// Words that allow the memory-card I_MASK bit-7 hold (first non-negative, second zero).
constexpr uint32_t kCardHoldWordA = 0x800A6C10u;
constexpr uint32_t kCardHoldWordB = 0x800B4E38u;
// Non-zero while the game's card code still waits for the card's interrupt; the torn-read
// workaround pulses the SIO line until it drops.
constexpr uint32_t kCardWaitWord = 0x800B4E30u;

// Game routines counted per frame by the dirty-RAM dispatcher; the second is also counted
// when interpreted code calls into it, and watched by the boundary probe.
constexpr uint32_t kCountedRoutine = 0x80046264u;
constexpr uint32_t kReenteredRoutine = 0x8001A954u;

// Callback table listed in the misaligned-access report (eleven words), and the mask word
// listed after it.
constexpr uint32_t kUnalignedReportTable = 0x800DFEE0u;
constexpr uint32_t kUnalignedReportWords = 11;
constexpr uint32_t kUnalignedReportMask = 0x800DFF0Cu;

// RAM word whose every store is kept in the watched-word ring (RAM offset).
constexpr uint32_t kWatchedWordOffset = 0x79D44u;

// Stores that must not reach the first 16 bytes of RAM once the game has started:
// any store to offsets 0..15 from this pc, and word stores to offset 0 from the list.
constexpr uint32_t kLowScratchStorePc = 0xBFC10A00u;
constexpr uint32_t kLowWordStorePcs[] = {0x80012434u, 0x800125ACu, 0xBFC04E90u, 0xBFC04EF0u, 0xBFC05164u,
                                         0xBFC0D634u, 0xBFC3EEB4u, 0xBFC405E4u, 0xBFC40788u, 0xBFC41C50u};

// Retail kernel store that re-arms a memory-card event block (optional guard).
constexpr uint32_t kCardEventRearmStorePc = 0xBFC117E4u;

// Retail BIOS GP0 block-send loop (its pointer register r4 has already advanced).
constexpr uint32_t kGp0BlockSendStorePc = 0xBFC38B1Cu;

// The title's backdrop routine, which the automatic backdrop extension finds in interpreted
// code: it loads a halfword at this offset of its object, divides it by ten (a multiply by
// 0x66666667 and a shift of hi) and adds the quotient to an edge coordinate.
constexpr uint32_t kBackdropHalfOffset = 0x176u;
// While it runs it keeps its column count (low halfword), its column table and its object in
// these registers.
constexpr uint32_t kBackdropCountReg = 23;
constexpr uint32_t kBackdropTableReg = 20;
constexpr uint32_t kBackdropObjectReg = 16;

// Scratchpad halfwords holding the camera position (x, y).
constexpr uint32_t kCameraX = 0x1F800176u;
constexpr uint32_t kCameraY = 0x1F800186u;

}  // namespace kv::title

namespace kv::title {

// The title's store filters, the one place where guest stores are dropped by who makes them.
// Only word stores to RAM that may_drop_store lets through are asked (one test on the store's
// hot path); drops_store is true when the store from g_debug_last_store_pc must not land.
inline bool may_drop_store(uint32_t ram_off, uint32_t value) { return ram_off <= 15 || value == 0x2000u; }
bool drops_store(uint32_t ram_off, uint32_t value);
// Forgets the cached PSX_KELP_CARD_EVCB_PROTECT switch (read again at the next store).
void reset_switches();

// The title's backdrop routine. backdrop_site gives the backdrop kind (0 none, 1 left edge,
// 2 right edge) and the offset the routine adds for the instruction at index `self` of a
// window of code words; the window is the instruction's surroundings.
int backdrop_site(const uint32_t* words, uint32_t count, uint32_t self, int16_t* param);

// The routine's state at one of its sites, for the backdrop ring: its column count, the
// camera, its object's state byte, its column table and object; with a count in 1..256 the
// table's extent is known and table_end is its end.
struct BackdropState {
    uint32_t count;
    uint16_t camera;
    uint8_t object_state;
    bool has_extent;
    uint32_t table, object, table_end;
};
BackdropState backdrop_state(CPUState* cpu);

}  // namespace kv::title
