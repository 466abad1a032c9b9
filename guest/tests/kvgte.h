/* The geometry coprocessor's moves and RTPS from guest test programs, with the delay slots
   the hardware needs. */
#ifndef KVGTE_H
#define KVGTE_H

/* The register number is pasted into the instruction text, so it must be a literal; the two nops
   let the value land before a following instruction uses it. */
#define MTC2(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(v))
#define CTC2(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" ::"r"(v))
/* The trailing nop fills the load delay slot: without it the next instruction could read the old
   register. */
#define MFC2(reg)                                                       \
    ({                                                                  \
        unsigned _v;                                                    \
        __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(_v));       \
        _v;                                                             \
    })
#define CFC2(reg)                                                       \
    ({                                                                  \
        unsigned _v;                                                    \
        __asm__ volatile("cfc2 %0, $" #reg "\n\tnop" : "=r"(_v));       \
        _v;                                                             \
    })
/* Only the address is an operand, so the memory clobber tells the compiler that the stored word
   may have changed. */
#define SWC2(reg, addr) __asm__ volatile("swc2 $" #reg ", 0(%0)" ::"r"(addr) : "memory")
#define LWC2(reg, addr) __asm__ volatile("lwc2 $" #reg ", 0(%0)\n\tnop" ::"r"(addr) : "memory")
#define RTPS_SF() __asm__ volatile("nop\n\tnop\n\tc2 0x0180001")

#endif
