# One guest fault per build (TRAP_CASE): trapping overflow, misaligned word load, misaligned
# halfword store, BREAK. The instruction at the label trap_site faults; the run must end there.
    .set noreorder
    .text
    .globl main
main:
    li      $t0, 0x7FFFFFFF
    li      $t1, 1
    li      $t3, 0x801F0002
    li      $t4, 0x801F0001
#if TRAP_CASE == 1
trap_site:
    add     $t2, $t0, $t1
#elif TRAP_CASE == 2
trap_site:
    lw      $t2, 0($t3)
#elif TRAP_CASE == 3
trap_site:
    sh      $t0, 0($t4)
#else
trap_site:
    .word   0x0000000D | (0x12345 << 6)
#endif
    nop
    # not reached: mark the results so that a missed trap shows
    li      $t5, 0x801F0000
    sw      $t0, 0($t5)
    jr      $ra
    li      $v0, 0
