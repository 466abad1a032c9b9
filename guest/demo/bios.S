# BIOS calls through the A0/B0 vectors (t1 = function number) and the critical-section
# system calls.
    .set noreorder
    .text
.macro BIOS name, vec, num
    .globl \name
\name:
    li      $t2, \vec
    jr      $t2
    li      $t1, \num
.endm
    BIOS bios_printf, 0xA0, 0x3F
    BIOS bios_open_event, 0xB0, 0x08
    BIOS bios_close_event, 0xB0, 0x09
    BIOS bios_wait_event, 0xB0, 0x0A
    BIOS bios_enable_event, 0xB0, 0x0C
    BIOS bios_test_event, 0xB0, 0x0B
    BIOS bios_init_pad, 0xB0, 0x12
    BIOS bios_start_pad, 0xB0, 0x13
    BIOS bios_open, 0xB0, 0x32
    BIOS bios_lseek, 0xB0, 0x33
    BIOS bios_read, 0xB0, 0x34
    BIOS bios_write, 0xB0, 0x35
    BIOS bios_close, 0xB0, 0x36
    BIOS bios_init_card, 0xB0, 0x4A
    BIOS bios_start_card, 0xB0, 0x4B
    BIOS bios_card_wait, 0xB0, 0x5D
    BIOS bios_bu_init, 0xA0, 0x55
    BIOS bios_card_info, 0xA0, 0xAB
    BIOS bios_cd_get_lbn, 0xA0, 0xA4

    .globl enter_critical
enter_critical:
    li      $a0, 1
    syscall
    jr      $ra
    nop

    .globl exit_critical
exit_critical:
    li      $a0, 2
    syscall
    jr      $ra
    nop
