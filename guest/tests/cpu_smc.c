/* Code written to RAM at run time: a routine built in a buffer outside the program image,
   called through a pointer, then changed in place and called again; and a second routine
   copied over the first. Each call must run the bytes in RAM at the time of the call.
   Results at 0x801F0000:
   [0] first routine, a0=10: addiu v0, a0, 5         = 15
   [1] same routine after its immediate became 100   = 110
   [2] the changed routine called again, a0=1        = 101
   [3] routine copied over it: sll v0, a0, 2 with addiu v0, v0, 1 in the delay slot, a0=10 = 41
   [4] the delay-slot instruction changed to addiu v0, v0, 7, a0=10                        = 47
   [5] a translated function, a0=10: 3 * a0 + 1                                         = 31
   [6] the same function after the second routine was copied over its start, a0=10       = 41
   [7] end marker 0x5EC0DE00 */
#include "kvtest.h"

typedef unsigned int (*routine_fn)(unsigned int);

static unsigned int code_buf[8] __attribute__((aligned(16)));

static const unsigned int k_add5[] = {
    0x24820005u, /* addiu v0, a0, 5 */
    0x03E00008u, /* jr    ra        */
    0x00000000u, /* nop             */
};
static const unsigned int k_shift[] = {
    0x00041080u, /* sll   v0, a0, 2  */
    0x03E00008u, /* jr    ra         */
    0x24420001u, /* addiu v0, v0, 1  */
};

static void __attribute__((noinline)) put(const unsigned int* words, unsigned int n) {
    volatile unsigned int* dst = code_buf;
    unsigned int i;
    for (i = 0; i < n; ++i) dst[i] = words[i];
}

static volatile unsigned int s_calls;

/* Part of the program text, overwritten at run time. */
static unsigned int __attribute__((noinline, aligned(16))) victim(unsigned int a0) { return a0 * 3u + 1u; }
static routine_fn volatile s_victim = victim;

/* Not a tail call: the routine returns here, into translated code. */
static unsigned int __attribute__((noinline)) call(unsigned int a0) {
    routine_fn f = (routine_fn)(void*)code_buf;
    unsigned int r;
    __asm__ volatile("" ::: "memory");
    r = f(a0);
    ++s_calls;
    return r;
}

int main(void) {
    volatile unsigned int* out = KV_RESULTS;
    volatile unsigned int* code = code_buf;
    unsigned int i, r = 0;
    put(k_add5, 3);
    for (i = 0; i < 4; ++i) r = call(10); /* several calls: anything cached is warm */
    out[0] = r;
    code[0] = (code[0] & 0xFFFF0000u) | 100u;
    out[1] = call(10);
    out[2] = call(1);
    put(k_shift, 3);
    out[3] = call(10);
    code[2] = (code[2] & 0xFFFF0000u) | 7u;
    out[4] = call(10);
    out[5] = s_victim(10);
    {
        volatile unsigned int* text = (volatile unsigned int*)(void*)s_victim;
        for (i = 0; i < 3; ++i) text[i] = k_shift[i];
    }
    out[6] = s_victim(10);
    out[7] = 0x5EC0DE00u;
    return 0;
}
