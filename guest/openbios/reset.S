# Reset code of the ROM: the CPU starts here at 0xBFC00000 with BEV set.
#include "abi.h"
    .set noreorder
    .section .text.reset, "ax"
    .globl _start
_start:
    mtc0    $zero, $13              # no software interrupt pending
    lui     $t0, 0x0040
    mtc0    $t0, $12                # BEV on, interrupts off until the vectors exist
    li      $sp, 0x801FFF00
    la      $t0, ob_boot
    jalr    $t0
    nop
    # The booted program returned and nothing else is left to run: stop.
    jr      $zero
    nop

# Exceptions taken while BEV is still set go to the kernel's handler as well.
    .org 0x180
ob_bev_exception:
    la      $k0, ob_exception
    jr      $k0
    nop
