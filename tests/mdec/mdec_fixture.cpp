/*
 * Drives the decoder through its registers: commands, tables and compressed data go in as 32-bit
 * words at the data address, and pixels come back from the same address. A test calls power_on
 * first, then loads the tables, then decodes, since a decode uses the tables loaded before it.
 */
#include "tests/mdec/mdec_fixture.h"

#include "runtime/core/clock.h"
#include "runtime/core/interrupts.h"

namespace mdec_test {

// A failed ASSERT here leaves only this function, and the calling test goes on.
void power_on() {
    psx_cycles_reset_for_boot();
    interrupts_init();
    i_stat = 0;
    i_mask = 0;
    mdec_port_install(mdec_port());  // the DMA controller reaches the decoder through its port
    ASSERT_EQ(mdec_init(), 1);
}

void send(const std::vector<uint32_t>& words) {
    for (uint32_t w : words) mdec_write(kData, w);
}

namespace {
std::vector<uint32_t> bytes_to_words(const uint8_t* b, size_t n) {
    std::vector<uint32_t> w;
    // Low byte first, so 2, 16, 16, 16 becomes 0x10101002; n must be a multiple of 4.
    for (size_t i = 0; i < n; i += 4) w.push_back(uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24));
    return w;
}
}  // namespace

void set_quant(const uint8_t* luma, const uint8_t* chroma) {
    // Bit 0 announces the second table, so it has to match the words sent: 16 or 32.
    mdec_write(kData, kSetQuant | (chroma ? 1u : 0u));
    send(bytes_to_words(luma, 64));
    if (chroma) send(bytes_to_words(chroma, 64));
}

void set_scale(const std::vector<int16_t>& table) {
    mdec_write(kData, kSetScale);
    for (size_t i = 0; i < 64; i += 2) mdec_write(kData, uint32_t(uint16_t(table[i])) | uint32_t(uint16_t(table[i + 1])) << 16);
}

void set_standard_scale() { set_scale(kv::mdec_encoder::standard_scale_table()); }

std::vector<uint8_t> drain() {
    std::vector<uint8_t> out;
    // Bit 31 of the status is set once no output is left.
    while (!(status() & 0x80000000u)) {
        const uint32_t w = mdec_read(kData);
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    }
    return out;
}

std::vector<uint8_t> decode(uint32_t flags, const std::vector<uint16_t>& halfwords) {
    const std::vector<uint32_t> words = kv::mdec_encoder::to_words(halfwords);
    // The command carries the number of words that follow.
    mdec_write(kData, kDecode | flags | uint32_t(words.size()));
    send(words);
    return drain();
}

std::vector<uint8_t> section() {
    std::vector<uint8_t> s(mdec_snapshot_bytes());
    mdec_snapshot_write(s.data());
    return s;
}

MdecDebugState debug_state() {
    MdecDebugState d{};
    mdec_debug_get_state(&d);
    return d;
}

std::vector<uint8_t> flat_quant(uint8_t dc, uint8_t ac) {
    std::vector<uint8_t> q(64, ac);
    q[0] = dc;
    return q;
}

}  // namespace mdec_test
