// I/O register decode: which device each address and width reaches, the byte lanes of
// narrow accesses, the registers kept by the decoder, the interrupt-status acknowledge and
// the GP0 source tag.
#include "tests/core/bus_fixture.h"

#include "runtime/core/debug_tap.h"
#include "runtime/core/timers.h"
#include "runtime/core/title.h"

using namespace bus_test;

namespace {

// The values are the access sizes in bytes, the same numbers the MMIO trace calls receive as their
// third argument.
enum Width { W8 = 1, W16 = 2, W32 = 4 };

// Narrow results are widened without sign, so expected values in the tables can be plain 32-bit
// numbers.
uint32_t io_read(Width w, uint32_t p) {
    return w == W32 ? psx_read_word(p) : w == W16 ? psx_read_half(p) : psx_read_byte(p);
}
// The value is cut to the access width before it reaches the bus.
void io_write(Width w, uint32_t p, uint32_t v) {
    if (w == W32) psx_write_word(p, v);
    else if (w == W16) psx_write_half(p, uint16_t(v));
    else psx_write_byte(p, uint8_t(v));
}

// Device calls of the log, without the device service's own queries.
std::vector<std::string> device_calls() {
    // Names come back in call order. Comparing them with a one-element list therefore also proves
    // that no second device was reached and that the device was asked once.
    return kv_test::fake::names({"sio_read", "sio_write", "sio_tick", "cdrom_read", "cdrom_write", "gpu_read_gpustat",
                           "gpu_read_gpuread", "gpu_write_gp0", "gpu_write_gp1", "gpu_set_gp0_source", "mdec_read",
                           "mdec_write", "spu_read", "spu_write"});
}

class BusIoTest : public BusTest {
protected:
    void SetUp() override {
        BusTest::SetUp();
        interrupts_init();
        dma_init();
        // Comes last, so calls made by the set-up itself do not appear in a test's log.
        kv_test::fake::reset();
    }
    void TearDown() override {
        // A test may point this at a CPU state on its own stack, which is gone by now.
        debug_cpu_ptr = nullptr;
        BusTest::TearDown();
    }
};

struct RouteRead {
    Width width;
    uint32_t addr;
    const char* device;     // nullptr: no device is asked
    // Can differ from addr: for some narrow reads the device is asked for the aligned register and
    // the decoder picks the lane out of the answer.
    uint64_t device_arg;    // address the device is asked for
    uint32_t device_value;  // what the device answers
    uint32_t expected;
};

// The MDEC rows show the lane selection. A halfword at 0x1F801826 asks for 0x1F801824 and takes
// the upper half of 0x80040000, which is 0x8004; a byte at 0x1F801821 asks for 0x1F801820 and
// takes 0xAB out of 0xAB00. Widths a device does not serve, such as a byte from the SPU or a
// halfword from the CD-ROM, read as 0 without a device call.
TEST_F(BusIoTest, ReadsReachTheirDeviceAtTheRightWidths) {
    const RouteRead cases[] = {
        {W32, 0x1F801814u, "gpu_read_gpustat", 0, 0x14802000u, 0x14802000u},
        {W32, 0x1F801810u, "gpu_read_gpuread", 0, 0x12345678u, 0x12345678u},
        {W16, 0x1F801814u, nullptr, 0, 0, 0},
        {W8, 0x1F801810u, nullptr, 0, 0, 0},
        {W32, 0x1F801800u, "cdrom_read", 0x1F801800u, 0x18, 0x18},
        {W8, 0x1F801803u, "cdrom_read", 0x1F801803u, 0xE0, 0xE0},
        {W16, 0x1F801802u, nullptr, 0, 0, 0},
        {W32, 0x1F801044u, "sio_read", 0x1F801044u, 0x00000285u, 0x00000285u},
        {W16, 0x1F80104Au, "sio_read", 0x1F80104Au, 0x1234ABCDu, 0xABCDu},
        {W8, 0x1F80104Au, "sio_read", 0x1F801048u, 0x000000CDu, 0xCDu},
        {W8, 0x1F801054u, nullptr, 0, 0, 0},
        {W32, 0x1F801824u, "mdec_read", 0x1F801824u, 0x80040000u, 0x80040000u},
        {W16, 0x1F801826u, "mdec_read", 0x1F801824u, 0x80040000u, 0x8004u},
        {W8, 0x1F801821u, "mdec_read", 0x1F801820u, 0x0000AB00u, 0xABu},
        {W32, 0x1F801C00u, "spu_read", 0x1F801C00u, 0x0000BEEFu, 0x0000BEEFu},
        {W16, 0x1F801DAAu, "spu_read", 0x1F801DAAu, 0x0000C000u, 0xC000u},
        {W8, 0x1F801DAAu, nullptr, 0, 0, 0},
        {W32, 0x1F802041u & ~3u, nullptr, 0, 0, 0},
        {W8, 0x1F802041u, nullptr, 0, 0, 0},
    };
    for (const RouteRead& c : cases) {
        // Empties the log for each row; calls from the rows before would otherwise count as extra
        // devices.
        kv_test::fake::reset();
        if (c.device) kv_test::fake::set_return(c.device, c.device_value);
        EXPECT_EQ(io_read(c.width, c.addr), c.expected) << std::hex << c.addr << " w" << c.width;
        if (c.device) {
            EXPECT_EQ(device_calls(), std::vector<std::string>{c.device}) << std::hex << c.addr;
            EXPECT_EQ(kv_test::fake::calls_named(c.device).at(0).arg(0), c.device_arg) << std::hex << c.addr;
        } else {
            EXPECT_TRUE(device_calls().empty()) << std::hex << c.addr << " w" << c.width;
        }
    }
}

struct RouteWrite {
    Width width;
    uint32_t addr;
    uint32_t value;
    const char* device;  // nullptr: dropped
    // The complete argument list, so both the register address and the value passed on are
    // checked.
    std::vector<uint64_t> args;
};

// Widths without a route are dropped and not widened: the GPU ports take words, the CD-ROM words
// and bytes, the SPU words and halfwords. The serial port takes all three, with a byte at an odd
// address passed on at the even one, for example 0x1F801059 as 0x1F801058.
TEST_F(BusIoTest, WritesReachTheirDeviceAtTheRightWidths) {
    const RouteWrite cases[] = {
        {W32, 0x1F801814u, 0x08000001u, "gpu_write_gp1", {0x08000001u}},
        {W16, 0x1F801814u, 0x1234, nullptr, {}},
        {W16, 0x1F801810u, 0x1234, nullptr, {}},
        {W8, 0x1F801810u, 0x12, nullptr, {}},
        {W32, 0x1F801801u & ~3u, 0x00000019u, "cdrom_write", {0x1F801800u, 0x19u}},
        {W8, 0x1F801802u, 0x1F, "cdrom_write", {0x1F801802u, 0x1Fu}},
        {W16, 0x1F801802u, 0x1F, nullptr, {}},
        {W32, 0x1F80104Cu, 0x11223344u, "sio_write", {0x1F80104Cu, 0x11223344u}},
        {W16, 0x1F80104Au, 0x1003, "sio_write", {0x1F80104Au, 0x1003u}},
        {W8, 0x1F801041u, 0x01, "sio_write", {0x1F801040u, 0x01u}},
        {W8, 0x1F801059u, 0x02, "sio_write", {0x1F801058u, 0x02u}},
        {W32, 0x1F801820u, 0x30000000u, "mdec_write", {0x1F801820u, 0x30000000u}},
        {W32, 0x1F801C08u, 0x0000FFFFu, "spu_write", {0x1F801C08u, 0x0000FFFFu}},
        {W16, 0x1F801DAAu, 0xC001, "spu_write", {0x1F801DAAu, 0xC001u}},
        {W8, 0x1F801DAAu, 0x01, nullptr, {}},
        {W32, 0x1F802040u, 1u, nullptr, {}},
        {W16, 0x1F803000u, 1u, nullptr, {}},
    };
    for (const RouteWrite& c : cases) {
        kv_test::fake::reset();
        io_write(c.width, c.addr, c.value);
        if (c.device) {
            EXPECT_EQ(device_calls(), std::vector<std::string>{c.device}) << std::hex << c.addr;
            EXPECT_EQ(kv_test::fake::calls_named(c.device).at(0).args, c.args) << std::hex << c.addr;
        } else {
            EXPECT_TRUE(device_calls().empty()) << std::hex << c.addr << " w" << c.width;
        }
    }
}

// A narrow write reads the register, replaces its lane and writes the whole word back. From
// 0x11223344, the halfword 0xAABB at offset 2 gives 0xAABB3344, and the byte 0xCC at offset 1
// gives 0x1122CC44. The second result starts again from the fake's fixed answer, not from the
// first write.
TEST_F(BusIoTest, NarrowMdecWritesMergeIntoTheRegister) {
    kv_test::fake::set_return("mdec_read", 0x11223344u);
    psx_write_half(0x1F801826u, 0xAABB);
    psx_write_byte(0x1F801821u, 0xCC);
    const auto w = kv_test::fake::calls_named("mdec_write");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].args, (std::vector<uint64_t>{0x1F801824u, 0xAABB3344u}));
    EXPECT_EQ(w[1].args, (std::vector<uint64_t>{0x1F801820u, 0x1122CC44u}));
}

