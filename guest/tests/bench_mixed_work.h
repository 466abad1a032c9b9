/* The mixed integer workload shared by the bare-metal program and the Linux program that
   qemu-mipsel runs: the same source, the same compiler flags, so both run the same code. */
#ifndef BENCH_MIXED_WORK_H
#define BENCH_MIXED_WORK_H

/* Rounds of the full run; the checksum of that many rounds follows. */
#define KV_MIXED_ROUNDS 8000u

unsigned int kv_mixed_work(unsigned int rounds);

#endif
