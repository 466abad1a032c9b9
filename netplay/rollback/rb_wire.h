// Decisions of the rollback pump's watches and of the wire reconciliation that need no
// machine: when a phase wait has run out, and what one confirmed wire row does to the invented
// history row it replaces (record it, defer the rewind, or rewind). The engine and the session
// keep the state and act. Ticks are u32, host time is monotonic ms (a stamp of 0: not started).
#pragma once

#include <cstdint>

extern "C" {

// 1 once `limit_ms` or more have passed since `stamp_ms`; never for a zero stamp or a clock
// that reads below the stamp.
int rb_wait_expired(uint64_t stamp_ms, uint64_t now_ms, uint64_t limit_ms);

// Buttons are active low: a correction is release-only when the buttons differ, the wire row
// presses nothing the invented row did not, and it lets go of something the invented row held.
int rb_wire_release_only(uint16_t invented_buttons, uint16_t wire_buttons);

// What is known about one invented row that a confirmed wire row now differs from (or equals).
struct RbWireView {
    bool equal;           // buttons and left stick equal
    bool buttons_differ;
    bool completed;       // the tick was finished (not the one being played)
    bool hc_confirmed;    // both peers' digests agree through the tick
    bool hc_silent;       // button mispredicts at confirmed ticks only fix the history
    bool suppressed;      // rewinds are suppressed (sweep, cooldown, media lockstep)
    int contract;         // the stick contract's decision (2 or more: the wire row replaces it)
    bool fmv_defer;       // video media defers rewinds
    bool unlock_grace;    // video media's unlock grace is running
    bool sticks_equal;
    bool release_only;
    bool new_press;       // the wire row presses a button the invented row lacks
};

enum RbWireAction : uint8_t {
    RB_WIRE_PROMOTE_EQUAL,     // the guess was right
    RB_WIRE_PROMOTE_HC_SILENT, // already proven by digests: history only
    RB_WIRE_PROMOTE_SUPPRESSED,// history only; a completed tick becomes the deferred rewind
    RB_WIRE_PROMOTE_CONTRACT,  // the stick contract accepts the wire row as is
    RB_WIRE_SOFT_RELEASE,      // a release under video media: history only, scrubbed ahead
    RB_WIRE_SOFT_UNLOCK,       // the same during the media unlock grace
    RB_WIRE_PROMOTE_FMV_NOPRESS, // video media defers and the wire adds no press
    RB_WIRE_REWIND,            // the guess was wrong: replay from the tick
};

RbWireAction rb_wire_decide(const RbWireView* v);

// Whether the action counts as a mispredict for the pacing (a digest-proven tick does not).
int rb_wire_is_mispredict(const RbWireView* v);

// The last tick that a release correction at `edge` is scrubbed through: while the tip is held
// max(now, target + runway), else now + 9 (now itself near the u32 limit).
uint32_t rb_wire_scrub_end(uint32_t now_tick, int tip_held, uint32_t target, uint32_t runway);

// Live admission of tick `t` while a verified tip is held. A re-replay owed from a tick before
// `t` holds it back ("tip_hold_deferred"): those ticks are replayed first. Past the tip and its
// invent slack nothing is guessed any more: every remote input must have come
// ("tip_hold_remote") and no seat may hold a button ("tip_hold_buttons"), so that the hold ends
// on a state no correction can reach. Null: admit.
struct RbHoldAdmitView {
    bool rereplay_pending;
    uint32_t rereplay_from;
    uint32_t t, target, slack;
    bool remote_missing;  // some remote seat's input for the tick has not come
    bool button_down;     // some seat's input for the tick presses a button
};
const char* rb_wire_tip_hold_admit(const RbHoldAdmitView* v);

// Where a remote seat's input changes past a held tip: the first tick of tip+1 .. tip+runway
// whose confirmed wire row differs from the seat's row at the tip (buttons, sticks); 0 when a
// row is missing first or none differs. `wire` gives a tick's row (0: not come yet).
struct RbWirePad {
    uint16_t buttons;
    int8_t stick_x, stick_y;
};
uint32_t rb_wire_coalesce_edge(uint32_t tip, uint32_t runway, RbWirePad at_tip,
                               int (*wire)(const void* user, uint32_t tick, RbWirePad* out), const void* user);

}  // extern "C"
