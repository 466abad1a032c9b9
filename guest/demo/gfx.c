/* Ordering tables, packets and the DMA transfers to the GPU. */
#include "gfx.h"

#define DMA_REG(a) (*(volatile unsigned*)(a))
#define D2_MADR DMA_REG(0x1F8010A0u)
#define D2_BCR DMA_REG(0x1F8010A4u)
#define D2_CHCR DMA_REG(0x1F8010A8u)
#define D6_MADR DMA_REG(0x1F8010E0u)
#define D6_BCR DMA_REG(0x1F8010E4u)
#define D6_CHCR DMA_REG(0x1F8010E8u)
#define DPCR DMA_REG(0x1F8010F0u)

#define DMA_BUSY (1u << 24)
#define PACKET_WORDS 4096

static unsigned ot[2][OT_LEN];
static unsigned packets[2][PACKET_WORDS];
static unsigned cur, used;

static void dma_wait(volatile unsigned* chcr) {
    while (*chcr & DMA_BUSY) {
    }
}

void gfx_sync(void) { dma_wait(&D2_CHCR); }

static void dma_enable(void) { DPCR |= 0x08000800u; /* channels 2 and 6 */ }

void gfx_begin(unsigned buf) {
    cur = buf & 1;
    used = 0;
    dma_enable();
    /* Channel 6 writes the table backwards: each slot points at the one below, slot 0 ends it. */
    D6_MADR = (unsigned)&ot[cur][OT_LEN - 1];
    D6_BCR = OT_LEN;
    D6_CHCR = 0x11000002u;
    dma_wait(&D6_CHCR);
}

unsigned* gfx_packet(unsigned z, unsigned words) {
    unsigned* p;
    if (used + words + 1 > PACKET_WORDS) return 0;
    if (z >= OT_LEN) z = OT_LEN - 1;
    p = &packets[cur][used];
    used += words + 1;
    p[0] = words << 24 | (ot[cur][z] & 0xFFFFFFu);
    ot[cur][z] = (ot[cur][z] & 0xFF000000u) | ((unsigned)p & 0xFFFFFFu);
    return p + 1;
}

void gfx_send(void) {
    gfx_sync();
    GP1 = 0x04000002u; /* DMA: CPU to GP0 */
    D2_MADR = (unsigned)&ot[cur][OT_LEN - 1] & 0xFFFFFFu;
    D2_BCR = 0;
    D2_CHCR = 0x01000401u;
}

void gfx_upload(unsigned x, unsigned y, unsigned w, unsigned h, const unsigned* pixels) {
    const unsigned words = w * h / 2;
    gfx_sync();
    dma_enable();
    GP1 = 0x04000002u;
    GP0 = 0x01000000u; /* clear the texture cache */
    GP0 = 0xA0000000u;
    GP0 = XY(x, y);
    GP0 = XY(w, h);
    D2_MADR = (unsigned)pixels & 0xFFFFFFu;
    /* Blocks of 16 words; the rest, if any, goes through the port. */
    D2_BCR = (words / 16) << 16 | 16u;
    if (words >= 16) {
        D2_CHCR = 0x01000201u;
        gfx_sync();
    }
    {
        unsigned i;
        for (i = words & ~15u; i < words; ++i) GP0 = pixels[i];
    }
}
