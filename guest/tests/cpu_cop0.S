# COP0 moves and RFE. Results at 0x801F0000:
#   [0] CAUSE after writing 0xFFFFFFFF (only the two software-interrupt bits take: 0x300)
#   [1] SR as the program finds it   [2] EPC written and read back
#   [3] SR after RFE from 0x0040003C (the mode/enable stack popped: 0x0040003F)
#   [4] SR after RFE from 0x00400034 (bits 0-3 from bits 2-5, bits 4-5 kept: 0x0040003D)
#   [5] v0 from SYSCALL a0=1 (enter critical section) with SR 0x401: the old IEc, 1
#   [6] SR after it (0x400)   [7] SR after SYSCALL a0=2 (leave critical section: 0x401)
    .set noreorder
    .text
    .globl main
main:
    li      $s0, 0x801F0000
    mfc0    $t1, $12
    li      $t0, 0xFFFFFFFF
    mtc0    $t0, $13
    nop
    mfc0    $t2, $13
    nop
    sw      $t2, 0($s0)
    sw      $t1, 4($s0)
    mtc0    $zero, $13
    li      $t0, 0x12345678
    mtc0    $t0, $14
    nop
    mfc0    $t3, $14
    nop
    sw      $t3, 8($s0)
    li      $t0, 0x0040003C
    mtc0    $t0, $12
    nop
    rfe
    mfc0    $t4, $12
    nop
    sw      $t4, 12($s0)
    li      $t0, 0x00400034
    mtc0    $t0, $12
    nop
    rfe
    mfc0    $t4, $12
    nop
    sw      $t4, 16($s0)
    li      $t0, 0x401
    mtc0    $t0, $12
    li      $a0, 1
    syscall
    sw      $v0, 20($s0)
    mfc0    $t4, $12
    nop
    sw      $t4, 24($s0)
    li      $a0, 2
    syscall
    mfc0    $t4, $12
    nop
    sw      $t4, 28($s0)
    mtc0    $t1, $12
    jr      $ra
    li      $v0, 0
