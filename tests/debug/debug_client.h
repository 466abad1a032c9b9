// A loopback client of the debug server, and a machine whose emulation thread is the test's
// own: a request is sent from a helper thread while the test thread polls the server.
#pragma once

#include <string>

namespace debug_test {

// Connects to 127.0.0.1:port, sends `bytes` as given and reads until the server closes.
// Gives up after `timeout_ms`; `*connected` tells whether the connection was made.
std::string send_raw(int port, const std::string& bytes, int timeout_ms = 5000, bool* connected = nullptr);

// Powers on a machine with a blank ROM and the server's poll in its debug tap, and starts the
// server on a port the system picks (once per test program).
int server_port();

// Sends one request line (a line feed is added) while this thread polls the server as the
// emulation thread would; returns everything the server sent.
std::string request(const std::string& line);

}  // namespace debug_test
