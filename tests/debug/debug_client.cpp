/*
 * Starts a debug server on a powered-on machine and carries test requests to it over loopback. The
 * send blocks until the reply is complete, so it runs on a helper thread while the calling thread
 * polls the server.
 */
#include "tests/debug/debug_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "debug/server/debug_server.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/machine.h"
#include "runtime/devices/machine_devices.h"
#include "tests/support/loopback_client.h"

namespace debug_test {

std::string send_raw(int port, const std::string& bytes, int timeout_ms, bool* connected) {
    return loopback_exchange(port, bytes, timeout_ms, connected);
}

int server_port() {
    // The static initializer runs once, and the tap is static so that it outlives it. Port 0 lets
    // the system choose, hence the status query for the real number.
    static int port = [] {
        static DebugTap tap{};
        kv::debug::server_fill_tap(&tap);
        MachinePowerOn power;
        power.devices = machine_devices();
        power.debug = &tap;
        std::string err;
        EXPECT_TRUE(machine_power_on(power, &err)) << err;
        EXPECT_EQ(kv::debug::server_start(0), 0);
        int listening = 0, p = 0;
        debug_server_get_status(&listening, &p, nullptr);
        EXPECT_EQ(listening, 1);
        return p;
    }();
    return port;
}

std::string request(const std::string& line) {
    const int port = server_port();
    // The lambda borrows `line` and `port`; get() waits for it before they go away.
    auto reply = std::async(std::launch::async, [&] { return send_raw(port, line + "\n"); });
    // The server's own poll, not the core's tap: other tests of this program may power the
    // machine on again with a tap of their own.
    while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) kv::debug::server_poll();
    return reply.get();
}

}  // namespace debug_test
