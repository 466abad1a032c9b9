# Kernel entry points written in assembly: the exception handler and its return path, the
# A0/B0/C0 call dispatchers, the thread-change system call and Exec's jump into a program.
#include "abi.h"
    .set noreorder
    .set noat
    .text

# Exception handler (the vector at 0x80000080 jumps here through k0). Saves the interrupted
# context into the current thread's control block, runs the C part on the kernel's exception
# stack, then leaves through the exit buffer: by default ReturnFromException, which returns into
# the (possibly different) current thread with RFE.
    .globl ob_exception
ob_exception:
    lw      $k0, OB_PCB_PTR($zero)
    nop
    lw      $k0, 0($k0)
    nop
    sw      $1, 0x0C($k0)
    sw      $2, 0x10($k0)
    sw      $3, 0x14($k0)
    sw      $4, 0x18($k0)
    sw      $5, 0x1C($k0)
    sw      $6, 0x20($k0)
    sw      $7, 0x24($k0)
    sw      $8, 0x28($k0)
    sw      $9, 0x2C($k0)
    sw      $10, 0x30($k0)
    sw      $11, 0x34($k0)
    sw      $12, 0x38($k0)
    sw      $13, 0x3C($k0)
    sw      $14, 0x40($k0)
    sw      $15, 0x44($k0)
    sw      $16, 0x48($k0)
    sw      $17, 0x4C($k0)
    sw      $18, 0x50($k0)
    sw      $19, 0x54($k0)
    sw      $20, 0x58($k0)
    sw      $21, 0x5C($k0)
    sw      $22, 0x60($k0)
    sw      $23, 0x64($k0)
    sw      $24, 0x68($k0)
    sw      $25, 0x6C($k0)
    sw      $27, 0x74($k0)
    sw      $28, 0x78($k0)
    sw      $29, 0x7C($k0)
    sw      $30, 0x80($k0)
    sw      $31, 0x84($k0)
    mfhi    $k1
    sw      $k1, 0x8C($k0)
    mflo    $k1
    sw      $k1, 0x90($k0)
    mfc0    $k1, $12
    nop
    sw      $k1, 0x94($k0)
    mfc0    $k1, $13
    nop
    sw      $k1, 0x98($k0)
    mfc0    $k1, $14
    nop
    sw      $k1, 0x88($k0)
    la      $sp, ob_exc_stack + 4088
    la      $t0, ob_in_exception
    li      $t1, 1
    sw      $t1, 0($t0)
    move    $a0, $k0
    la      $t0, ob_exception_c
    jalr    $t0
    nop
    # Leave through the exit buffer (the default one returns from the exception).
    la      $t0, ob_exit_ptr
    lw      $t0, 0($t0)
    nop
    lw      $ra, 0x00($t0)
    lw      $sp, 0x04($t0)
    lw      $fp, 0x08($t0)
    lw      $s0, 0x0C($t0)
    lw      $s1, 0x10($t0)
    lw      $s2, 0x14($t0)
    lw      $s3, 0x18($t0)
    lw      $s4, 0x1C($t0)
    lw      $s5, 0x20($t0)
    lw      $s6, 0x24($t0)
    lw      $s7, 0x28($t0)
    lw      $gp, 0x2C($t0)
    # The translation takes the state-restore escape at this jump (--restore-escape), the
    # second word before ob_return_from_exception.
    jr      $ra
    li      $v0, 1
    .globl ob_return_from_exception
