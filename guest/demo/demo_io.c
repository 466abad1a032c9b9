/* The demo's use of the disc through the BIOS: it reads its data file, streams the disc's XA
   audio for the first half of its frames and plays the CD-DA track for the second. The pads
   (demo_pad.c) and the save on the memory card (demo_save.c) start and end from here. */
#include "demo.h"

int bios_printf(const char* fmt, ...);
int bios_open(const char* name, unsigned mode);
int bios_read(int fd, void* dst, unsigned len);
int bios_close(int fd);
int bios_cd_get_lbn(const char* name);

/* ---- The data file -------------------------------------------------------------------- */

/* "frames N" at the start of the data file sets the run's length. */
static void frames_from_data(const unsigned char* data, int n) {
    static const char word[] = DEMO_FRAMES_WORD;
    unsigned i, v = 0;
    for (i = 0; word[i]; ++i)
        if ((int)i >= n || data[i] != (unsigned char)word[i]) return;
    for (; (int)i < n && data[i] >= '0' && data[i] <= '9' && v <= DEMO_FRAMES_MAX; ++i) v = v * 10u + (data[i] - '0');
    if (v >= 2 && v <= DEMO_FRAMES_MAX) demo_frames = v;
}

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
    frames_from_data(data, n);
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

/* ---- Entry points from the demo's main loop ------------------------------------------- */

void demo_io_start(void) {
    read_data_file();
    demo_save_load();
    demo_pad_start();
    xa_play();
}

void demo_io_frame(unsigned frame) {
    /* The tune has set up the sound chip by the first frame: CD audio joins it then. */
    if (frame == 0) SPU_CNT = (unsigned short)(SPU_CNT | 0x0001u);
    if (frame == demo_frames / 2) cdda_play();
    demo_pad_frame();
}

void demo_io_end(void) {
    cdda_stop();
    bios_printf(DEMO_OBJECT_TEXT " %d,%d\n", demo_object_x, demo_object_y);
    demo_pad_end();
    demo_save_write();
}
