# Multiply and divide: signed and unsigned products across the sign and size edges, division by
# zero, the one signed quotient that does not fit, and HI/LO moves.
# Results at 0x801F0000: for every pair (a, b) of the table: mult hi, lo, multu hi, lo,
# div hi, lo, divu hi, lo (8 words per pair), then mthi/mtlo round trip (2 words).
    .set noreorder
    .text
    .globl main
#define RES 0x801F0000

main:
    li      $t0, RES
    la      $t1, pairs
    la      $t2, pairs_end
1:  lw      $a0, 0($t1)
    lw      $a1, 4($t1)
    nop
    mult    $a0, $a1
    mfhi    $v0
    mflo    $v1
    sw      $v0, 0($t0)
    sw      $v1, 4($t0)
    multu   $a0, $a1
    mfhi    $v0
    mflo    $v1
    sw      $v0, 8($t0)
    sw      $v1, 12($t0)
    div     $zero, $a0, $a1
    mfhi    $v0
    mflo    $v1
    sw      $v0, 16($t0)
    sw      $v1, 20($t0)
    divu    $zero, $a0, $a1
    mfhi    $v0
    mflo    $v1
    sw      $v0, 24($t0)
    sw      $v1, 28($t0)
    addiu   $t1, $t1, 8
    bne     $t1, $t2, 1b
    addiu   $t0, $t0, 32
    li      $a0, 0x13579BDF
    li      $a1, 0x2468ACE0
    mthi    $a0
    mtlo    $a1
    mfhi    $v0
    mflo    $v1
    sw      $v0, 0($t0)
    sw      $v1, 4($t0)
    jr      $ra
    li      $v0, 0

    .data
    .align 2
pairs:
    .word 0, 0
    .word 7, 0
    .word -7, 0
    .word 0x80000000, -1
    .word 0x80000000, 1
    .word -1, -1
    .word 0x7FFFFFFF, 0x7FFFFFFF
    .word 0x80000000, 0x80000000
    .word 100, 7
    .word -100, 7
    .word 100, -7
    .word -100, -7
    .word 0xFFFFFFFF, 2
    .word 0x12345678, 0x9ABCDEF0
pairs_end:
