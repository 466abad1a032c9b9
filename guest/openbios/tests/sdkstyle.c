/* A program written the way a homebrew SDK drives the console: it installs its own interrupt
   handler through the kernel's exit hook (HookEntryInt), tells the kernel to leave the vertical
   blank to it (ChangeClearPAD, ChangeClearRCnt), takes the CD-ROM drive from the kernel
   (_96_remove) and acknowledges its own lines: vertical blank and DMA callbacks, CD commands
   completed by their interrupts. It prints what it saw through the BIOS's printf and leaves the
   counts at KV_RESULTS (see sdkstyle.h). */
#include "../abi.h"
#include "tests/kvtest.h"
#include "sdkstyle.h"

int bios_printf(const char*, ...);
void bios_return_from_exception(void);
void bios_hook_entry_int(unsigned*);
unsigned bios_change_clear_pad(unsigned);
unsigned bios_change_clear_rcnt(unsigned, unsigned);
void bios_96_remove(void);
void bios_96_init(void);
void bios_flush_cache(void);
int bios_open(const char*, unsigned);
int bios_close(int);
unsigned bios_unknown(void);
void enter_critical(void);
void exit_critical(void);

#define IO32(a) (*(volatile unsigned*)(a))
#define IO8(a) (*(volatile unsigned char*)(a))
#define I_STAT IO32(0x1F801070u)
#define I_MASK IO32(0x1F801074u)
#define DPCR IO32(0x1F8010F0u)
#define DICR IO32(0x1F8010F4u)
#define GPU_MADR IO32(0x1F8010A0u)
#define GPU_BCR IO32(0x1F8010A4u)
#define GPU_CHCR IO32(0x1F8010A8u)
#define GP0 IO32(0x1F801810u)
#define GP1 IO32(0x1F801814u)
#define CD_INDEX IO8(0x1F801800u)
#define CD_REG1 IO8(0x1F801801u)
#define CD_REG2 IO8(0x1F801802u)
#define CD_REG3 IO8(0x1F801803u)

#define IRQ_VBLANK 0x1u
#define IRQ_CD 0x4u
#define IRQ_DMA 0x8u
#define DMA_GPU 2

/* What the handler counts and keeps; the main program waits on these as an SDK's VSync, DrawSync
   and CdSync do. */
static volatile unsigned vsyncs, dma_done, cd_ints, cd_seen, cd_acks, cd_reads_ready;
static volatile unsigned char cd_response[4];
static volatile unsigned unresolved_calls;
static unsigned char sector[2048];
static volatile unsigned sector_bytes;

static unsigned hook_buf[12];
static unsigned handler_stack[512];
static unsigned pixels[64];
static unsigned fault_code[4];

/* The exit hook: runs after the kernel's chains with the lines still pending; acknowledges
   what it serves, then returns from the exception itself. */
static void irq_handler(void) {
    const unsigned pending = I_STAT & I_MASK;
    if (pending & IRQ_VBLANK) {
        ++vsyncs;
        I_STAT = ~IRQ_VBLANK;
    }
    if (pending & IRQ_DMA) {
        const unsigned d = DICR;
        if (d & (1u << (24 + DMA_GPU))) ++dma_done;
        /* Writing a flag bit back clears it; keep the enables, leave the other flags alone. */
        DICR = (d & 0x00FFFFFFu) | (d & (1u << (24 + DMA_GPU)));
        I_STAT = ~IRQ_DMA;
    }
    if (pending & IRQ_CD) {
        unsigned t, n = 0;
        CD_INDEX = 1;
        t = CD_REG3 & 7u;
        while ((CD_INDEX & 0x20u) && n < 16) {
            const unsigned char b = CD_REG1;
            if (n < sizeof cd_response) cd_response[n] = b;
            ++n;
        }
        if (t == 1) {
            /* A sector is ready: move it to the data FIFO and read it before acknowledging. */
            unsigned i;
            CD_INDEX = 0;
            CD_REG3 = 0x80;
            for (i = 0; i < sizeof sector; ++i) sector[i] = CD_REG2;
            CD_REG3 = 0;
            sector_bytes = i;
            ++cd_reads_ready;
            CD_INDEX = 1;
        }
        cd_seen |= 1u << t;
        ++cd_ints;
        CD_REG3 = 0x1F;
        ++cd_acks;
        I_STAT = ~IRQ_CD;
    }
    bios_return_from_exception();
}

static void wait_vsyncs(unsigned n) {
    const unsigned until = vsyncs + n;
    unsigned spin;
    for (spin = 0; vsyncs < until && spin < 20000000u; ++spin) {}
}

/* Sends a command and waits until its interrupts of the types in `want` (bit n: INTn) came;
   the types seen. */
static unsigned cd_command(unsigned cmd, const unsigned char* param, unsigned n, unsigned want) {
    unsigned i, spin;
    cd_seen = 0;
    CD_INDEX = 0;
    for (i = 0; i < n; ++i) CD_REG2 = param[i];
    CD_REG1 = (unsigned char)cmd;
    for (spin = 0; (cd_seen & want) != want && spin < 20000000u; ++spin) {}
    return cd_seen;
}