ob_return_from_exception:
    la      $k0, ob_in_exception
    sw      $zero, 0($k0)
    lw      $k0, OB_PCB_PTR($zero)
    nop
    lw      $k0, 0($k0)
    nop
    lw      $k1, 0x8C($k0)
    nop
    mthi    $k1
    lw      $k1, 0x90($k0)
    nop
    mtlo    $k1
    lw      $k1, 0x94($k0)
    nop
    mtc0    $k1, $12
    lw      $1, 0x0C($k0)
    lw      $2, 0x10($k0)
    lw      $3, 0x14($k0)
    lw      $4, 0x18($k0)
    lw      $5, 0x1C($k0)
    lw      $6, 0x20($k0)
    lw      $7, 0x24($k0)
    lw      $8, 0x28($k0)
    lw      $9, 0x2C($k0)
    lw      $10, 0x30($k0)
    lw      $11, 0x34($k0)
    lw      $12, 0x38($k0)
    lw      $13, 0x3C($k0)
    lw      $14, 0x40($k0)
    lw      $15, 0x44($k0)
    lw      $16, 0x48($k0)
    lw      $17, 0x4C($k0)
    lw      $18, 0x50($k0)
    lw      $19, 0x54($k0)
    lw      $20, 0x58($k0)
    lw      $21, 0x5C($k0)
    lw      $22, 0x60($k0)
    lw      $23, 0x64($k0)
    lw      $24, 0x68($k0)
    lw      $25, 0x6C($k0)
    lw      $27, 0x74($k0)
    lw      $28, 0x78($k0)
    lw      $29, 0x7C($k0)
    lw      $30, 0x80($k0)
    lw      $31, 0x84($k0)
    lw      $k0, 0x88($k0)
    nop
    jr      $k0
    rfe

# Call dispatchers: t1 holds the function number; a number with no function says so once on
# the TTY (ob_unimplemented) and returns 0. The A0 table is read from low RAM, where programs
# may patch it.
.macro CALL_TABLE name, table, count, id
    .globl \name
\name:
    sltiu   $t2, $t1, \count
    beqz    $t2, 1f
    sll     $t2, $t1, 2
    la      $t0, \table
    addu    $t0, $t0, $t2
    lw      $t0, 0($t0)
    nop
    beqz    $t0, 1f
    nop
    jr      $t0
    nop
1:  li      $a0, \id
    la      $t0, ob_unimplemented
    jr      $t0
    move    $a1, $t1
.endm

    CALL_TABLE ob_a0_entry, 0x80000000 + OB_A0_TABLE, OB_A0_COUNT, 0
    CALL_TABLE ob_b0_entry, ob_b0_table, 0x60, 1
    CALL_TABLE ob_c0_entry, ob_c0_table, 0x20, 2

# Thread change, a system call that the machine carries out itself.
# ob_change_thread_sys(tcb): 1 once this thread runs again (or at once when tcb is current).
    .globl ob_change_thread_sys
ob_change_thread_sys:
    move    $a1, $a0
    li      $a0, 3
    li      $v0, 1
    syscall
    jr      $ra
    li      $v0, 1

# ob_exec_jump(exec_header, argc, argv): runs the program the header describes on its own
# stack and gp; returns 1 when the program returns.
    .globl ob_exec_jump
ob_exec_jump:
    sw      $sp, 0x28($a0)
    sw      $fp, 0x2C($a0)
    sw      $gp, 0x30($a0)
    sw      $ra, 0x34($a0)
    sw      $s0, 0x38($a0)
    move    $s0, $a0
    lw      $t0, 0x20($a0)
    lw      $t1, 0x24($a0)
    beqz    $t0, 1f
    addu    $t0, $t0, $t1
    move    $sp, $t0
    move    $fp, $t0
1:  lw      $gp, 4($s0)
    lw      $t2, 0($s0)
    move    $a0, $a1
    jalr    $t2
    move    $a1, $a2
    lw      $sp, 0x28($s0)
    lw      $fp, 0x2C($s0)
    lw      $gp, 0x30($s0)
    lw      $ra, 0x34($s0)
    lw      $s0, 0x38($s0)
    jr      $ra
    li      $v0, 1

# ob_call_handler(fn): calls an event handler. Handlers return to ob_event_return, the one
# place in the kernel they come back to (the image's event-return address).
    .globl ob_call_handler
ob_call_handler:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    jalr    $a0
    nop
    .globl ob_event_return
ob_event_return:
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8

# SR for the boot code.
    .globl ob_set_sr
ob_set_sr:
    mtc0    $a0, $12
    jr      $ra
    nop
