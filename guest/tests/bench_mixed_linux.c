/* The mixed workload as a Linux program (no C library). An optional first argument gives the
   rounds (0 measures start-up alone). With a second argument, the expected checksum in hex,
   the program writes nothing and exits 0 when its checksum matches, 3 when not; else it writes
   the checksum to standard output in hex; with "-" it only exits 0. */
#include "bench_mixed_work.h"

__asm__(".set noreorder\n"
        ".globl _start\n"
        "_start:\n"
        "  lw    $a0, 0($sp)\n"
        "  addiu $a1, $sp, 4\n"
        "  addiu $sp, $sp, -32\n"
        "  jal   linux_main\n"
        "  nop\n"
        "1: b 1b\n"
        "  nop\n"
        ".set reorder\n");

static long sys3(long n, long a, long b, long c) {
    register long v0 __asm__("v0") = n;
    register long a0 __asm__("a0") = a;
    register long a1 __asm__("a1") = b;
    register long a2 __asm__("a2") = c;
    __asm__ volatile("syscall" : "+r"(v0) : "r"(a0), "r"(a1), "r"(a2) : "a3", "memory");
    return v0;
}

void* memset(void* dst, int c, unsigned int n) {
    unsigned char* d = dst;
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

void linux_main(int argc, char** argv) {
    unsigned int rounds = KV_MIXED_ROUNDS;
    if (argc > 1) {
        const char* p = argv[1];
        rounds = 0;
        while (*p >= '0' && *p <= '9') rounds = rounds * 10u + (unsigned int)(*p++ - '0');
    }
    unsigned int h = kv_mixed_work(rounds);
    if (argc > 2 && argv[2][0] == '-') sys3(4246, 0, 0, 0);
    if (argc > 2) {
        const char* p = argv[2];
        unsigned int want = 0;
        for (; *p; ++p) want = want * 16u + (unsigned int)(*p <= '9' ? *p - '0' : (*p | 32) - 'a' + 10);
        sys3(4246, want == h ? 0 : 3, 0, 0);
    }
    char out[9];
    int i;
    for (i = 7; i >= 0; --i) {
        out[i] = "0123456789abcdef"[h & 15u];
        h >>= 4;
    }
    out[8] = '\n';
    sys3(4004, 1, (long)out, 9);  /* write */
    sys3(4246, 0, 0, 0);          /* exit_group */
    for (;;) {
    }
}
