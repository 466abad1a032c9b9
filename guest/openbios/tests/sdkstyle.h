/* Result words of the SDK-style test program, at KV_RESULTS. */
#ifndef OPENBIOS_SDKSTYLE_H
#define OPENBIOS_SDKSTYLE_H

#define SDK_DONE_MAGIC 0x5D4D0DE0u

enum {
    SDK_DONE = 0,
    SDK_OLD_CLEAR_PAD,   /* ChangeClearPAD's previous flag (1: the kernel's default) */
    SDK_OLD_CLEAR_RCNT,  /* ChangeClearRCnt(3)'s previous flag */
    SDK_VSYNCS,          /* vertical blanks the program's own handler saw */
    SDK_DMA_DONE,        /* GPU DMA completions seen in the DMA interrupt */
    SDK_CD_GETSTAT,      /* interrupt types (bit n: INTn) each CD command brought */
    SDK_CD_SETLOC,
    SDK_CD_READN,
    SDK_CD_PAUSE,
    SDK_CD_SECTOR,       /* 1: sector 16 read in the interrupt is the volume descriptor */
    SDK_CD_ACKS,
    SDK_CD_FILES,        /* bit 0: "cdrom:" refused after _96_remove; bit 1: open again after _96_init */
    SDK_UNRESOLVED,      /* calls of the program's A0 40h handler */
    SDK_COUNT
};

#endif
