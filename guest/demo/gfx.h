/* The demo's drawing plumbing: the GPU's ports, the ordering table cleared by DMA channel 6,
   packets linked into it, the list sent by DMA channel 2 in linked-list mode, and images
   uploaded by DMA channel 2 in block mode. */
#ifndef KV_DEMO_GFX_H
#define KV_DEMO_GFX_H

#define GP0 (*(volatile unsigned*)0x1F801810u)
#define GP1 (*(volatile unsigned*)0x1F801814u)

/* Slots of the ordering table: the list is sent from the last slot down, so a higher slot is
   drawn earlier (farther away). */
#define OT_LEN 256

/* Colour words: 8-bit channels in the GPU's order, and 15-bit texels/CLUT entries. */
#define RGB24(r, g, b) ((unsigned)(r) | (unsigned)(g) << 8 | (unsigned)(b) << 16)
#define RGB15(r, g, b) ((unsigned)(r) | (unsigned)(g) << 5 | (unsigned)(b) << 10)
#define XY(x, y) (((unsigned)(x) & 0xFFFFu) | (unsigned)(y) << 16)
/* Texture page attribute: base x in units of 64, base y 0 or 256, blend mode, depth 0/1/2. */
#define TPAGE(x64, y256, blend, depth) ((x64) | (y256) << 4 | (blend) << 5 | (depth) << 7)
#define CLUT(x, y) (((unsigned)(y) << 6) | ((unsigned)(x) >> 4))

/* Starts a frame's list: clears the ordering table and the packet area of buffer `buf`. */
void gfx_begin(unsigned buf);
/* Space for a packet of `words` command words, linked into slot `z` (clamped into the table). */
unsigned* gfx_packet(unsigned z, unsigned words);
/* Sends the table through DMA channel 2 in linked-list mode. */
void gfx_send(void);
/* Waits until DMA channel 2 is idle. */
void gfx_sync(void);
/* Uploads a w x h image of 16-bit pixels (w * h even) to VRAM (x, y) through DMA block mode. */
void gfx_upload(unsigned x, unsigned y, unsigned w, unsigned h, const unsigned* pixels);

#endif
