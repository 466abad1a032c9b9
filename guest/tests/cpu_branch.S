# Branches and jumps: conditions at the edges, delay slots that run on both paths, links
# written before the delay slot, indirect jumps and calls, and a branch into a delay slot.
# Results (words at 0x801F0000):
#   [0..17]  1 when the branch was taken, 0 when not (the order of the table in the host test)
#   [18..35] the delay-slot counter after each branch (must count every branch: 1..18)
#   [36] ra seen by the delay slot of BGEZAL, minus the address after that slot (0)
#   [37] return value of a JALR call
#   [38] link register of JALR rd, minus the address after its slot (0)
#   [39] path taken through a J chain
#   [40] count of loop iterations              [41] value after falling into a delay slot
#   [42] a call that runs off the end of its function into the next one (15)
#   [43] a direct call of that next function (110)
    .set noreorder
    .text
    .globl main

# t: taken result slot, d: delay-slot counter slot; v1 counts delay slots run.
#define RES 0x801F0000

.macro TEST op, slot, args:vararg
    li      $t9, 0
    \op     \args, 1f
    addiu   $v1, $v1, 1
    b       2f
    nop
1:  li      $t9, 1
2:  sw      $t9, (\slot*4)($s0)
    sw      $v1, ((\slot+18)*4)($s0)
.endm

main:
    addiu   $sp, $sp, -16
    sw      $ra, 12($sp)
    sw      $s0, 8($sp)
    li      $s0, RES
    li      $v1, 0
    li      $a0, 0
    li      $a1, -1
    li      $a2, 1
    li      $a3, 0x80000000
    TEST beq, 0, $a0, $zero
    TEST beq, 1, $a1, $a2
    TEST bne, 2, $a1, $a2
    TEST bne, 3, $a0, $zero
    TEST blez, 4, $a0
    TEST blez, 5, $a2
    TEST blez, 6, $a3
    TEST bgtz, 7, $a2
    TEST bgtz, 8, $a0
    TEST bgtz, 9, $a3
    TEST bltz, 10, $a1
    TEST bltz, 11, $a0
    TEST bgez, 12, $a0
    TEST bgez, 13, $a3
    TEST bltzal, 14, $a0
    TEST bltzal, 15, $a3
    TEST bgezal, 16, $a2
    TEST bgezal, 17, $a1

    # the link register is written before the delay slot runs
    bgezal  $zero, 3f
    move    $t0, $ra
3:  la      $t8, 3b
    subu    $t0, $t0, $t8
    sw      $t0, 36*4($s0)

    # indirect call through a register, link into ra
    la      $t1, leaf
    jalr    $t1
    li      $a0, 41
    sw      $v0, 37*4($s0)

    # jalr with another link register
    la      $t1, leaf_t2
    jalr    $t2, $t1
    nop
11: la      $t8, 11b
    subu    $v0, $v0, $t8
    sw      $v0, 38*4($s0)

    # a chain of jumps
    li      $t3, 0
    j       4f
    ori     $t3, $t3, 1
    ori     $t3, $t3, 0x100
5:  j       6f
    ori     $t3, $t3, 4
4:  j       5b
    ori     $t3, $t3, 2
6:  sw      $t3, 39*4($s0)

    # a counted loop with work in the delay slot
    li      $t4, 10
    li      $t5, 0
7:  addiu   $t4, $t4, -1
    bnez    $t4, 7b
    addiu   $t5, $t5, 3
    sw      $t5, 40*4($s0)

    # a branch whose target is the delay slot of another branch
    li      $t6, 0
    b       8f
    nop
9:  beq     $zero, $zero, 10f
8:  addiu   $t6, $t6, 7
    addiu   $t6, $t6, 100
10: sw      $t6, 41*4($s0)

    jal     fall_a
    li      $v0, 0
    sw      $v0, 42*4($s0)
    jal     fall_b
    li      $v0, 100
    sw      $v0, 43*4($s0)

    lw      $s0, 8($sp)
    lw      $ra, 12($sp)
    li      $v0, 0
    jr      $ra
    addiu   $sp, $sp, 16

fall_a:
    addiu   $v0, $v0, 5
fall_b:
    addiu   $v0, $v0, 10
    jr      $ra
    nop

leaf:
    jr      $ra
    addiu   $v0, $a0, 1

leaf_t2:
    move    $v0, $t2
    jr      $t2
    nop
