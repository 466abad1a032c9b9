// Small synchronous helpers of the launcher: UDP port checks and endpoint texts for the
// netplay dialogs, blank memory-card files and digests. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// 1 when an IPv4 UDP socket can be bound to the port on all local addresses, else 0 (also
// for a port outside 1..65535).
int launcher_udp_port_available(unsigned port);
// First free port of start, start + 1, ... (count tries, 32 when count <= 0; start 7777 when
// outside 1..65535; never beyond 65535), or -1.
int launcher_udp_find_free_port(int start, int count);
// Writes "0.0.0.0:" and the first free port of 7778..7809; 0 on success, -1 when no port is
// free, the buffer is null or below 16 bytes, or the text does not fit.
int launcher_udp_prepare_guest_bind(char* buf, size_t size);
// The port after the last colon when it is 1..65535, else 7777.
int launcher_endpoint_port(const char* endpoint);
// Rewrites the buffer as host:port, keeping the host before the last colon (at most 63
// characters; "0.0.0.0" when empty). 0 on success; -1 leaves the buffer as it was.
int launcher_endpoint_set_port(char* endpoint, size_t size, int port);

// Writes a blank 131,072-byte card file, replacing any file; 0 on success, -1 on failure.
int recompui_memcard_format_file(const char* path);

uint32_t recompui_crc32_compute(const void* bytes, size_t length);
void recompui_sha1_compute(const void* bytes, size_t length, uint8_t out[20]);
void recompui_sha256_compute(const void* bytes, size_t length, uint8_t out[32]);
// 40 lower-case hexadecimal digits and a terminating zero.
void recompui_sha1_hex(const uint8_t digest[20], char out[41]);

}