TEST_F(BusIoTest, EveryAccessIsTracedAndCountedAfterTheDeviceSync) {
    const uint64_t n = g_mmio_access_count;
    kv_test::fake::set_return("spu_read", 0x55AAu);
    psx_write_word(0x1F801C02u & ~3u, 0x01020304u);
    psx_read_half(0x1F801C02u);
    // No device of the log lies at this address, but the access must still be counted and traced.
    psx_write_byte(0x1F801000u, 0x77u);
    EXPECT_EQ(g_mmio_access_count, n + 3);
    const auto log = kv_test::fake::names({"debug_server_trace_mmio_write", "debug_server_trace_mmio_read", "spu_write",
                                     "spu_read"});
    // The two directions differ in order. A write is traced before the device gets it, while a
    // read can be traced only after the device has answered, because the trace includes the value.
    EXPECT_EQ(log, (std::vector<std::string>{"debug_server_trace_mmio_write", "spu_write", "spu_read",
                                             "debug_server_trace_mmio_read", "debug_server_trace_mmio_write"}));
    // Trace arguments are address, value and width in bytes.
    EXPECT_EQ(kv_test::fake::calls_named("debug_server_trace_mmio_read").at(0).args,
              (std::vector<uint64_t>{0x1F801C02u, 0x55AAu, 2}));
    EXPECT_EQ(kv_test::fake::calls_named("debug_server_trace_mmio_write").at(1).args,
              (std::vector<uint64_t>{0x1F801000u, 0x77u, 1}));
}

