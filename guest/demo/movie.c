/* The demo's movie: MOVIE.STR (its layout is kv_mkmovie's) is read whole through the BIOS at
   start; its tables go to the MDEC, then every few frames one picture's run-length data goes
   in by DMA channel 0, comes out at 15 bits by DMA channel 1 one 16-pixel column at a time,
   and each column goes to VRAM by DMA channel 2; a VRAM copy puts the picture on the frame
   being drawn. */
#include "demo.h"
#include "gfx.h"
#include "scene.h"

int bios_printf(const char* fmt, ...);
int bios_open(const char* name, unsigned mode);
int bios_read(int fd, void* dst, unsigned len);
int bios_close(int fd);

#define REG(a) (*(volatile unsigned*)(a))
#define MDEC_DATA REG(0x1F801820u)
#define MDEC_CTRL REG(0x1F801824u)
#define D0_MADR REG(0x1F801080u)
#define D0_BCR REG(0x1F801084u)
#define D0_CHCR REG(0x1F801088u)
#define D1_MADR REG(0x1F801090u)
#define D1_BCR REG(0x1F801094u)
#define D1_CHCR REG(0x1F801098u)
#define DPCR REG(0x1F8010F0u)

#define DMA_BUSY (1u << 24)
#define DMA_BLOCK 32u /* words per DMA request, as the file pads each picture */
#define HEADER_WORDS 67u /* 268 bytes: the tables end there */
/* The picture must fit on the screen where it is shown. */
#define MAX_WIDTH (320u - DEMO_MOVIE_SCREEN_X)
#define MAX_HEIGHT (240u - DEMO_MOVIE_SCREEN_Y)

static unsigned file[DEMO_MOVIE_BYTES / 4];
static unsigned column[16 * MAX_HEIGHT / 2];
static unsigned width, height, frames, words; /* words: the file's length in words */
static unsigned next_word, shown, hash;

static void dma_wait(volatile unsigned* chcr) {
    while (*chcr & DMA_BUSY) {
    }
}

/* Command word by the register, its parameters by DMA channel 0 (a whole number of blocks). */
static void mdec_send(unsigned command, const unsigned* params, unsigned n) {
    MDEC_DATA = command;
    D0_MADR = (unsigned)params & 0xFFFFFFu;
    D0_BCR = (n / DMA_BLOCK) << 16 | DMA_BLOCK;
    D0_CHCR = 0x01000201u; /* from RAM, in blocks as the MDEC asks */
    dma_wait(&D0_CHCR);
}

/* 1 when the header holds and every picture lies inside the file. */
static int check_file(unsigned bytes) {
    const unsigned char* h = (const unsigned char*)file;
    unsigned i, at = HEADER_WORDS;
    if (bytes < HEADER_WORDS * 4u || h[0] != 'K' || h[1] != 'V' || h[2] != 'M' || h[3] != 'V') return 0;
    width = h[4] | h[5] << 8;
    height = h[6] | h[7] << 8;
    frames = h[8] | h[9] << 8;
    words = bytes / 4u;
    if (!width || !height || width % 16u || height % 16u || width > MAX_WIDTH || height > MAX_HEIGHT) return 0;
    for (i = 0; i < frames; ++i) {
        const unsigned n = at < words ? file[at] : 0;
        if (!n || n % DMA_BLOCK || n > words - at - 1u) return 0;
        at += 1u + n;
    }
    return 1;
}

void movie_start(void) {
    int fd, n;
    fd = bios_open("cdrom:\\" DEMO_MOVIE_FILE ";1", 1);
    if (fd < 0) {
        bios_printf(DEMO_MOVIE_TEXT " cannot open " DEMO_MOVIE_FILE "\n");
        return;
    }
    n = bios_read(fd, file, sizeof file);
    bios_close(fd);
    if (n <= 0 || !check_file((unsigned)n)) {
        bios_printf(DEMO_MOVIE_TEXT " " DEMO_MOVIE_FILE " is no movie\n");
        frames = 0;
        return;
    }
    DPCR |= 0x00000088u; /* channels 0 and 1 */
    MDEC_CTRL = 0x80000000u; /* reset */
    MDEC_CTRL = 0x60000000u; /* DMA in and out */
    mdec_send(0x40000001u, file + 3, 32);  /* both quant tables */
    mdec_send(0x60000000u, file + 35, 32); /* scale table */
    next_word = HEADER_WORDS;
}

/* Decodes the next picture into the movie's VRAM area. */
static void decode_next(void) {
    const unsigned n = file[next_word], column_words = 16u * height / 2u;
    unsigned x, i;
    mdec_send(0x38000000u | n, file + next_word + 1u, n); /* decode, 15-bit */
    next_word += 1u + n;
    for (x = 0; x < width; x += 16u) {
        D1_MADR = (unsigned)column & 0xFFFFFFu;
        D1_BCR = (column_words / DMA_BLOCK) << 16 | DMA_BLOCK;
        D1_CHCR = 0x01000200u; /* to RAM, in blocks as the MDEC offers them */
        dma_wait(&D1_CHCR);
        for (i = 0; i < column_words; ++i) hash = hash * 33u + column[i];
        gfx_upload(DEMO_MOVIE_VRAM_X + x, DEMO_MOVIE_VRAM_Y, 16, height, column);
    }
    ++shown;
}

void movie_frame(unsigned frame) {
    unsigned k;
    if (!frames || frame < DEMO_MOVIE_FIRST_FRAME) return;
    k = (frame - DEMO_MOVIE_FIRST_FRAME) / DEMO_MOVIE_HOLD;
    if (k >= frames) return;
    if ((frame - DEMO_MOVIE_FIRST_FRAME) % DEMO_MOVIE_HOLD == 0) decode_next();
    gfx_sync();
    GP0 = 0x80000000u;
    GP0 = XY(DEMO_MOVIE_VRAM_X, DEMO_MOVIE_VRAM_Y);
    GP0 = XY(DEMO_MOVIE_SCREEN_X, scene_draw_y() + DEMO_MOVIE_SCREEN_Y);
    GP0 = XY(width, height);
    if (k == frames - 1u && (frame - DEMO_MOVIE_FIRST_FRAME) % DEMO_MOVIE_HOLD == DEMO_MOVIE_HOLD - 1u)
        bios_printf(DEMO_MOVIE_TEXT " %u pictures %ux%u hash %08x\n", shown, width, height, hash);
}
