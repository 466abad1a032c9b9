/* The demo's use of the disc, the pad and the memory card through the BIOS: it reads its data
   file, streams the disc's XA audio for the first half of its frames and plays the CD-DA track
   for the second, moves an object with pad 1's direction buttons, and keeps a small record (how
   many runs, where the object was left) on the card in slot 1. */
#include "demo.h"

int bios_printf(const char* fmt, ...);
unsigned bios_open_event(unsigned cls, unsigned spec, unsigned mode, void (*handler)(void));
int bios_close_event(unsigned ev);
int bios_enable_event(unsigned ev);
int bios_test_event(unsigned ev);
int bios_open(const char* name, unsigned mode);
int bios_read(int fd, void* dst, unsigned len);
int bios_close(int fd);
int bios_init_pad(void* buf1, unsigned size1, void* buf2, unsigned size2);
int bios_start_pad(void);
int bios_init_card(unsigned pad_enable);
int bios_start_card(void);
int bios_card_read(unsigned port, unsigned frame, void* dst);
int bios_card_write(unsigned port, unsigned frame, void* src);
int bios_cd_get_lbn(const char* name);

#define EV_CLASS_CARD 0xF4000001u
#define EV_MODE_MARK 0x2000u
#define CARD_DONE 0x0004u
#define CARD_ERROR 0x8000u
#define CARD_TIMEOUT 0x0100u

/* Where the demo keeps its object, for the host-side tests to read as well. */
volatile int demo_object_x = DEMO_OBJECT_START_X, demo_object_y = DEMO_OBJECT_START_Y;

static unsigned char pad_buf[2][34];
static unsigned card_ev[3];
static unsigned char frame_buf[128];
static unsigned runs;
static int card_ok;

/* ---- The data file -------------------------------------------------------------------- */

static void read_data_file(void) {
    static unsigned char data[DEMO_DATA_BYTES];
    unsigned sum = 0, i;
    int n;
    const int fd = bios_open("cdrom:\\" DEMO_DATA_FILE ";1", 1);
    if (fd < 0) {
        bios_printf(DEMO_DATA_TEXT " cannot open " DEMO_DATA_FILE "\n");
        return;
    }
    n = bios_read(fd, data, sizeof data);
    bios_close(fd);
    for (i = 0; n > 0 && i < (unsigned)n; ++i) sum = sum * 31u + data[i];
    bios_printf(DEMO_DATA_TEXT " %d bytes sum %08x\n", n, sum);
}

/* ---- CD audio: the XA file, then track 2 ----------------------------------------------- */

#define CD_REG(n) (*(volatile unsigned char*)(0x1F801800u + (n)))
#define SPU_CD_VOL_L (*(volatile unsigned short*)0x1F801DB0u)
#define SPU_CD_VOL_R (*(volatile unsigned short*)0x1F801DB2u)
#define SPU_CNT (*(volatile unsigned short*)0x1F801DAAu)

/* One command; the first answer's interrupt number (0 when none comes). */
static unsigned cd_command(unsigned cmd, const unsigned char* param, unsigned n) {
    unsigned i, t = 0;
    CD_REG(0) = 1;
    CD_REG(3) = 0x5F;
    CD_REG(0) = 0;
    for (i = 0; i < n; ++i) CD_REG(2) = param[i];
    CD_REG(1) = (unsigned char)cmd;
    for (i = 0; i < 0x100000u && !t; ++i) {
        CD_REG(0) = 1;
        t = CD_REG(3) & 7u;
    }
    while (CD_REG(0) & 0x20u) (void)CD_REG(1);
    CD_REG(0) = 1;
    CD_REG(3) = 0x5F;
    return t;
}

static unsigned char bcd(unsigned v) { return (unsigned char)((v / 10u) << 4 | v % 10u); }

/* Streams channel 0 of file 1 of the XA file: single speed, XA decoding with the filter on. */
static void xa_play(void) {
    const int lbn = bios_cd_get_lbn("\\" DEMO_XA_FILE ";1");
    const unsigned char filter[2] = {1, 0}, mode = 0x48;
    unsigned char loc[3];
    unsigned a;
    SPU_CD_VOL_L = 0x4000;
    SPU_CD_VOL_R = 0x4000;
    if (lbn < 0) {
        bios_printf(DEMO_XA_TEXT " no " DEMO_XA_FILE "\n");
        return;
    }
    a = (unsigned)lbn + 150u;
    loc[0] = bcd(a / 4500u), loc[1] = bcd(a / 75u % 60u), loc[2] = bcd(a % 75u);
    if (cd_command(0x0D, filter, 2) == 3 && cd_command(0x0E, &mode, 1) == 3 && cd_command(0x02, loc, 3) == 3 &&
        cd_command(0x1B, 0, 0) == 3)
        bios_printf(DEMO_XA_TEXT " streaming " DEMO_XA_FILE "\n");
    else
        bios_printf(DEMO_XA_TEXT " cannot stream " DEMO_XA_FILE "\n");
}