// The serial port may raise an interrupt while it catches up, so a status read ticks it once
// beforehand, even for the upper halfword, which reads 0. Mask reads do not tick. Lanes of 0x485:
// byte 0 is 0x85 and byte 1 is 0x04.
TEST_F(BusIoTest, InterruptStatusReadsLetTheSerialPortCatchUpFirst) {
    i_stat = 0x485;
    i_mask = 0x00D;
    struct Case {
        Width w;
        uint32_t addr;
        uint32_t expected;
        bool ticks;
    };
    const Case cases[] = {
        {W32, 0x1F801070u, 0x485, true}, {W16, 0x1F801072u, 0, true},    {W8, 0x1F801071u, 0x04, true},
        {W8, 0x1F801070u, 0x85, true},   {W32, 0x1F801074u, 0x00D, false}, {W16, 0x1F801074u, 0x00D, false},
        {W8, 0x1F801075u, 0, false},
    };
    for (const Case& c : cases) {
        kv_test::fake::reset();
        EXPECT_EQ(io_read(c.w, c.addr), c.expected) << std::hex << c.addr;
        const auto ticks = kv_test::fake::calls_named("sio_tick");
        EXPECT_EQ(ticks.size(), c.ticks ? 1u : 0u) << std::hex << c.addr;
        if (c.ticks) {
            EXPECT_EQ(ticks[0].arg(0), 0u);
        }
    }
}

