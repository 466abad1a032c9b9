# A program that never ends: the run stops only when the host is told to stop.
    .set noreorder
    .section .text.start, "ax"
    .globl _start
_start:
1:  b       1b
    nop
