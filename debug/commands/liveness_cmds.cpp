// Liveness and the frame counter.
#include <cinttypes>

#include "debug/commands/commands.h"
#include "debug/server/debug_server.h"
#include "runtime/core/debug_tap.h"

namespace kv::debug {

void handle_ping(int id, const char*) {
    // The dispatch-miss counters come with the crash-trace rings; until then none are counted.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%" PRIu64 ",\"dispatch_miss_total\":0,"
                          "\"dispatch_miss_unique\":0}",
                          id, s_frame_count);
}

void handle_frame(int id, const char*) {
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%" PRIu64 "}", id, s_frame_count);
}

}  // namespace kv::debug
