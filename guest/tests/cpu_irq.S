# Exceptions taken by the program's own handler, with no BIOS: the handler is reached through
# the vector words the program writes at 0x80000080. It counts root counter 2 target and
# vertical-blank interrupts (acknowledging them in I_STAT) and SYSCALLs (returning past them),
# and returns with jr k0 / rfe. Results at 0x801F0000:
#   [0] timer 2 interrupts   [1] vertical-blank interrupts   [2] SYSCALLs
#   [3] 0x100 + the CAUSE code of the first exception (the SYSCALL: 0x108)
#   [4] mask of the CAUSE codes seen, bit n for code n (interrupt and SYSCALL: 0x101)
#   [5] checksum of the work loop   [6] s1 after the SYSCALL (0x1234)   [7] other codes seen
    .set noreorder
    .set noat
    .equ    RES, 0x801F0000
    .equ    WORK_ROUNDS, 3000
    .equ    TIMER_IRQS, 4
    .equ    VBLANK_IRQS, 2

    .text
    .globl main
main:
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    sw      $s0, 8($sp)
    sw      $s1, 4($sp)
    sw      $s2, 0($sp)
    # vector: lui k0, hi; addiu k0, k0, lo; jr k0; nop
    la      $t0, handler
    li      $t3, 0x80000080
    addiu   $t1, $t0, 0x7FFF
    addiu   $t1, $t1, 1
    srl     $t1, $t1, 16
    lui     $t2, 0x3C1A
    or      $t2, $t2, $t1
    sw      $t2, 0($t3)
    andi    $t1, $t0, 0xFFFF
    lui     $t2, 0x275A
    or      $t2, $t2, $t1
    sw      $t2, 4($t3)
    li      $t2, 0x03400008
    sw      $t2, 8($t3)
    sw      $zero, 12($t3)
    # vectors in RAM (BEV clear), interrupts still off
    li      $t0, 0x400
    mtc0    $t0, $12
    nop
    li      $s1, 0x1234
    li      $a0, 0x10
    syscall
    nop
    li      $t0, RES
    sw      $s1, 24($t0)
    # root counter 2: system clock, reset and interrupt at the target, repeatedly
    li      $t0, 0x1F801100
    sw      $zero, 0x24($t0)
    li      $t1, 20000
    sw      $t1, 0x28($t0)
    sw      $zero, 0x20($t0)
    li      $t1, 0x58
    sw      $t1, 0x24($t0)
    li      $t0, 0x1F801070
    sw      $zero, 0($t0)
    li      $t1, 0x41
    sw      $t1, 4($t0)
    li      $t0, 0x401
    mtc0    $t0, $12
    nop
    # work, interrupted
    li      $s0, 0x811C9DC5
    move    $s1, $zero
    li      $s2, WORK_ROUNDS
1:  move    $a0, $s0
    jal     mix
    move    $a1, $s1
    addiu   $s1, $s1, 1
    bne     $s1, $s2, 1b
    move    $s0, $v0
    li      $t0, RES
    sw      $s0, 20($t0)
    # wait for the counts
2:  jal     idle
    nop
    li      $t0, RES
    lw      $t1, 0($t0)
    lw      $t2, 4($t0)
    sltiu   $t1, $t1, TIMER_IRQS
    bnez    $t1, 2b
    sltiu   $t2, $t2, VBLANK_IRQS
    bnez    $t2, 2b
    nop
    # interrupts off again
    li      $t0, 0x400
    mtc0    $t0, $12
    li      $t0, 0x1F801070
    sw      $zero, 4($t0)
    li      $t0, 0x1F801100
    sw      $zero, 0x24($t0)
    move    $t1, $zero
    move    $t2, $zero
    # k0/k1 belong to the handler; what they last held depends on the SYSCALL's return
    # address, which translated code does not record
    move    $k0, $zero
    move    $k1, $zero
    lw      $s2, 0($sp)
    lw      $s1, 4($sp)
    lw      $s0, 8($sp)
    lw      $ra, 12($sp)
    addiu   $sp, $sp, 16
    jr      $ra
    move    $v0, $zero

mix:
    sll     $v0, $a0, 5
    addu    $v0, $v0, $a0
    xor     $v0, $v0, $a1
    srl     $t0, $v0, 13
    jr      $ra
    xor     $v0, $v0, $t0

idle:
    jr      $ra
    nop

handler:
    la      $k0, save_area
    sw      $at, 0($k0)
    sw      $t0, 4($k0)
    sw      $t1, 8($k0)
    sw      $t2, 12($k0)
    li      $k1, RES
    mfc0    $t0, $13
    nop
    srl     $t1, $t0, 2
    andi    $t1, $t1, 0x1F
    li      $t2, 1
    sllv    $t2, $t2, $t1
    lw      $at, 16($k1)
    nop
    or      $at, $at, $t2
    sw      $at, 16($k1)
    # first code seen (0 means none yet, so store code + 1 and take it off at the end)
    lw      $at, 12($k1)
    nop
    bnez    $at, 1f
    addiu   $at, $t1, 0x100
    sw      $at, 12($k1)
1:  beqz    $t1, irq
    li      $at, 8
    beq     $t1, $at, sys
    nop
    lw      $at, 28($k1)
    nop
    addiu   $at, $at, 1
    sw      $at, 28($k1)
    b       leave
    mfc0    $k0, $14
sys:
    lw      $at, 8($k1)
    nop
    addiu   $at, $at, 1
    sw      $at, 8($k1)
    mfc0    $k0, $14
    b       leave
    addiu   $k0, $k0, 4
irq:
    li      $t0, 0x1F801070
    lw      $t1, 0($t0)
    lw      $t2, 4($t0)
    nop
    and     $t1, $t1, $t2
    andi    $t2, $t1, 1
    beqz    $t2, 2f
    li      $t2, ~1
    sw      $t2, 0($t0)
    lw      $at, 4($k1)
    nop
    addiu   $at, $at, 1
    sw      $at, 4($k1)
2:  andi    $t2, $t1, 0x40
    beqz    $t2, 3f
    li      $t2, ~0x40
    sw      $t2, 0($t0)
    lw      $at, 0($k1)
    nop
    addiu   $at, $at, 1
    sw      $at, 0($k1)
3:  mfc0    $k0, $14
leave:
    la      $k1, save_area
    lw      $at, 0($k1)
    lw      $t0, 4($k1)
    lw      $t1, 8($k1)
    lw      $t2, 12($k1)
    jr      $k0
    rfe

    .bss
    .align  2
save_area:
    .space  16
