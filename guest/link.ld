/* Guest programs: one contiguous image (text, read-only data, data) followed by the
   zero-filled area. KV_LOAD_ADDR places the image; the image starts with _start. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_start)

SECTIONS
{
    . = DEFINED(KV_LOAD_ADDR) ? KV_LOAD_ADDR : 0x80010000;
    __image_start = .;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) *(.sdata .sdata.*) }
    . = ALIGN(4);
    __image_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.sbss .sbss.*) *(.bss .bss.*) *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    _gp = 0;
    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.comment) *(.pdr) *(.gnu.attributes)
        *(.note .note.*) *(.mdebug.*) *(.eh_frame) *(.rel.*)
    }
}
