// A TCP client of a server on 127.0.0.1, for tests of the program's loopback services.
#pragma once

#include <string>

// Connects to 127.0.0.1:port, sends `bytes` and reads until the server closes or `timeout_ms`
// passed; `*connected` tells whether the connection was made.
std::string loopback_exchange(int port, const std::string& bytes, int timeout_ms, bool* connected = nullptr);
