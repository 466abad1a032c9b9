# Calls into the BIOS through its vectors: t1 = function number, ra = the caller's return.
    .set noreorder
    .text
.macro BIOS name, vec, num
    .globl \name
\name:
    li      $t2, \vec
    jr      $t2
    li      $t1, \num
.endm
    BIOS bios_strlen, 0xA0, 0x1B
    BIOS bios_strcmp, 0xA0, 0x17
    BIOS bios_memcpy, 0xA0, 0x2A
    BIOS bios_memset, 0xA0, 0x2B
    BIOS bios_printf, 0xA0, 0x3F
    BIOS bios_init_timer, 0xB0, 0x02
    BIOS bios_get_timer, 0xB0, 0x03
    BIOS bios_enable_timer_irq, 0xB0, 0x04
    BIOS bios_disable_timer_irq, 0xB0, 0x05
    BIOS bios_deliver_event, 0xB0, 0x07
    BIOS bios_open_event, 0xB0, 0x08
    BIOS bios_close_event, 0xB0, 0x09
    BIOS bios_wait_event, 0xB0, 0x0A
    BIOS bios_test_event, 0xB0, 0x0B
    BIOS bios_enable_event, 0xB0, 0x0C
    BIOS bios_open_thread, 0xB0, 0x0E
    BIOS bios_close_thread, 0xB0, 0x0F
    BIOS bios_change_thread, 0xB0, 0x10
    BIOS bios_init_pad, 0xB0, 0x12
    BIOS bios_start_pad, 0xB0, 0x13
    BIOS bios_stop_pad, 0xB0, 0x14
    BIOS bios_return_from_exception, 0xB0, 0x17
    BIOS bios_reset_entry_int, 0xB0, 0x18
    BIOS bios_hook_entry_int, 0xB0, 0x19
    BIOS bios_sys_enq_int_rp, 0xC0, 0x02
    BIOS bios_sys_deq_int_rp, 0xC0, 0x03
    BIOS bios_unknown, 0xB0, 0x5F
    BIOS bios_open, 0xB0, 0x32
    BIOS bios_lseek, 0xB0, 0x33
    BIOS bios_read, 0xB0, 0x34
    BIOS bios_write, 0xB0, 0x35
    BIOS bios_close, 0xB0, 0x36
    BIOS bios_firstfile, 0xB0, 0x42
    BIOS bios_nextfile, 0xB0, 0x43
    BIOS bios_erase, 0xB0, 0x45
    BIOS bios_init_card, 0xB0, 0x4A
    BIOS bios_start_card, 0xB0, 0x4B
    BIOS bios_card_wait, 0xB0, 0x5D
    BIOS bios_bu_init, 0xA0, 0x55
    BIOS bios_card_info, 0xA0, 0xAB
    BIOS bios_96_init, 0xA0, 0x71
    BIOS bios_flush_cache, 0xA0, 0x44
    BIOS bios_96_remove, 0xA0, 0x72
    BIOS bios_change_clear_pad, 0xB0, 0x5B
    BIOS bios_change_clear_rcnt, 0xC0, 0x0A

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

# bios_syscall(n): SYSCALL with a0 = n.
    .globl bios_syscall
bios_syscall:
    syscall
    jr      $ra
    nop
