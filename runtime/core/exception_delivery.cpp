// Exception delivery into the guest handler and the escapes out of it.
#include <cstdint>

extern "C" {

uint64_t exception_entries_total = 0;

}  // extern "C"
