// The debug server: a loopback TCP service that takes one JSON request line per connection,
// runs the named command on the emulation thread at one of its safe points and sends back
// the reply the command wrote. It is off until debug_server_init; while off, polls return at
// once and the reply writers drop their text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct DebugTap;

// Default TCP port.
inline constexpr int kDebugServerPort = 4370;

extern "C" {

// Starts the server on 127.0.0.1: a positive port replaces the default. Call once, on the
// emulation thread, after power-on. Returns 0 when listening, -1 otherwise.
int debug_server_init(int port);
// Stops accepting, closes the socket and joins the I/O thread.
void debug_server_shutdown(void);
// Any pointer may be null. listening is 1 while the socket is open.
void debug_server_get_status(int* listening, int* port, int* error);
int debug_server_is_connected(void);
uint64_t debug_server_get_tcp_stall_ms(void);
uint64_t debug_server_get_tcp_drops(void);

// Reply writers, valid only inside a command: each call adds one line to the reply.
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void debug_server_send_line(const char* text);
void send_ok(int id);
// "[\"0x%08X\",...]" into buf at *pos, a word only while *pos < size - 16.
void append_word_array(char* buf, size_t size, size_t* pos, const uint32_t* words, unsigned count);

}  // extern "C"

namespace kv::debug {

// Starts the server on an exact port; 0 lets the system pick one (tests), which
// debug_server_get_status then reports.
int server_start(int port);

// Runs at most one pending command on the calling (emulation) thread. The core reaches it
// through its debug tap's poll slot.
void server_poll();

// Sets the tap's poll slot to this server (the other slots are left as they are). The
// server never holds the machine, so the tap's wait slot stays empty.
void server_fill_tap(DebugTap* tap);

// Appends printf-formatted text of any length; false on a formatting error.
bool vformat_append(std::string& out, const char* format, va_list ap);

// True while a command runs.
bool server_in_command();

}  // namespace kv::debug