/* An exception nobody handles comes here through the A0 table entry the program replaced. */
static void on_unresolved(void) { ++unresolved_calls; }

int main(void) {
    volatile unsigned* r = KV_RESULTS;
    static const unsigned char setloc[3] = {0x00, 0x02, 0x16}; /* sector 16: the volume descriptor */
    unsigned i, fd_removed, fd_back;
    memset((void*)r, 0, 4u * SDK_COUNT);

    enter_critical();
    hook_buf[0] = (unsigned)irq_handler;
    hook_buf[1] = (unsigned)&handler_stack[508];
    bios_hook_entry_int(hook_buf);
    r[SDK_OLD_CLEAR_PAD] = bios_change_clear_pad(0);
    r[SDK_OLD_CLEAR_RCNT] = bios_change_clear_rcnt(3, 0);
    bios_96_remove();
    fd_removed = (unsigned)bios_open("cdrom:\\SYSTEM.CNF;1", 1);
    /* The drive interrupts on every response; acknowledge anything left over first. */
    CD_INDEX = 1;
    CD_REG2 = 0x1F;
    CD_REG3 = 0x1F;
    DPCR = DPCR | (8u << (4 * DMA_GPU));
    DICR = (1u << 23) | (1u << (16 + DMA_GPU));
    I_MASK = IRQ_VBLANK | IRQ_CD | IRQ_DMA;
    exit_critical();

    wait_vsyncs(3);
    r[SDK_VSYNCS] = vsyncs;

    /* DrawSync-style: an image upload through DMA, completion seen in the DMA interrupt. */
    for (i = 0; i < 64; ++i) pixels[i] = 0x7C1F7C1Fu;
    GP1 = 0x04000002u;              /* DMA to GP0 */
    GP0 = 0xA0000000u;              /* copy to VRAM */
    GP0 = (100u << 16) | 600u;      /* at (600, 100) */
    GP0 = (8u << 16) | 16u;         /* 16 x 8 */
    GPU_MADR = (unsigned)pixels & 0x1FFFFFu;
    GPU_BCR = (4u << 16) | 16u;     /* 4 blocks of 16 words */
    GPU_CHCR = 0x01000201u;
    for (i = 0; dma_done == 0 && i < 20000000u; ++i) {}
    r[SDK_DMA_DONE] = dma_done;

    /* CdSync-style: GetStat, Setloc, ReadN, Pause, each completed by its interrupts. */
    r[SDK_CD_GETSTAT] = cd_command(0x01, 0, 0, 1u << 3);
    r[SDK_CD_SETLOC] = cd_command(0x02, setloc, 3, 1u << 3);
    r[SDK_CD_READN] = cd_command(0x06, 0, 0, 1u << 3 | 1u << 1);
    r[SDK_CD_PAUSE] = cd_command(0x09, 0, 0, 1u << 3 | 1u << 2);
    r[SDK_CD_SECTOR] = sector_bytes == 2048 && sector[1] == 'C' && sector[2] == 'D' && sector[3] == '0' &&
                       sector[4] == '0' && sector[5] == '1';
    r[SDK_CD_ACKS] = cd_acks;

    /* The kernel takes the drive back. */
    enter_critical();
    I_MASK = IRQ_VBLANK | IRQ_DMA;
    exit_critical();
    bios_96_init();
    fd_back = (unsigned)bios_open("cdrom:\\SYSTEM.CNF;1", 1);
    if ((int)fd_back >= 0) bios_close((int)fd_back);
    r[SDK_CD_FILES] = (fd_removed == 0xFFFFFFFFu ? 1u : 0u) | ((int)fd_back >= 0 ? 2u : 0u);

    /* A0 40h: the program's own unresolved-exception handler, reached by a misaligned load in
       code written at run time (lw v0, 0(a0); jr ra; nop). */
    ((volatile unsigned*)(0x80000000u | OB_A0_TABLE))[0x40] = (unsigned)on_unresolved;
    fault_code[0] = 0x8C820000u;
    fault_code[1] = 0x03E00008u;
    fault_code[2] = 0;
    bios_flush_cache();
    ((unsigned (*)(unsigned))fault_code)(KV_RESULTS_ADDR + 0x101u);
    r[SDK_UNRESOLVED] = unresolved_calls;

    /* Calls the kernel has no function for say so once each. */
    bios_unknown();
    bios_unknown();

    bios_printf("sdk: vsync %u dma %u cd %02x/%02x/%02x/%02x sector %u\n", r[SDK_VSYNCS] >= 3, r[SDK_DMA_DONE],
                r[SDK_CD_GETSTAT], r[SDK_CD_SETLOC], r[SDK_CD_READN] & 0x0Au, r[SDK_CD_PAUSE] & 0x0Cu,
                r[SDK_CD_SECTOR]);
    bios_printf("sdk: [%-6s|%6s|%.2s|%#x|%#X|%+d|% d|%05d|%-5d|%*d|%-*d|%o|%#o|%c|%%]\n", "ab", "cd", "xyz", 255u,
                255u, 7, 7, -42, 3, 4, 9, 3, 9, 8u, 8u, 'k');
    enter_critical();
    I_MASK = 0;
    exit_critical();
    r[SDK_DONE] = SDK_DONE_MAGIC;
    return 0;
}
