/* Loops, word/half/byte loads and stores, multiplies and calls (leaf, nested and recursive). */
#include "bench_mixed_work.h"

#define N 1024u

static unsigned int words[N];
static unsigned short halves[N];
static unsigned char bytes[N];

static unsigned int __attribute__((noinline)) mix(unsigned int h, unsigned int v) {
    h ^= v;
    h *= 0x01000193u;
    return h ^ (h >> 13);
}

static void __attribute__((noinline)) fill(unsigned int seed) {
    unsigned int i;
    for (i = 0; i < N; ++i) {
        seed = seed * 1103515245u + 12345u;
        words[i] = seed;
        halves[i] = (unsigned short)(seed >> 16);
        bytes[i] = (unsigned char)(seed >> 24);
    }
}

static unsigned int __attribute__((noinline)) dot(unsigned int start, unsigned int n) {
    unsigned int s = 0, i;
    for (i = 0; i < n; ++i) {
        unsigned int k = (start + i) & (N - 1u);
        s += words[k] * halves[k];
    }
    return s;
}

static unsigned int __attribute__((noinline)) histogram(void) {
    unsigned int counts[16];
    unsigned int i, h = 0;
    for (i = 0; i < 16; ++i) counts[i] = 0;
    for (i = 0; i < N; ++i) counts[bytes[i] & 15u]++;
    for (i = 0; i < 16; ++i) h = mix(h, counts[i]);
    return h;
}

static int __attribute__((noinline)) fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static void __attribute__((noinline)) scatter(unsigned int h, unsigned int r) {
    unsigned int i;
    for (i = 0; i < 256u; ++i) {
        unsigned int k = (i * 7u + r) & (N - 1u);
        words[k] += h >> (i & 7u);
        bytes[k] ^= (unsigned char)(h >> (i & 15u));
        halves[(k + 1u) & (N - 1u)] = (unsigned short)(words[k] + i);
    }
}

unsigned int kv_mixed_work(unsigned int rounds) {
    unsigned int r, h = 0x811C9DC5u;
    fill(1u);
    for (r = 0; r < rounds; ++r) {
        h = mix(h, dot(r * 13u, 256u));
        h = mix(h, histogram());
        h = mix(h, (unsigned int)fib(10));
        scatter(h, r);
    }
    return h;
}
