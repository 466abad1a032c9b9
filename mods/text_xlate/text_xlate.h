// In-game text translation: translation tables read from "translations" under the program's
// base directory, a hook on every dispatched guest call that redirects recognised Shift-JIS
// text pointers to translated copies (or captures untranslated text), RAM patches of fixed
// labels and messages, VRAM patches of glyph pictures, and a JSON report for the debugger.
// Everything runs on the main thread; the tables sit behind one mutex.
#pragma once

#include <cstdint>

#include "runtime/core/cpu_state.h"

struct SessionPort;

extern "C" {

// Start-up: the language is PSX_LANG when set, else `language` when not empty, else "en";
// the tables are read from `base_dir`/translations. Either argument may be null.
void text_xlate_init(const char* base_dir, const char* language);
// The language setting was applied (PSX_LANG still wins); reloads only on a change.
void text_xlate_set_language(const char* language);
// The debugger's translation command: writes at most `size` bytes (always terminated) and
// returns the full length of the text; 0 for a null buffer or a size below 1.
int text_xlate_debug_json(const char* command, char* buffer, int size);

}  // extern "C"

namespace kv::xlate {

// The hooks behind the core's session port slots of the same names.
void on_dispatch(CPUState* cpu, uint32_t addr);
void vram_upload(int32_t x, int32_t y, int32_t w, int32_t h);

// Fills the session port's two translation slots.
void fill_session_port(SessionPort& port);

}  // namespace kv::xlate
