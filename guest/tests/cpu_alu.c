/* Register and immediate ALU instructions and shifts over a table of operand pairs.
   Layout: for every pair (a, b), one word per operation in the order of the OPS list. */
#include "kvtest.h"

static volatile unsigned int k_in[] = {
    0u, 1u, 2u, 31u, 32u, 33u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u,
    0x8000FFFFu, 0x0000FFFFu, 0xFFFF8000u, 0x7FFF0001u,
};
#define N_IN (sizeof k_in / sizeof k_in[0])

#define R3(op, a, b) ({ unsigned int r_; __asm__ volatile(op " %0,%1,%2" : "=r"(r_) : "r"(a), "r"(b)); r_; })
#define RI(op, a, imm) ({ unsigned int r_; __asm__ volatile(op " %0,%1," #imm : "=r"(r_) : "r"(a)); r_; })
#define SH(op, a, sa) ({ unsigned int r_; __asm__ volatile(op " %0,%1," #sa : "=r"(r_) : "r"(a)); r_; })

int main(void) {
    volatile unsigned int* out = KV_RESULTS;
    unsigned int i, j, n = 0;
    for (i = 0; i < N_IN; ++i) {
        for (j = 0; j < N_IN; ++j) {
            unsigned int a = k_in[i], b = k_in[j];
            out[n++] = R3("addu", a, b);
            out[n++] = R3("subu", a, b);
            out[n++] = R3("and", a, b);
            out[n++] = R3("or", a, b);
            out[n++] = R3("xor", a, b);
            out[n++] = R3("nor", a, b);
            out[n++] = R3("slt", a, b);
            out[n++] = R3("sltu", a, b);
            out[n++] = R3("sllv", a, b);
            out[n++] = R3("srlv", a, b);
            out[n++] = R3("srav", a, b);
        }
        {
            unsigned int a = k_in[i];
            out[n++] = RI("addiu", a, -32768);
            out[n++] = RI("addiu", a, 32767);
            out[n++] = RI("slti", a, -1);
            out[n++] = RI("slti", a, 100);
            out[n++] = RI("sltiu", a, -1);
            out[n++] = RI("sltiu", a, 100);
            out[n++] = RI("andi", a, 0x8001);
            out[n++] = RI("ori", a, 0x8001);
            out[n++] = RI("xori", a, 0xFFFF);
            out[n++] = SH("sll", a, 0);
            out[n++] = SH("sll", a, 31);
            out[n++] = SH("srl", a, 1);
            out[n++] = SH("srl", a, 31);
            out[n++] = SH("sra", a, 4);
            out[n++] = SH("sra", a, 31);
        }
    }
    {
        unsigned int r;
        __asm__ volatile("lui %0, 0x8765" : "=r"(r));
        out[n++] = r;
        /* add and sub without overflow, and writes to r0 that must not stick */
        out[n++] = R3("add", k_in[6], k_in[8]);
        out[n++] = R3("sub", k_in[7], k_in[8]);
        out[n++] = RI("addi", k_in[1], -2);
        __asm__ volatile("addiu $0, $0, 5\n\tmove %0, $0" : "=r"(r));
        out[n++] = r;
    }
    out[n] = 0xC0DEDA7Au;  /* end marker */
    return 0;
}
