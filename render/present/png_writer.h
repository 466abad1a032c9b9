// The PNG writer of screenshots and frame dumps: 8-bit RGB rows, stored (uncompressed) deflate
// blocks, so that the same pixels always give the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// Writes w x h packed RGB rows to f: 1 written, 0 out of memory (write errors show on f).
int png_write_rgb(FILE* f, const uint8_t* rgb, uint32_t w, uint32_t h);
void png_chunk(FILE* f, const char type[4], const uint8_t* data, uint64_t len);

}  // extern "C"
