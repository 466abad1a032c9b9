/* A busy guest program for the throughput benchmarks: table lookups, arithmetic, branches,
   calls and stores in a loop. Leaves its checksum in the first result word. It leaves the
   critical section first, so that under a BIOS the interrupts the BIOS enabled arrive. */
#include "kvtest.h"

static unsigned int table[256];

static unsigned int __attribute__((noinline)) mix(unsigned int h, unsigned int v) {
    h ^= v;
    h = (h << 5) | (h >> 27);
    return h * 33u + 7u;
}

int main(void) {
    unsigned int i, round, h = 0x811C9DC5u;
    __asm__ volatile("li $a0, 2\n\tsyscall" ::: "a0", "v0", "memory");
    for (i = 0; i < 256; ++i) table[i] = i * 0x9E3779B1u;
    for (round = 0; round < 200; ++round) {
        for (i = 0; i < 256; ++i) {
            unsigned int v = table[(i + round) & 255];
            if (v & 1) h = mix(h, v);
            else h += v >> 3;
            table[i] = v + h;
        }
    }
    KV_RESULTS[0] = h;
    return 0;
}
