/* The two library routines the compiler may call on its own. */
#include "kvtest.h"

void* memset(void* dst, int c, unsigned int n) {
    unsigned char* d = dst;
    while (n--) *d++ = (unsigned char)c;
    return dst;
}

void* memcpy(void* dst, const void* src, unsigned int n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--) *d++ = *s++;
    return dst;
}
