// The host's master volume, for machines without the host input layer.
#include "savestate/savestate_services.h"
#include "tests/support/fakes/fake_calls.h"

using kv_test::fake::record;

extern "C" {

int host_volume_get(void) { return (int)record("host_volume_get", 100, {}); }
void host_volume_set(int percent) { record("host_volume_set", 0, {(uint64_t)(int64_t)percent}); }
void host_volume_adjust(int delta) { record("host_volume_adjust", 0, {(uint64_t)(int64_t)delta}); }

}  // extern "C"
