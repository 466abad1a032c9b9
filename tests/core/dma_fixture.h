// Shared set-up of the DMA controller tests: a fresh controller, zeroed guest RAM and
// recording fakes of the neighbours.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/core/clock.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "tests/core/core_reset.h"
#include "tests/support/fakes/fake_calls.h"

namespace dma_test {

// The enable register holds four bits per channel, and each digit 8 in kAllEnabled sets the top
// one, the enable bit. Channel 2's is therefore 0x800.
constexpr uint32_t kDpcr = 0x1F8010F0;
constexpr uint32_t kDicr = 0x1F8010F4;
constexpr uint32_t kAllEnabled = 0x08888888;

// CHCR values.
constexpr uint32_t kBusy = 1u << 24;
constexpr uint32_t kFromRam = 1u << 0;
constexpr uint32_t kBack = 1u << 1;
constexpr uint32_t kRequest = 1u << 9;
constexpr uint32_t kLinked = 2u << 9;

// The three registers of channel n start at a 16-byte stride: madr(2) is 0x1F8010A0, bcr(2)
// 0x1F8010A4 and chcr(2) 0x1F8010A8.
inline uint32_t madr(int n) { return 0x1F801080 + 16 * uint32_t(n); }
inline uint32_t bcr(int n) { return madr(n) + 4; }
inline uint32_t chcr(int n) { return madr(n) + 8; }

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override {
        core_test::reset_core_modules();
        ram = memory_get_ram_ptr();
        // Done after the reset, since a channel whose enable bit is clear holds its transfer
        // instead of running it.
        dma_write(kDpcr, kAllEnabled);
    }
    void TearDown() override { core_test::reset_core_modules(); }

    void put(uint32_t off, uint32_t v) { std::memcpy(ram + off, &v, 4); }
    uint32_t get(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, ram + off, 4);
        return v;
    }

    // CHCR goes last: its busy bit starts the channel, which must find the address and count
    // already in place.
    void start(int n, uint32_t m, uint32_t b, uint32_t c) {
        dma_write(madr(n), m);
        dma_write(bcr(n), b);
        dma_write(chcr(n), c);
    }
    bool busy(int n) { return dma_read(chcr(n)) & kBusy; }

    // Interrupt line 3 raises, as the interrupt controller noted them.
    size_t dma_irqs() {
        size_t k = 0;
        for (const auto& c : kv_test::fake::calls_named("device_trace_note"))
            if (c.arg(0) == 3) ++k;
        return k;
    }

    std::vector<uint8_t> section() {
        std::vector<uint8_t> b(DMA_SNAPSHOT_BYTES);
        dma_snapshot_write(b.data());
        return b;
    }

    // Set anew in SetUp after the reset; put() and get() index it with plain RAM offsets and check
    // no bounds.
    uint8_t* ram = nullptr;
};

}  // namespace dma_test
