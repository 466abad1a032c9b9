/* Guest test programs leave their results as words at KV_RESULTS (physical 0x1F0000),
   clear of the program image and of the stack. */
#ifndef KVTEST_H
#define KVTEST_H

#define KV_RESULTS_ADDR 0x801F0000u
#define KV_RESULTS ((volatile unsigned int*)KV_RESULTS_ADDR)

void* memset(void* dst, int c, unsigned int n);
void* memcpy(void* dst, const void* src, unsigned int n);

#endif