static void cdda_play(void) {
    const unsigned char mode = 0x01, track = 0x02;
    cd_command(0x09, 0, 0);  /* the XA stream ends */
    /* Play answers INT5 when track 2 is no audio track (or the image carries only its data). */
    if (cd_command(0x0E, &mode, 1) == 3 && cd_command(0x03, &track, 1) == 3)
        bios_printf(DEMO_CDDA_TEXT " playing track 2\n");
    else
        bios_printf(DEMO_CDDA_TEXT " no audio track\n");
}

static void cdda_stop(void) { cd_command(0x09, 0, 0); }

/* ---- The memory card -------------------------------------------------------------------- */

/* A card transfer of frame `frame`: 1 when the card reports it done. */
static int card_transfer(unsigned frame, int write) {
    unsigned i;
    for (i = 0; i < 3; ++i) bios_test_event(card_ev[i]);  /* nothing left from before */
    if (!(write ? bios_card_write(0x00, frame, frame_buf) : bios_card_read(0x00, frame, frame_buf))) return 0;
    for (i = 0; i < 0x100000u; ++i) {
        if (bios_test_event(card_ev[0])) return 1;
        if (bios_test_event(card_ev[1]) || bios_test_event(card_ev[2])) return 0;
    }
    return 0;
}

static unsigned get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24; }
static void put32(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8), p[2] = (unsigned char)(v >> 16), p[3] = (unsigned char)(v >> 24);
}

static void load_save(void) {
    static const char magic[] = DEMO_SAVE_MAGIC;
    unsigned i;
    card_ev[0] = bios_open_event(EV_CLASS_CARD, CARD_DONE, EV_MODE_MARK, 0);
    card_ev[1] = bios_open_event(EV_CLASS_CARD, CARD_ERROR, EV_MODE_MARK, 0);
    card_ev[2] = bios_open_event(EV_CLASS_CARD, CARD_TIMEOUT, EV_MODE_MARK, 0);
    for (i = 0; i < 3; ++i) bios_enable_event(card_ev[i]);
    bios_init_card(1);
    bios_start_card();
    card_ok = card_transfer(DEMO_SAVE_FRAME, 0);
    if (!card_ok) {
        bios_printf(DEMO_SAVE_TEXT " no card in slot 1\n");
        return;
    }
    for (i = 0; i < sizeof magic - 1 && frame_buf[i] == (unsigned char)magic[i]; ++i) {}
    if (i < sizeof magic - 1) {
        bios_printf(DEMO_SAVE_TEXT " none yet\n");
        return;
    }
    runs = get32(frame_buf + 8);
    demo_object_x = (int)get32(frame_buf + 12);
    demo_object_y = (int)get32(frame_buf + 16);
    bios_printf(DEMO_SAVE_TEXT " loaded run %u object %d,%d\n", runs, demo_object_x, demo_object_y);
}

static void write_save(void) {
    static const char magic[] = DEMO_SAVE_MAGIC;
    unsigned i;
    if (!card_ok) return;
    for (i = 0; i < sizeof frame_buf; ++i) frame_buf[i] = 0;
    for (i = 0; i < sizeof magic - 1; ++i) frame_buf[i] = (unsigned char)magic[i];
    put32(frame_buf + 8, runs + 1);
    put32(frame_buf + 12, (unsigned)demo_object_x);
    put32(frame_buf + 16, (unsigned)demo_object_y);
    if (card_transfer(DEMO_SAVE_FRAME, 1))
        bios_printf(DEMO_SAVE_TEXT " written run %u\n", runs + 1);
    else
        bios_printf(DEMO_SAVE_TEXT " write failed\n");
}

/* ---- Entry points from the demo's main loop ------------------------------------------- */

void demo_io_start(void) {
    read_data_file();
    load_save();
    bios_init_pad(pad_buf[0], sizeof pad_buf[0], pad_buf[1], sizeof pad_buf[1]);
    bios_start_pad();
    xa_play();
}

/* Pad 1's direction buttons (active low: bit 4 up, 5 right, 6 down, 7 left) move the object. */
void demo_io_frame(unsigned frame) {
    unsigned b;
    /* The tune has set up the sound chip by the first frame: CD audio joins it then. */
    if (frame == 0) SPU_CNT = (unsigned short)(SPU_CNT | 0x0001u);
    if (frame == DEMO_FRAMES / 2) cdda_play();
    if (pad_buf[0][0] != 0x00) return;
    b = ~(unsigned)pad_buf[0][2] & 0xFFu;
    if (b & 0x10u) demo_object_y -= DEMO_OBJECT_STEP;
    if (b & 0x40u) demo_object_y += DEMO_OBJECT_STEP;
    if (b & 0x80u) demo_object_x -= DEMO_OBJECT_STEP;
    if (b & 0x20u) demo_object_x += DEMO_OBJECT_STEP;
}

void demo_io_end(void) {
    cdda_stop();
    bios_printf(DEMO_OBJECT_TEXT " %d,%d\n", demo_object_x, demo_object_y);
    write_save();
}
