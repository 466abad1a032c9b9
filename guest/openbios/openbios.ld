/* The open BIOS ROM: ROM-resident code (reset, boot, the boot from the disc) from 0xBFC00000, the shell image at ROM offset 0xA500
   (run at RAM 0x30000), the kernel image at ROM offset 0x1E4D4 (run at RAM 0x500..0x4BA0), and
   the kernel's zero-filled variables at RAM 0x6000, clear of the copied kernel. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    .rom 0xBFC00000 : {
        KEEP(*reset.o(.text.reset))
        *boot.o(.text .text.* .rodata .rodata.*)
        *bootdisc.o(.text .text.* .rodata .rodata.*)
    }
    ASSERT(SIZEOF(.rom) <= 0xA500, "ROM code overlaps the shell image")

    .shell 0x80030000 : AT(0xBFC0A500) {
        KEEP(*shell.o(.text.shell_entry))
        *shell.o(.text .text.* .rodata .rodata.*)
    }
    ASSERT(SIZEOF(.shell) <= 0x13D44, "shell does not fit its window")

    .kernel 0x80000500 : AT(0xBFC1E4D4) {
        *kentry.o(.text .text.*)
        *kernel.o(.text .text.* .rodata .rodata.*)
        *kcdrom.o(.text .text.* .rodata .rodata.*)
        *ksio.o(.text .text.* .rodata .rodata.*)
        *kcard.o(.text .text.* .rodata .rodata.*)
        . = 0x46A0;
    }
    ASSERT(SIZEOF(.kernel) == 0x46A0, "kernel does not fit 0x500..0x4BA0")

    .kbss 0x80006000 (NOLOAD) : {
        __kbss_start = .;
        *kernel.o(.bss .bss.* .sbss .sbss.* COMMON)
        *kcdrom.o(.bss .bss.* .sbss .sbss.* COMMON)
        *ksio.o(.bss .bss.* .sbss .sbss.* COMMON)
        *kcard.o(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(4);
        __kbss_end = .;
    }
    ASSERT(__kbss_end <= 0x8000DF00, "kernel variables overlap the boot failure text")

    /* The ROM holds no writable data: every section left is an error. */
    .unexpected : { *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON) }
    ASSERT(SIZEOF(.unexpected) == 0, "writable data outside the kernel variables")

    _gp = 0;
    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.mdebug.*) *(.eh_frame) *(.rel.*)
    }
}
