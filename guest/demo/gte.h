/* The geometry coprocessor from C: register moves and the commands the demo uses, in the
   encodings with the shift flag set and the lower limit on where it matters. */
#ifndef KV_DEMO_GTE_H
#define KV_DEMO_GTE_H

/* Register names expand to their numbers before they are pasted into the instruction. */
#define GTE_MTC2(reg, v) GTE_MTC2_(reg, v)
#define GTE_MTC2_(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop" ::"r"(v))
#define GTE_CTC2(reg, v) GTE_CTC2_(reg, v)
#define GTE_CTC2_(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop" ::"r"(v))
#define GTE_MFC2(reg) GTE_MFC2_(reg)
#define GTE_MFC2_(reg)                                             \
    ({                                                             \
        unsigned _v;                                               \
        __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(_v));  \
        _v;                                                        \
    })
#define GTE_CMD(word) __asm__ volatile("nop\n\tnop\n\tc2 " #word ::: "memory")

#define GTE_RTPS() GTE_CMD(0x0180001)
#define GTE_RTPT() GTE_CMD(0x0280030)
#define GTE_NCLIP() GTE_CMD(0x1400006)
#define GTE_AVSZ4() GTE_CMD(0x168002E)
#define GTE_NCCS() GTE_CMD(0x108041B)
#define GTE_NCCT() GTE_CMD(0x118043F)

/* Data registers. */
#define GTE_VXY0 0
#define GTE_VZ0 1
#define GTE_VXY1 2
#define GTE_VZ1 3
#define GTE_VXY2 4
#define GTE_VZ2 5
#define GTE_RGBC 6
#define GTE_OTZ 7
#define GTE_SXY0 12
#define GTE_SXY1 13
#define GTE_SXY2 14
#define GTE_SZ0 16
#define GTE_SZ1 17
#define GTE_SZ2 18
#define GTE_SZ3 19
#define GTE_RGB0 20
#define GTE_RGB1 21
#define GTE_RGB2 22
#define GTE_MAC0 24

#endif