TEST_F(BusIoTest, InterruptStatusWritesAcknowledgeOnlyTheirLanes) {
    struct Case {
        Width w;
        uint32_t addr;
        uint32_t value;
        uint32_t expected;
        uint64_t acks;
    };
    const Case cases[] = {
        {W32, 0x1F801070u, 0xFFFFFFFEu, 0x7FE, 1},
        {W32, 0x1F801070u, 0xFFFFFFFFu, 0x7FF, 0},
        {W32, 0x1F801070u, 0u, 0, 1},
        {W16, 0x1F801072u, 0u, 0x7FF, 0},
        {W16, 0x1F801070u, 0xFFF0u, 0x7F0, 1},
        {W8, 0x1F801071u, 0u, 0x0FF, 0},
        {W8, 0x1F801070u, 0xFEu, 0x7FE, 1},
    };
    for (const Case& c : cases) {
        // All eleven lines are raised again for each row, since the row before cleared some of
        // them.
        i_stat = 0x7FF;
        const uint64_t acks = g_vblank_ack_count;
        io_write(c.w, c.addr, c.value);
        EXPECT_EQ(i_stat, c.expected) << std::hex << c.addr << " " << c.value;
        EXPECT_EQ(g_vblank_ack_count - acks, c.acks) << std::hex << c.addr << " " << c.value;
    }
    i_stat = 0x7FE;  // line 0 already clear: nothing to count
    const uint64_t acks = g_vblank_ack_count;
    psx_write_word(0x1F801070u, 0u);
    EXPECT_EQ(g_vblank_ack_count, acks);
}

TEST_F(BusIoTest, InterruptMaskWritesUseTheirLanes) {
    i_mask = 0;
    psx_write_half(0x1F801076u, 0xFFFF);
    EXPECT_EQ(i_mask, 0u) << "upper lane holds no lines";
    psx_write_byte(0x1F801075u, 0xFF);
    EXPECT_EQ(i_mask, 0x700u);
    psx_write_word(0x1F801074u, 0xFFFFFFFFu);
    EXPECT_EQ(i_mask, 0x7FFu);
    psx_write_byte(0x1F801074u, 0x00);
    EXPECT_EQ(i_mask, 0x700u);
    int32_t idx = -1, count = -1;
    ASSERT_NE(memory_get_imask_trace(&idx, &count), nullptr);
    // All four writes are traced, including the first one, which changed nothing.
    EXPECT_EQ(count, 4);
    // Bit 7 is set once, by the word write, and cleared once, by the last byte write. The write of
    // 0x700 leaves it clear and counts for neither.
    EXPECT_EQ(memory_get_imask_bit7_set_count(), 1);
    EXPECT_EQ(memory_get_imask_bit7_clear_count(), 1);
}

