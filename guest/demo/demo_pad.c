/* Pad 1 moves the demo's object and pad 2 a second one, which is not drawn: the BIOS reads
   both pads at every vertical blank into the buffers given here. */
#include "demo.h"
#include "gfx.h"

int bios_init_pad(void* buf1, unsigned size1, void* buf2, unsigned size2);
int bios_start_pad(void);
int bios_printf(const char* fmt, ...);

#define HALF (DEMO_OBJECT_SIZE / 2)

/* Where the demo keeps its object, for the host-side tests to read as well. */
volatile int demo_object_x = DEMO_OBJECT_START_X, demo_object_y = DEMO_OBJECT_START_Y;
static int object2_x = DEMO_OBJECT_START_X, object2_y = DEMO_OBJECT_START_Y, object2_moved = 0;

/* Each: 0x00 when the pad answered, its id byte, the buttons (active low), then on an analog
   pad right X, right Y, left X, left Y. */
static unsigned char pad_buf[2][34];

void demo_pad_start(void) {
    bios_init_pad(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
    bios_start_pad();
}

/* One stick byte (0x80 at rest) as a step: none inside the dead zone, at most a button's. */
static int stick_step(unsigned v) {
    const int d = (int)v - 0x80;
    return d > -DEMO_STICK_DEAD_ZONE && d < DEMO_STICK_DEAD_ZONE ? 0 : d * DEMO_OBJECT_STEP / 127;
}

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

/* One pad's move of (x, y); 0 when the pad did not answer. */
static int pad_move(const unsigned char* p, int* x, int* y) {
    unsigned b;
    int dx = 0, dy = 0;
    if (p[0] != 0x00) return 0;
    b = ~(unsigned)p[2] & 0xFFu;  /* bit 4 up, 5 right, 6 down, 7 left */
    if (b & 0x10u) dy -= DEMO_OBJECT_STEP;
    if (b & 0x40u) dy += DEMO_OBJECT_STEP;
    if (b & 0x80u) dx -= DEMO_OBJECT_STEP;
    if (b & 0x20u) dx += DEMO_OBJECT_STEP;
    /* An analog pad (id 0x7N) steers with its left stick once that leaves the dead zone. */
    if ((p[1] & 0xF0u) == 0x70u && (stick_step(p[6]) || stick_step(p[7]))) {
        dx = stick_step(p[6]);
        dy = stick_step(p[7]);
    }
    *x = clamp(*x + dx, HALF, 320 - HALF);
    *y = clamp(*y + dy, HALF, 240 - HALF);
    return dx || dy;
}

void demo_pad_frame(void) {
    int x = demo_object_x, y = demo_object_y;
    pad_move(pad_buf[0], &x, &y);
    demo_object_x = x, demo_object_y = y;
    if (pad_move(pad_buf[1], &object2_x, &object2_y)) object2_moved = 1;
}

static unsigned pressed(const unsigned char* p) {
    return p[0] == 0x00 ? ~((unsigned)p[2] | (unsigned)p[3] << 8) & 0xFFFFu : 0u;
}

unsigned demo_pad_pressed(void) { return pressed(pad_buf[0]) | pressed(pad_buf[1]) << 16; }

void demo_pad_end(void) {
    if (object2_moved) bios_printf(DEMO_OBJECT2_TEXT " %d,%d\n", object2_x, object2_y);
}

/* The object in front of everything else in the frame. */
void demo_object_draw(void) {
    unsigned* p = gfx_packet(0, 3);
    if (!p) return;
    p[0] = 0x60000000u | RGB24(DEMO_OBJECT_COLOUR_R, DEMO_OBJECT_COLOUR_G, DEMO_OBJECT_COLOUR_B);
    p[1] = XY(demo_object_x - HALF, demo_object_y - HALF);
    p[2] = XY(DEMO_OBJECT_SIZE, DEMO_OBJECT_SIZE);
}
