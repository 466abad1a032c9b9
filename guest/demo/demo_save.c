/* The demo's save: one file on the memory card in slot 1, read at the start (how many runs
   there were, where the object was left) and written at the end, through the BIOS's "bu00:"
   file calls. The file holds a title frame and an icon frame, as every save does, then the
   record. */
#include "demo.h"

int bios_printf(const char* fmt, ...);
int bios_open(const char* name, unsigned mode);
int bios_lseek(int fd, int offset, int from);
int bios_read(int fd, void* dst, unsigned len);
int bios_write(int fd, const void* src, unsigned len);
int bios_close(int fd);
int bios_init_card(unsigned pad_enable);
int bios_start_card(void);
int bios_bu_init(void);
int bios_card_info(unsigned port);
unsigned bios_card_wait(unsigned slot);

#define SAVE_PATH "bu00:" DEMO_SAVE_FILE
#define OPEN_READ 0x0001u
#define OPEN_WRITE 0x0002u
#define OPEN_CREATE(blocks) (0x0200u | (unsigned)(blocks) << 16)
#define CARD_READY 0x01u
#define FRAME 128

static unsigned char save[3][FRAME];  /* title, icon, record */
static unsigned runs;
static int card_ok;

static unsigned get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
static void put32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8), p[2] = (unsigned char)(v >> 16), p[3] = (unsigned char)(v >> 24);
}

static int is_record(const unsigned char* r) {
    static const char magic[] = DEMO_SAVE_MAGIC;
    unsigned i;
    for (i = 0; i < sizeof magic - 1; ++i)
        if (r[i] != (unsigned char)magic[i]) return 0;
    return 1;
}

void demo_save_load(void) {
    unsigned char* r = save[DEMO_SAVE_RECORD_FRAME];
    int fd, x, y;
    bios_init_card(1);
    bios_start_card();
    bios_bu_init();
    bios_card_info(0x00);
    card_ok = bios_card_wait(0) == CARD_READY;
    if (!card_ok) {
        bios_printf(DEMO_SAVE_TEXT " no card in slot 1\n");
        return;
    }
    fd = bios_open(SAVE_PATH, OPEN_READ);
    if (fd < 0) {
        bios_printf(DEMO_SAVE_TEXT " none yet\n");
        return;
    }
    x = bios_lseek(fd, DEMO_SAVE_RECORD_FRAME * FRAME, 0) == DEMO_SAVE_RECORD_FRAME * FRAME &&
        bios_read(fd, r, FRAME) == FRAME;
    bios_close(fd);
    if (!x || !is_record(r)) {
        bios_printf(DEMO_SAVE_TEXT " unreadable\n");
        return;
    }
    runs = get32(r + 8);
    x = (int)get32(r + 12);
    y = (int)get32(r + 16);
    /* A place off the screen is not taken. */
    if (x >= DEMO_OBJECT_SIZE / 2 && x <= 320 - DEMO_OBJECT_SIZE / 2 && y >= DEMO_OBJECT_SIZE / 2 &&
        y <= 240 - DEMO_OBJECT_SIZE / 2)
        demo_object_x = x, demo_object_y = y;
    bios_printf(DEMO_SAVE_TEXT " loaded run %u object %d,%d\n", runs, demo_object_x, demo_object_y);
}

/* The title frame ("SC", a one-frame icon, one block, the title, the icon's palette) and the
   icon: a square in the object's colour (palette entry 1) with a clear rim (entry 0). */
static void make_header(void) {
    static const char title[] = "KELVAROTH DEMO";
    unsigned i;
    save[0][0] = 'S', save[0][1] = 'C', save[0][2] = 0x11, save[0][3] = 1;
    for (i = 0; i < sizeof title - 1; ++i) save[0][4 + i] = (unsigned char)title[i];
    put32(save[0] + 0x60, 0x80000000u | (DEMO_OBJECT_COLOUR_B >> 3) << 26 | (DEMO_OBJECT_COLOUR_G >> 3) << 21 |
                              (DEMO_OBJECT_COLOUR_R >> 3) << 16);
    for (i = 0; i < FRAME; ++i) {
        const unsigned y = i / 8, x = i % 8 * 2, edge = y == 0 || y == 15;
        save[1][i] = (unsigned char)((edge || x == 0 ? 0 : 1) | (edge || x == 14 ? 0 : 0x10));
    }
}

void demo_save_write(void) {
    unsigned char* r = save[DEMO_SAVE_RECORD_FRAME];
    static const char magic[] = DEMO_SAVE_MAGIC;
    unsigned i;
    int fd, ok;
    if (!card_ok) return;
    for (i = 0; i < sizeof save; ++i) save[i / FRAME][i % FRAME] = 0;
    make_header();
    for (i = 0; i < sizeof magic - 1; ++i) r[i] = (unsigned char)magic[i];
    put32(r + 8, runs + 1);
    put32(r + 12, (unsigned)demo_object_x);
    put32(r + 16, (unsigned)demo_object_y);
    fd = bios_open(SAVE_PATH, OPEN_WRITE);
    if (fd < 0) fd = bios_open(SAVE_PATH, OPEN_WRITE | OPEN_CREATE(1));
    ok = fd >= 0 && bios_write(fd, save, sizeof save) == (int)sizeof save;
    if (fd >= 0) bios_close(fd);
    if (ok)
        bios_printf(DEMO_SAVE_TEXT " written run %u\n", runs + 1);
    else
        bios_printf(DEMO_SAVE_TEXT " write failed\n");
}
