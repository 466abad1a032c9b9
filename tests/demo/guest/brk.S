# A program that executes BREAK (code 0x2A) as its second instruction: a fatal guest error.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
    li      $t0, 5
    .word   0x0000000D | (0x2A << 6)
    nop
1:  b       1b
    nop
