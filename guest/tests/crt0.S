# Start of every guest program of ours (tests and the demo): clear the zero-filled area, run
# main, then end the run by jumping to address 0, which no code holds.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    la      $t0, __bss_start
    la      $t1, __bss_end
1:  beq     $t0, $t1, 2f
    nop
    sw      $zero, 0($t0)
    b       1b
    addiu   $t0, $t0, 4
2:  jal     main
    nop
    jr      $zero
    nop
