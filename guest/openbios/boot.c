/* Boot code, run from ROM after reset: puts the kernel in place, sets up its tables and the
   vectors, runs the shell, then starts the program a loader has side-loaded, or else boots the
   disc in the drive. */
#include "kernel.h"

extern u8 __kbss_start[], __kbss_end[];

static void ob_copy_words(u32 dst, u32 src, u32 bytes) {
    volatile u32* d = (volatile u32*)dst;
    const volatile u32* s = (const volatile u32*)src;
    u32 n;
    for (n = 0; n < bytes / 4; ++n) d[n] = s[n];
}

static void ob_fill_words(u32 dst, u32 bytes) {
    volatile u32* d = (volatile u32*)dst;
    u32 n;
    for (n = 0; n < bytes / 4; ++n) d[n] = 0;
}

/* The four-word jump the machine expects at each vector: lui r,hi; addiu r,r,lo; jr r; nop. */
static void ob_write_vector(u32 at, u32 reg, u32 target) {
    volatile u32* v = (volatile u32*)at;
    const u32 lo = target & 0xFFFFu;
    const u32 hi = (target >> 16) + (lo >= 0x8000u ? 1u : 0u);
    v[0] = 0x3C000000u | (reg << 16) | (hi & 0xFFFFu);
    v[1] = 0x24000000u | (reg << 21) | (reg << 16) | lo;
    v[2] = 0x00000008u | (reg << 21);
    v[3] = 0;
}

static int ob_has_sideload(void) {
    const volatile u8* h = (const volatile u8*)OB_SIDELOAD_HEADER;
    const char* magic = "PS-X EXE";
    u32 i;
    for (i = 0; i < 8; ++i)
        if (h[i] != (u8)magic[i]) return 0;
    return 1;
}

/* The display as a console BIOS leaves it: GPU reset, 320 x 240 NTSC 15-bit from VRAM (0, 0)
   with the standard ranges, a draw area over it, display on. */
static void ob_gpu_setup(void) {
    OB_GPU_GP1 = 0x00000000u;                          /* reset */
    OB_GPU_GP1 = 0x08000001u;                          /* 320 x 240, NTSC, 15-bit */
    OB_GPU_GP1 = 0x05000000u;                          /* display area (0, 0) */
    OB_GPU_GP1 = 0x06000000u | (0xC60u << 12) | 0x260u; /* horizontal range */
    OB_GPU_GP1 = 0x07000000u | (256u << 10) | 16u;     /* vertical range */
    OB_GPU_GP0 = 0xE3000000u;                          /* draw area (0, 0)-(319, 239) */
    OB_GPU_GP0 = 0xE4000000u | (239u << 10) | 319u;
    OB_GPU_GP0 = 0xE5000000u;                          /* no draw offset */
    OB_GPU_GP1 = 0x03000000u;                          /* display on */
}

void ob_boot(void) {
    const volatile u32* k = (const volatile u32*)ob_boot_table;
    u32 t;
    /* Quiet hardware: no interrupt sources, nothing pending, counters stopped. */
    OB_I_MASK = 0;
    OB_I_STAT = 0;
    for (t = 0; t < 3; ++t) OB_TIMER_MODE(t) = 0;
    ob_gpu_setup();

    ob_fill_words(0x80000000u, OB_KERNEL_RAM_START);
    ob_copy_words(0x80000000u | OB_KERNEL_RAM_START, 0xBFC00000u | OB_KERNEL_ROM_OFFSET,
                  OB_KERNEL_RAM_END - OB_KERNEL_RAM_START);
    ob_fill_words((u32)__kbss_start, (u32)(__kbss_end - __kbss_start));

    ob_write_vector(0x80000080u, 26, k[OB_BOOT_EXCEPTION]);
    ob_write_vector(0x800000A0u, 8, k[OB_BOOT_A0]);
    ob_write_vector(0x800000B0u, 8, k[OB_BOOT_B0]);
    ob_write_vector(0x800000C0u, 8, k[OB_BOOT_C0]);
    ((void (*)(void))k[OB_BOOT_INIT])();
    ((void (*)(u32))k[OB_BOOT_SET_SR])(0);   /* exceptions now go to the RAM vector */
    OB_I_MASK = 1;                            /* vertical blank */

    ob_copy_words(0x80000000u | OB_SHELL_RAM_BASE, 0xBFC00000u | OB_SHELL_ROM_OFFSET, OB_SHELL_WINDOW_LEN);
    ((int (*)(void))(0x80000000u | OB_SHELL_RAM_BASE))();

    if (ob_has_sideload()) {
        *(volatile u8*)OB_SIDELOAD_HEADER = 0;
        ((int (*)(void*, int, char**))k[OB_BOOT_EXEC])((void*)(OB_SIDELOAD_HEADER + 0x10u), 0, 0);
    } else {
        ob_boot_disc();
    }
}
