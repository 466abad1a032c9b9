// The title's plug-ins, enabled by mod packages: extra boss rows on the select screen and
// their overlay, the desperation switch, frame interpolation targets, the widescreen aspects
// and the tagging of the title's screen-space packets for the widescreen layer.
#pragma once

#include <cstdint>

struct CPUState;

// The widescreen layer's packet tags the title plug-ins use (the GPU's by default).
struct TitleWsTags {
    void (*screen)(uint32_t packet, int32_t anchor);
    void (*stretched)(uint32_t packet, int32_t x0, int32_t x1, int32_t anchor, int32_t x2);
    void (*tiled)(uint32_t packet, int32_t anchor, int32_t span, int32_t tile);
};
extern TitleWsTags g_title_ws_tags;

// The hooks, reachable for tests; each does nothing until its activation ran.
void glimmerax_boss_select_helper_entry(CPUState* cpu, uint32_t addr);
void glimmerax_desperation_vblank();
void glimmerax_final_ot_entry(CPUState* cpu, uint32_t addr);
void glimmerax_backdrop_prim_entry(CPUState* cpu, uint32_t addr);
// Tags the commands of one ordering-table node that lies in one of the title's packet pools.
void glimmerax_tag_packet_commands(uint32_t node, uint32_t words);
// Words of a GP0 command the title's packets hold (the command word included); 0 for a
// command the walks do not know.
uint32_t glimmerax_gp0_command_words(uint32_t cmd);

// The boss roster overlay on the select screen: its activation (1 when both packet arenas
// were had) and its hook at the game's final ordering-table submission.
int glimmerax_boss_roster_ui_activate();
void glimmerax_boss_roster_ui_final_ot(CPUState* cpu, uint32_t addr);
void glimmerax_boss_roster_ui_reset_for_tests();
