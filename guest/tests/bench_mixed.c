/* The mixed workload on bare metal: its checksum goes to the first result word. */
#include "bench_mixed_work.h"
#include "kvtest.h"

int main(void) {
    KV_RESULTS[0] = kv_mixed_work(KV_MIXED_ROUNDS);
    return 0;
}
