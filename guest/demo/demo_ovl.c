/* The demo's overlay (overlay.c): read from the disc straight into RAM by CD-ROM DMA (as a game
   loads its overlays) once the demo's frames are done, then called there, and once per frame
   in the overlay phase. It ends with one line: the value the calls computed. */
#include "demo.h"

int bios_printf(const char* fmt, ...);
int bios_cd_get_lbn(const char* name);
int bios_open(const char* name, unsigned mode);
int bios_read(int fd, void* dst, unsigned len);
int bios_close(int fd);
int bios_wait_event(unsigned ev);

#define CD_REG(n) (*(volatile unsigned char*)(0x1F801800u + (n)))
#define DPCR (*(volatile unsigned*)0x1F8010F0u)
#define D3_MADR (*(volatile unsigned*)0x1F8010B0u)
#define D3_BCR (*(volatile unsigned*)0x1F8010B4u)
#define D3_CHCR (*(volatile unsigned*)0x1F8010B8u)

typedef unsigned (*OvlMix)(unsigned seed, unsigned n);

static unsigned mix = 0;
static int loaded = 0;
static unsigned phase_frames = 0;

static void cd_ack(void) {
    CD_REG(0) = 1;
    CD_REG(3) = 0x5F;
}

/* The next interrupt number (0 when none comes); its response is read and dropped. */
static unsigned cd_wait(void) {
    unsigned n, t = 0;
    for (n = 0; n < 0x100000u && !t; ++n) {
        CD_REG(0) = 1;
        t = CD_REG(3) & 7u;
    }
    while (CD_REG(0) & 0x20u) (void)CD_REG(1);
    return t;
}

static unsigned cd_command(unsigned cmd, const unsigned char* param, unsigned n) {
    unsigned t, i;
    cd_ack();
    CD_REG(0) = 0;
    for (i = 0; i < n; ++i) CD_REG(2) = param[i];
    CD_REG(1) = (unsigned char)cmd;
    do {
        t = cd_wait();
        cd_ack();
    } while (t == 1);
    return t;
}

static unsigned char bcd(unsigned v) { return (unsigned char)((v / 10u) << 4 | v % 10u); }

/* Reads `count` sectors from `lba` by DMA into dst; 1 when every sector came. */
static int cd_read_dma(unsigned lba, unsigned count, unsigned dst) {
    const unsigned a = lba + 150u;
    const unsigned char mode = 0x80;
    unsigned char loc[3];
    unsigned s, n;
    int ok = 1;
    loc[0] = bcd(a / 4500u), loc[1] = bcd(a / 75u % 60u), loc[2] = bcd(a % 75u);
    if (cd_command(0x0E, &mode, 1) != 3 || cd_command(0x02, loc, 3) != 3 || cd_command(0x06, 0, 0) != 3) return 0;
    DPCR |= 0x8000u; /* channel 3 on */
    for (s = 0; s < count && ok; ++s) {
        if (cd_wait() != 1) {
            ok = 0;
            break;
        }
        CD_REG(0) = 0;
        CD_REG(3) = 0x80; /* the sector to the data FIFO */
        D3_MADR = dst + s * 2048u;
        D3_BCR = 0x00010200u; /* 512 words */
        D3_CHCR = 0x11000000u;
        for (n = 0; n < 0x100000u && (D3_CHCR & 0x01000000u); ++n) {
        }
        ok = (D3_CHCR & 0x01000000u) == 0;
        CD_REG(0) = 0;
        CD_REG(3) = 0;
        cd_ack();
    }
    if (!ok) cd_ack();
    cd_command(0x09, 0, 0); /* pause */
    return ok;
}

void demo_ovl_start(void) {
    const int lbn = bios_cd_get_lbn("\\" DEMO_OVL_FILE ";1");
    if (lbn < 0 || !cd_read_dma((unsigned)lbn, DEMO_OVL_SECTORS, DEMO_OVL_ADDR)) {
        bios_printf(DEMO_OVL_TEXT " cannot load " DEMO_OVL_FILE "\n");
        return;
    }
    loaded = 1;
    mix = ((OvlMix)DEMO_OVL_ADDR)(0x4B564F56u, DEMO_OVL_WARMUP);
    /* A disc that carries DEMO_OVL_PHASE_FILE (a decimal frame count) asks for the overlay
       phase: that many more frames of overlay calls after the demo's own frames. */
    {
        char text[16];
        const int fd = bios_open("cdrom:\\" DEMO_OVL_PHASE_FILE ";1", 1);
        int n, i;
        if (fd < 0) return;
        n = bios_read(fd, text, sizeof text);
        bios_close(fd);
        for (i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) phase_frames = phase_frames * 10u + (unsigned)(text[i] - '0');
        if (phase_frames > DEMO_OVL_PHASE_MAX) phase_frames = DEMO_OVL_PHASE_MAX;
    }
}

void demo_ovl_phase(unsigned vblank) {
    unsigned f;
    for (f = 0; loaded && f < phase_frames; ++f) {
        bios_wait_event(vblank);
        mix = ((OvlMix)DEMO_OVL_ADDR)(mix ^ f, DEMO_OVL_PER_FRAME);
    }
}

void demo_ovl_end(void) {
    if (loaded) bios_printf(DEMO_OVL_TEXT " mix %08x\n", mix);
}
