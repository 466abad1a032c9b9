# Loads and stores: sign and zero extension, byte and halfword lanes, the unaligned pairs
# LWL/LWR and SWL/SWR at every offset, and stores of r0.
# Results at 0x801F0000:
#   [0..7]   lb, lbu at offsets 0..3 of 0x8081FF7F   (lb0, lbu0, lb1, lbu1, ...)
#   [8..11]  lh, lhu at offsets 0 and 2
#   [12..15] lwr/lwl pair reading the word at buf+1, +2, +3, +0
#   [16..23] the word pair at wbuf after swl/swr of 0x11223344 at offsets 0..3 (two words each)
#   [24..27] the word at sbuf after sb at offset 0..3 (cumulative), [28] after sh at 2,
#   [29] sw of r0, [30] lwl alone at offset 1 into 0xAAAAAAAA, [31] lwr alone at offset 2
    .set noreorder
    .text
    .globl main
#define RES 0x801F0000

main:
    li      $s0, RES
    la      $a0, bytes
    lb      $t0, 0($a0)
    lbu     $t1, 0($a0)
    sw      $t0, 0($s0)
    sw      $t1, 4($s0)
    lb      $t0, 1($a0)
    lbu     $t1, 1($a0)
    sw      $t0, 8($s0)
    sw      $t1, 12($s0)
    lb      $t0, 2($a0)
    lbu     $t1, 2($a0)
    sw      $t0, 16($s0)
    sw      $t1, 20($s0)
    lb      $t0, 3($a0)
    lbu     $t1, 3($a0)
    sw      $t0, 24($s0)
    sw      $t1, 28($s0)
    lh      $t0, 0($a0)
    lhu     $t1, 0($a0)
    sw      $t0, 32($s0)
    sw      $t1, 36($s0)
    lh      $t0, 2($a0)
    lhu     $t1, 2($a0)
    sw      $t0, 40($s0)
    sw      $t1, 44($s0)

    la      $a1, buf
    lwr     $t0, 1($a1)
    lwl     $t0, 4($a1)
    sw      $t0, 48($s0)
    lwr     $t0, 2($a1)
    lwl     $t0, 5($a1)
    sw      $t0, 52($s0)
    lwr     $t0, 3($a1)
    lwl     $t0, 6($a1)
    sw      $t0, 56($s0)
    lwr     $t0, 0($a1)
    lwl     $t0, 3($a1)
    sw      $t0, 60($s0)

    li      $t2, 0x11223344
    la      $a2, wbuf
    li      $t3, 0
    li      $t9, 4
1:  li      $t4, 0xAAAAAAAA
    sw      $t4, 0($a2)
    sw      $t4, 4($a2)
    addu    $t5, $a2, $t3
    swr     $t2, 0($t5)
    swl     $t2, 3($t5)
    lw      $t6, 0($a2)
    lw      $t7, 4($a2)
    sll     $t8, $t3, 3
    addu    $t8, $t8, $s0
    sw      $t6, 64($t8)
    sw      $t7, 68($t8)
    addiu   $t3, $t3, 1
    bne     $t3, $t9, 1b
    nop

    la      $a3, sbuf
    li      $t0, 0x55
    sw      $zero, 0($a3)
    sb      $t0, 0($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 96($s0)
    li      $t0, 0x1A6
    sb      $t0, 1($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 100($s0)
    li      $t0, 0x77
    sb      $t0, 2($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 104($s0)
    li      $t0, 0xF8
    sb      $t0, 3($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 108($s0)
    li      $t0, 0x1BEEF
    sh      $t0, 2($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 112($s0)
    sw      $zero, 0($a3)
    lw      $t1, 0($a3)
    nop
    sw      $t1, 116($s0)

    li      $t0, 0xAAAAAAAA
    lwl     $t0, 1($a1)
    sw      $t0, 120($s0)
    li      $t0, 0xAAAAAAAA
    lwr     $t0, 2($a1)
    sw      $t0, 124($s0)
    jr      $ra
    li      $v0, 0

    .data
    .align 2
bytes:
    .word 0x8081FF7F
buf:
    .word 0x44332211, 0x88776655
wbuf:
    .word 0, 0
sbuf:
    .word 0
