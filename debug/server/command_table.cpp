// The debug command table, in its fixed order. A family whose recorder this program does not
// carry yet has no rows; its names answer "unknown command".
#include "debug/server/command_table.h"

#include <cstring>

#include "debug/commands/commands.h"

namespace kv::debug {

namespace {

const DebugCommand s_commands[] = {
    {"ping", handle_ping},
    {"frame", handle_frame},
    {"get_registers", handle_get_registers},
    {"read_ram", handle_read_ram},
    {"dump_ram", handle_read_ram},
    {"write_ram", handle_write_ram},
    {"gpu_state", handle_gpu_state},
    {"mem_words", handle_mem_words},
    {"vram_peek", handle_vram_peek},
    {nullptr, nullptr},
};

}  // namespace

DebugHandler command_find(const char* name) {
    if (!name) return nullptr;
    for (const DebugCommand* c = s_commands; c->name; ++c)
        if (std::strcmp(c->name, name) == 0) return c->handler;
    return nullptr;
}

const DebugCommand* command_rows() { return s_commands; }

}  // namespace kv::debug
