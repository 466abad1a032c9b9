// The debug command table: command names and their handlers, searched in order.
#pragma once

namespace kv::debug {

// A handler takes the request's id and line and writes its reply through the reply writers.
using DebugHandler = void (*)(int id, const char* line);

struct DebugCommand {
    const char* name;
    DebugHandler handler;
};

// The handler of an exact (case-sensitive) name, or null.
DebugHandler command_find(const char* name);

// The rows in table order, ended by a row whose name is null.
const DebugCommand* command_rows();

}  // namespace kv::debug