// Three registers are kept by the decoder itself and merge narrow writes: 0x11223344 becomes
// 0xAABB3344 with the halfword at offset 2, then 0xAABBCC44 with the byte at offset 1.
TEST_F(BusIoTest, DecoderRegistersKeepTheirLanes) {
    for (uint32_t base : {0x1F801020u, 0x1F80103Cu, 0x1F801060u}) {
        psx_write_word(base, 0x11223344u);
        psx_write_half(base + 2, 0xAABB);
        psx_write_byte(base + 1, 0xCC);
        EXPECT_EQ(psx_read_word(base), 0xAABBCC44u) << std::hex << base;
        EXPECT_EQ(psx_read_half(base), 0xCC44u) << std::hex << base;
        EXPECT_EQ(psx_read_half(base + 2), 0xAABBu) << std::hex << base;
        EXPECT_EQ(psx_read_byte(base + 3), 0xAAu) << std::hex << base;
    }
    // The words from 0x1F801064 to 0x1F80106C store nothing. All ones are written first, so a
    // register that kept them by mistake would not read as 0.
    for (uint32_t p = 0x1F801064u; p < 0x1F801070u; p += 4) {
        psx_write_word(p, 0xFFFFFFFFu);
        EXPECT_EQ(psx_read_word(p), 0u) << std::hex << p;
        EXPECT_EQ(psx_read_half(p + 2), 0u) << std::hex << p;
        EXPECT_EQ(psx_read_byte(p + 1), 0u) << std::hex << p;
    }
}

// Checked by reading back through the bus instead of through the call log. For the DMA address,
// 0x00001234 becomes 0x00121234 with the upper halfword and 0x00125634 with byte 1. For the
// counter target, 0x0034 becomes 0x1234 and then 0x1278.
TEST_F(BusIoTest, NarrowWritesToDmaAndRootCountersChangeOnlyTheirLane) {
    const uint32_t madr2 = 0x1F8010A0u;
    psx_write_word(madr2, 0x00001234u);
    psx_write_half(madr2 + 2, 0x0012);
    EXPECT_EQ(psx_read_word(madr2), 0x00121234u);
    EXPECT_EQ(psx_read_half(madr2 + 2), 0x0012u);
    psx_write_byte(madr2 + 1, 0x56);
    EXPECT_EQ(psx_read_word(madr2), 0x00125634u);
    EXPECT_EQ(psx_read_byte(madr2 + 2), 0x12u);

    const uint32_t target0 = 0x1F801108u;
    psx_write_word(target0, 0x0034u);
    psx_write_byte(target0 + 1, 0x12);
    // Masked because just the low 16 bits hold the target; the upper half is not part of this
    // check.
    EXPECT_EQ(psx_read_word(target0) & 0xFFFFu, 0x1234u);
    psx_write_byte(target0, 0x78);
    EXPECT_EQ(psx_read_half(target0), 0x1278u);
}

// When the last store came from the block-send loop and a CPU state is at hand, the tag is the RAM
// address of the word sent: a0 is one word ahead, so 0x80012344 - 4 gives 0x12340 without the
// segment bits. If either condition fails, the tag falls back to the port address 0x1F801810.
TEST_F(BusIoTest, Gp0WordsAreTaggedWithTheirSource) {
    CPUState cpu{};
    cpu.gpr[4] = 0x80012344u;  // the loop's pointer, already past the word it sent
    struct Case {
        uint32_t pc;
        CPUState* debug_cpu;
        uint64_t expected;
    };
    const Case cases[] = {
        {kv::title::kGp0BlockSendStorePc, &cpu, 0x12340u},
        {kv::title::kGp0BlockSendStorePc, nullptr, 0x1F801810u},
        {0x80055550u, &cpu, 0x1F801810u},
    };
    for (const Case& c : cases) {
        kv_test::fake::reset();
        g_debug_last_store_pc = c.pc;
        debug_cpu_ptr = c.debug_cpu;
        psx_write_word(0x1F801810u, 0xE1000000u);
        // The source must be set before the word is written, so that the tag is in place when the
        // GPU receives it.
        EXPECT_EQ(device_calls(), (std::vector<std::string>{"gpu_set_gp0_source", "gpu_write_gp0"}));
        EXPECT_EQ(kv_test::fake::calls_named("gpu_set_gp0_source").at(0).arg(0), c.expected) << std::hex << c.pc;
        EXPECT_EQ(kv_test::fake::calls_named("gpu_write_gp0").at(0).arg(0), 0xE1000000u);
    }
}

}  // namespace
