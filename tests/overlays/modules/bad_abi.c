/* A module built for another runtime ABI: every export is present, the ABI number is not 22. */
#include <stdint.h>
#define EXPORT __attribute__((visibility("default")))
EXPORT int overlay_abi(void) { return 21; }
EXPORT void overlay_init(void* const* table) { (void)table; }
EXPORT void overlay_flush_cycles(void) {}
EXPORT void func_80100000(void* cpu) { (void)cpu; }
