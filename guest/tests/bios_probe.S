# A small ROM that exercises the BIOS side of the translation: reset code in ROM copies a
# kernel routine to RAM 0x500 and calls it through a register, the kernel routine calls a
# local helper with BGEZAL (so it resumes at kernel return addresses), and a ROM routine is
# called with JAL. Results at 0x801F0000:
#   [0] kernel sum of 5..1 (15)   [1] ROM routine result (107)   [2] loop count in ROM (12)
#   [3] v0 from SYSCALL a0=1 with SR.IEc set (1)   [4] SR.IEc after it (0)
#   [5] SR after SYSCALL a0=2 (IEc and IM2 set: 0x401)
#   [6] the instruction after a load sees the old value (5)   [7] the one after that, the new
#   [8] a branch after a load tests the old value, its delay slot sees the new one
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    li      $sp, 0x801FFF00
    la      $t0, kernel_src
    li      $t1, 0x80000500
    la      $t2, kernel_end
1:  lw      $t3, 0($t0)
    addiu   $t0, $t0, 4
    addiu   $t1, $t1, 4
    bne     $t0, $t2, 1b
    sw      $t3, -4($t1)
    li      $s0, 0x801F0000
    li      $t4, 0x80000500
    jalr    $t4
    li      $a0, 5
    sw      $v0, 0($s0)
    jal     rom_fn
    li      $a0, 7
    sw      $v0, 4($s0)
    li      $t5, 0
    li      $t6, 12
2:  addiu   $t5, $t5, 1
    bne     $t5, $t6, 2b
    nop
    sw      $t5, 8($s0)
    li      $t0, 1
    mtc0    $t0, $12
    li      $a0, 1
    syscall
    sw      $v0, 12($s0)
    mfc0    $t0, $12
    nop
    andi    $t0, $t0, 1
    sw      $t0, 16($s0)
    li      $a0, 2
    syscall
    mfc0    $t0, $12
    nop
    sw      $t0, 20($s0)
    la      $t0, rom_word
    li      $t1, 5
    lw      $t1, 0($t0)
    addu    $t2, $t1, $zero
    addu    $t3, $t1, $zero
    sw      $t2, 24($s0)
    sw      $t3, 28($s0)
    li      $t1, 0
    lw      $t1, 0($t0)
    beq     $t1, $zero, 5f
    addu    $t4, $t1, $zero
    li      $t4, 0xBAD
5:  sw      $t4, 32($s0)
    jr      $zero
    nop

    .align 2
rom_word:
    .word   0x12345678

rom_fn:
    jr      $ra
    addiu   $v0, $a0, 100

# The kernel routine, copied to RAM 0x500 and run there; position independent.
    .org 0x1000
kernel_src:
    addiu   $sp, $sp, -8
    sw      $ra, 4($sp)
    move    $v0, $zero
3:  bgezal  $zero, 4f
    nop
    addiu   $a0, $a0, -1
    bnez    $a0, 3b
    nop
    lw      $ra, 4($sp)
    nop
    jr      $ra
    addiu   $sp, $sp, 8
4:  jr      $ra
    addu    $v0, $v0, $a0
    .org 0x1100
kernel_end:
