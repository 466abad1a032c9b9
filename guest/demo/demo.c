/* The demo title: waits for a fixed number of vertical blanks through the BIOS's root
   counter event, stepping a small deterministic state, its tune and its scene once per frame,
   prints one line with the state and one with the length of its last frame in root counter 2
   ticks, and ends. When the host asks it to play on (a run in a window), it prints the same
   lines at the same frame and goes on: the scene keeps moving, the tune starts over every
   DEMO_FRAMES frames and the pads keep moving the object (the movie plays once). */
#include "demo.h"
#include "openbios/abi.h"
#include "scene.h"

int bios_printf(const char* fmt, ...);
unsigned bios_open_event(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int bios_close_event(unsigned ev);
int bios_wait_event(unsigned ev);
int bios_enable_event(unsigned ev);
void enter_critical(void);
void exit_critical(void);
void music_start(void);
void music_frame(unsigned frame);
void demo_io_start(void);
void demo_io_frame(unsigned frame);
void demo_io_end(void);
void demo_io_report(void);
void movie_start(void);
void movie_frame(unsigned frame);
void demo_ovl_start(void);
void demo_ovl_end(void);
void demo_ovl_phase(unsigned vblank);

#define EV_CLASS_VBLANK 0xF2000003u /* root counter 3 */
#define EV_SPEC_INTERRUPT 0x0002u
#define EV_MODE_MARK 0x2000u

static unsigned state = 0x12345678u;
unsigned demo_frames = DEMO_FRAMES;

/* The pads' buttons join the state, so that the line tells runs with other input apart. */
static void step(unsigned frame) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    state += frame + demo_pad_pressed();
}

#define T2_COUNT (*(volatile unsigned*)0x1F801120u)
#define T2_MODE (*(volatile unsigned*)0x1F801124u)

int main(void) {
    unsigned frame, waited = 0, t0 = 0, ticks = 0;
    const unsigned vblank = bios_open_event(EV_CLASS_VBLANK, EV_SPEC_INTERRUPT, EV_MODE_MARK, 0);
    bios_enable_event(vblank);
    T2_MODE = 0x0200; /* free-running, system clock / 8 */
    movie_start();
    demo_io_start();
    music_start();
    exit_critical();
    for (frame = 0;; ++frame) {
        waited += (unsigned)bios_wait_event(vblank);
        /* One frame's length in timer ticks, modulo the 16-bit counter. */
        if (frame == demo_frames - 2) t0 = T2_COUNT;
        if (frame == demo_frames - 1) ticks = (T2_COUNT - t0) & 0xFFFFu;
        if (frame < demo_frames) step(frame);
        /* Playing on, the tune starts over. */
        music_frame(frame < demo_frames ? frame : frame % DEMO_FRAMES);
        demo_io_frame(frame);
        scene_frame(frame);
        movie_frame(frame);
        if (frame != demo_frames - 1) continue;
        if (!*(volatile unsigned*)OB_PLAY_ON) break;
        bios_printf(DEMO_DONE_TEXT " %u/%u state %08x\n", waited, demo_frames, state);
        bios_printf(DEMO_TICKS_TEXT " %u\n", ticks);
        demo_io_report();
    }
    scene_finish();
    /* The overlay comes after the frames, so that everything before it runs as it always did. */
    enter_critical();
    demo_ovl_start();
    exit_critical();
    demo_ovl_phase(vblank);
    enter_critical();
    bios_close_event(vblank);
    bios_printf(DEMO_DONE_TEXT " %u/%u state %08x\n", waited, demo_frames, state);
    bios_printf(DEMO_TICKS_TEXT " %u\n", ticks);
    demo_io_end();
    demo_ovl_end();
    return 0;
}
