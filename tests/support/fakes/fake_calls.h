// Recording fakes of the subsystems around the guest machine core.
//
// Every fake service appends one Call (its name and its arguments widened to 64 bits) to
// one ordered log shared by all fakes, so a test can check both what was called and in
// which order. Results are the "nothing happened" values unless a test sets its own.
// Test binaries link these fakes; the core's ports take theirs from kv_fake_ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kv_test::fake {

struct Call {
    const char* name;
    std::vector<uint64_t> args;
    uint64_t arg(size_t i) const { return i < args.size() ? args[i] : 0; }
};

// Thrown by the fake psx_fatal_halt, which must not return.
struct FatalHalt {
    std::string message;
};

// Clears the log, every configured result and hook, and the fakes' globals.
void reset();
// Runs `fn` at every reset (after the log is cleared): for fakes with state of their own.
void on_reset(void (*fn)());

const std::vector<Call>& calls();
std::vector<Call> calls_named(const char* name);
size_t count(const char* name);
// Names of the logged calls in order, optionally only those in `only`.
std::vector<std::string> names(std::initializer_list<const char*> only = {});

// Result of every later call of `name`.
void set_return(const char* name, uint64_t value);
// Results consumed one per call before the sticky one applies.
void queue_returns(const char* name, std::initializer_list<uint64_t> values);
// Runs after the call has been logged.
void on_call(const char* name, std::function<void(const Call&)> hook);

// Stops or restarts logging (results and hooks still apply); for long runs.
void set_logging(bool on);

// Used by the fakes themselves: log the call, run its hook, answer its result.
uint64_t record(const char* name, uint64_t fallback, std::initializer_list<uint64_t> args);

inline uint64_t ptr_arg(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace kv_test::fake
