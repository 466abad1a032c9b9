/* Calls: recursion (every return goes back through the dispatcher to a resume point of the
   same function), calls through a table of function pointers in read-only data, and a call
   through a pointer passed as an argument. Results at 0x801F0000:
   [0] fib(18) = 2584   [1] sum over the table of ops applied to (7, 3) = 10+4+21+2 = 37
   [2] apply(twice, 5) = 20   [3] depth reached by a recursion 500 deep = 500 */
#include "kvtest.h"

static unsigned int __attribute__((noinline)) fib(unsigned int n) {
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

static unsigned int __attribute__((noinline)) op_add(unsigned int a, unsigned int b) { return a + b; }
static unsigned int __attribute__((noinline)) op_sub(unsigned int a, unsigned int b) { return a - b; }
static unsigned int __attribute__((noinline)) op_mul(unsigned int a, unsigned int b) { return a * b; }
static unsigned int __attribute__((noinline)) op_div(unsigned int a, unsigned int b) { return a / b; }

typedef unsigned int (*op_fn)(unsigned int, unsigned int);
static const op_fn k_ops[] = {op_add, op_sub, op_mul, op_div};

static unsigned int __attribute__((noinline)) twice(unsigned int x) { return x * 2; }
static unsigned int __attribute__((noinline)) apply(unsigned int (*f)(unsigned int), unsigned int x) {
    return f(f(x));
}

static volatile unsigned int s_sink;

static unsigned int __attribute__((noinline)) deep(unsigned int n) {
    if (n == 0) return 0;
    s_sink = n;
    return 1 + deep(n - 1);
}

int main(void) {
    volatile unsigned int* out = KV_RESULTS;
    unsigned int i, sum = 0;
    out[0] = fib(18);
    for (i = 0; i < sizeof k_ops / sizeof k_ops[0]; ++i) sum += k_ops[i](7, 3);
    out[1] = sum;
    out[2] = apply(twice, 5);
    out[3] = deep(500);
    return 0;
}
