/* Fixed addresses and numbers of our open BIOS that code outside the ROM relies on: the host
   that side-loads a program, the guest programs that call the kernel, and the tests that read
   what the kernel left in RAM. Plain C, usable from guest C, guest assembly and host C++. */
#ifndef OPENBIOS_ABI_H
#define OPENBIOS_ABI_H

/* ROM layout: the kernel is copied verbatim from ROM to RAM at reset, the shell window of RAM
   is filled from its ROM image before the shell is called. */
#define OB_ROM_SIZE           0x80000
#define OB_KERNEL_ROM_OFFSET  0x1E4D4
#define OB_KERNEL_RAM_START   0x500
#define OB_KERNEL_RAM_END     0x4BA0
#define OB_SHELL_ROM_OFFSET   0xA500
#define OB_SHELL_RAM_BASE     0x30000
#define OB_SHELL_WINDOW_LEN   0x13D44

/* Kernel tables in low RAM: each pointer is followed by the table's size in bytes. */
#define OB_PCB_PTR            0x108
#define OB_TCB_PTR            0x110
#define OB_TCB_SIZE_PTR       0x114
#define OB_EVCB_PTR           0x120
#define OB_EVCB_SIZE_PTR      0x124

/* Entries of the A0 call table (the B0 and C0 tables have 0x60 and 0x20). The A0 call reads
   its table from low RAM, as the console's kernel does, so that a program can replace an
   entry (A0 40h, the unresolved-exception handler, above all). */
#define OB_A0_COUNT           0xAC
#define OB_A0_TABLE           0x200

#define OB_THREADS            4
#define OB_TCB_BYTES          192
#define OB_EVENTS             16
#define OB_EVCB_BYTES         28

/* Side-loading: a loader that has put a program's payload at its load address writes the
   program's whole 2,048-byte PS-X EXE header here; after the shell returns, the boot code
   executes it (and clears the magic so a reset does not run it again). */
#define OB_SIDELOAD_HEADER    0x8000F800u

/* Everything the kernel prints (printf, puts, putchar) is appended here as well as written to
   the debug UART's transmit register: a word with the text length, then the text (at most
   OB_TTY_CAPACITY bytes are kept). */
#define OB_TTY_LOG            0x8000E000u
#define OB_TTY_CAPACITY       0xFF0u
#define OB_TTY_UART           0x1F802023u

/* When the boot from the disc fails, the reason is left here as a NUL-terminated text (at most
   OB_BOOT_FAILURE_CAPACITY bytes with the NUL) and the boot ends; the text is empty otherwise.
   A run without a disc is no failure: the BIOS says so and ends. */
#define OB_BOOT_FAILURE           0x8000DF00u
#define OB_BOOT_FAILURE_CAPACITY  0x100u

/* Event classes and modes of the kernel's events. */
#define OB_EV_CLASS_RCNT(n)   (0xF2000000u + (n))   /* root counter n, 3 = vertical blank */
#define OB_EV_SPEC_INT        0x0002u
#define OB_EV_CLASS_EXCEPTION        0xF0000010u
#define OB_EV_SPEC_UNKNOWN_EXC       0x1000u   /* neither an interrupt nor a SYSCALL */
#define OB_EV_SPEC_UNKNOWN_SYSCALL   0x4000u   /* SYSCALL with a0 = 4 and up */
#define OB_EV_MODE_CALL       0x1000u
#define OB_EV_MODE_MARK       0x2000u
#define OB_EV_FREE            0x0000u
#define OB_EV_DISABLED        0x1000u
#define OB_EV_ENABLED         0x2000u
#define OB_EV_OCCURRED        0x4000u

/* Memory-card events (class OB_EV_CLASS_CARD): a transfer done, failed, not answered, or the
   card was replaced since the last access. */
#define OB_EV_CLASS_CARD      0xF4000001u
#define OB_EV_SPEC_CARD_DONE      0x0004u
#define OB_EV_SPEC_CARD_ERROR     0x8000u
#define OB_EV_SPEC_CARD_TIMEOUT   0x0100u
#define OB_EV_SPEC_CARD_NEW       0x2000u

#define OB_TCB_FREE           0x1000u
#define OB_TCB_IN_USE         0x4000u

/* init_timer (B0 02h) flags: the counter always restarts at its target and repeats; bit 12
   asks for the interrupt at the target, bits 8-9 pick the clock source as in the counter's mode
   register. enable_timer_irq/disable_timer_irq (B0 04h/05h) unmask/mask the counter's line
   (3 = vertical blank). */
#define OB_RCNT_IRQ           0x1000u

#endif
