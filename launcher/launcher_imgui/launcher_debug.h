// Start-up timing marks and scripted launcher runs (LNG_SCRIPT): the launcher drives itself
// frame by frame (views, captures, size, clicks, keys, text, waits, screenshots) so that it
// can be tested without a person. "run_end" splits the script between the launcher's runs in
// one process (the lobby's launcher after each match). Both write only to standard error. Main thread only.
#pragma once

#include <cstdint>

struct LauncherPlatform;
struct LauncherModel;

extern "C" void launcher_boot_timing_mark(const char* label);

void launcher_debug_init(void);
bool launcher_debug_active(void);
// The test switch's virtual game controller: presses and releases due at this launcher frame.
void launcher_debug_pad_frame(int frame);
void launcher_debug_step(LauncherPlatform* p, LauncherModel* m);
bool launcher_capture_png(const char* path, int width, int height);
void synth_click(LauncherPlatform* p, float x, float y);
void synth_key(int32_t keycode);

// The script cut into commands as launcher_debug_init does (tests); the count is returned.
int launcher_debug_parse_for_tests(const char* script, const char** out, int cap);
// Forgets the script position kept across runs of one process (tests).
void launcher_debug_reset_for_tests(void);
// Where a later launcher run of the process starts in the script: right after the "run_end"
// that ended the last run, or after the next "run_end" when the last run was ended by the
// program (a match started) before reaching it.
int launcher_debug_next_run_start(const char* const* cmds, int count, int index, bool at_run_end);
