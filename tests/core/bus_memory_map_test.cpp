// Address decode of the bus: RAM mirrors in every segment, scratchpad, expansion region,
// ROM, the cache-control register, KSEG2, widths and byte order, cache isolation, the end
// of each memory, and the BIOS image load.
#include "runtime/core/ls_shadow.h"
#include "tests/core/bus_fixture.h"

#include <cstdlib>

#include "runtime/core/debug_tap.h"

using namespace bus_test;

namespace {

// Plants known words in RAM and scratchpad from the host side, then accesses them through the
// guest read and write functions, so that a wrong decode shows up as a wrong value. BusMapTest
// does the planting after the base fixture's setup, and its tests compare bus results with the
// backing arrays, the words given by rom_word and the calls logged by the fakes. The BIOS tests
// use the plain fixture and exercise loading itself. A ReadCase pairs a guest address with the
// word expected there and a label printed on failure.
struct ReadCase {
    uint32_t addr;
    uint32_t expected;
    const char* what;
};

class BusMapTest : public BusTest {
protected:
    void SetUp() override {
        // The base setup has to come first: a BIOS load clears RAM and scratchpad, so words
        // planted before one would be lost.
        BusTest::SetUp();
        put_ram_word(0x000000, 0x10203040u);
        put_ram_word(0x000004, 0x50607080u);
        put_ram_word(0x1FFFFC, 0xCAFEF00Du);
        const uint32_t s0 = 0x0BADBEEFu, s_last = 0x13579BDFu;
        std::memcpy(memory_get_scratchpad_ptr(), &s0, 4);
        std::memcpy(memory_get_scratchpad_ptr() + 0x3FC, &s_last, 4);
    }
};

TEST_F(BusMapTest, WordReadsDecodeEveryRegion) {
    // RAM rows reduce to an offset within 2 MiB once the segment is stripped: 0xA0600004 becomes
    // 0x00600004, then offset 4, which holds 0x50607080. ROM rows use word indexes, so 0x9FC10000
    // is byte 0x10000 and word 0x4000. Rows just outside a region pin down where it ends.
    const ReadCase cases[] = {
        {0x00000000u, 0x10203040u, "KUSEG RAM"},
        {0x80000004u, 0x50607080u, "KSEG0 RAM"},
        {0xA0000004u, 0x50607080u, "KSEG1 RAM"},
        {0x80200000u, 0x10203040u, "second mirror"},
        {0xA0600004u, 0x50607080u, "fourth mirror, KSEG1"},
        {0x007FFFFCu, 0xCAFEF00Du, "last word of the last mirror"},
        {0x801FFFFCu, 0xCAFEF00Du, "last RAM word"},
        {0x00800000u, 0u, "above the mirrors"},
        {0x1F000000u, 0xFFFFFFFFu, "expansion region 1"},
        {0x9F7FFFFCu, 0xFFFFFFFFu, "end of expansion region 1"},
        {0x1F800000u, 0x0BADBEEFu, "scratchpad"},
        {0x9F8003FCu, 0x13579BDFu, "last scratchpad word, KSEG0"},
        {0x1F800400u, 0u, "past the scratchpad, before I/O"},
        {0xBFC00000u, rom_word(0), "reset vector"},
        {0x1FC00004u, rom_word(1), "ROM in KUSEG"},
        {0x9FC10000u, rom_word(0x4000), "ROM in KSEG0"},
        {0xBFC7FFFCu, rom_word(0x1FFFF), "last ROM word"},
        {0xBFC80000u, 0u, "past the ROM"},
        {0x1F802040u, 0u, "expansion region 2"},
        {0xC0000000u, 0u, "KSEG2"},
        {0xFFFE0134u, 0u, "next to cache control"},
    };
    for (const ReadCase& c : cases) EXPECT_EQ(psx_read_word(c.addr), c.expected) << c.what;
}

// Word 0 holds 0x10203040, so offset 0 gives the low half 0x3040 and offset 2 the high half
// 0x1020. ROM and scratchpad use the same lanes.
TEST_F(BusMapTest, NarrowReadsTakeLittleEndianLanes) {
    EXPECT_EQ(psx_read_half(0x80000000u), 0x3040u);
    EXPECT_EQ(psx_read_half(0x80000002u), 0x1020u);
    const uint8_t bytes[] = {0x40, 0x30, 0x20, 0x10};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(psx_read_byte(0xA0000000u + i), bytes[i]) << i;
    EXPECT_EQ(psx_read_half(0x1F000002u), 0xFFFFu);
    EXPECT_EQ(psx_read_byte(0x1F000003u), 0xFFu);
    EXPECT_EQ(psx_read_half(0xBFC00002u), rom_word(0) >> 16);
    EXPECT_EQ(psx_read_byte(0x1F800001u), 0xBEu);
}

TEST_F(BusMapTest, NarrowStoresChangeOnlyTheirBytes) {
    psx_write_byte(0x80000001u, 0xAB);
    EXPECT_EQ(ram_word(0), 0x1020AB40u);
    psx_write_half(0xA0000002u, 0x1234);
    EXPECT_EQ(ram_word(0), 0x1234AB40u);
    psx_write_word(0x00600004u, 0xDEADBEEFu);  // through a mirror
    EXPECT_EQ(ram_word(4), 0xDEADBEEFu);
    psx_write_half(0x1F800002u, 0x7777);
    EXPECT_EQ(scratch_word(0), 0x7777BEEFu);
}

// Both registers keep what is written to them, yet the second mirror still shows word 0 and
// 0x00800000 still reads zero, so their contents take no part in the decode.
TEST_F(BusMapTest, MemoryControlAndRamSizeRegistersLeaveTheMapFixed) {
    psx_write_word(0x1F801060u, 0x00000888u);  // would select 8 MiB on hardware
    psx_write_word(0x1F801020u, 0x12345678u);
    EXPECT_EQ(psx_read_word(0x1F801020u), 0x12345678u);
    EXPECT_EQ(psx_read_word(0x1F801060u), 0x00000888u);
    EXPECT_EQ(psx_read_word(0x80200000u), 0x10203040u);
    EXPECT_EQ(psx_read_word(0x00800000u), 0u);
}

TEST_F(BusMapTest, RomAndUnmappedStoresAreDropped) {
    const uint32_t before = psx_read_word(0xBFC00100u);
    psx_write_word(0xBFC00100u, 0u);
    psx_write_half(0x9FC00100u, 0u);
    psx_write_byte(0x1FC00100u, 0u);
    EXPECT_EQ(psx_read_word(0xBFC00100u), before);
    // The value stored differs from what the region normally reads, zero against all ones here and
    // one against zero below, so a store that stuck would show.
    psx_write_word(0x1F000000u, 0u);
    EXPECT_EQ(psx_read_word(0x1F000000u), 0xFFFFFFFFu);
    psx_write_word(0x00800000u, 1u);
    psx_write_word(0xC0001000u, 1u);
    EXPECT_EQ(psx_read_word(0x00800000u), 0u);
    EXPECT_EQ(psx_read_word(0xC0001000u), 0u);
}

// The register answers word accesses alone: narrow reads return zero although its low half is
// 0xE988, and narrow writes leave all 32 bits as they were.
TEST_F(BusMapTest, CacheControlIsAWordRegisterInKseg2) {
    psx_write_word(0xFFFE0130u, 0x0001E988u);
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 0x0001E988u);
    EXPECT_EQ(psx_read_half(0xFFFE0130u), 0u);
    EXPECT_EQ(psx_read_byte(0xFFFE0130u), 0u);
    psx_write_half(0xFFFE0130u, 0x1111);
    psx_write_byte(0xFFFE0130u, 0x22);
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 0x0001E988u);
}

TEST_F(BusMapTest, IsolatedCacheDropsEveryStoreButCacheControl) {
    // Bit 16 of the status register isolates the cache. The bus sees the fixture's sr_ through a
    // bound pointer, so a plain assignment is enough to switch it.
    sr_ = 1u << 16;
    const uint64_t stores = g_guest_store_count;
    const uint64_t io = g_mmio_access_count;
    psx_write_word(0x80000000u, 0u);
    psx_write_half(0x80000004u, 0u);
    psx_write_byte(0x1F800000u, 0u);
    psx_write_word(0x1F801020u, 0xFFFFFFFFu);
    // This word store must get through while the cache is isolated, and the halfword store after
    // it must not, or the 0x804 read back later would be changed.
    psx_write_word(0xFFFE0130u, 0x804u);
    psx_write_half(0xFFFE0130u, 0x1u);
    EXPECT_EQ(ram_word(0), 0x10203040u);
    EXPECT_EQ(ram_word(4), 0x50607080u);
    EXPECT_EQ(scratch_word(0), 0x0BADBEEFu);
    EXPECT_EQ(g_mmio_access_count, io) << "no I/O register was reached";
    EXPECT_EQ(kv_test::fake::count("debug_server_trace_write_check"), 0u);
    EXPECT_EQ(g_guest_store_count, stores + 6) << "dropped stores still count";
    sr_ = 0;
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 0x804u);
    EXPECT_EQ(psx_read_word(0x1F801020u), 0u);
    EXPECT_EQ(memory_get_sr(), 0u);
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(memory_get_sr(), 0u);
    psx_write_word(0x80000000u, 7u);  // no SR bound: stores go through
    EXPECT_EQ(ram_word(0), 7u);
}

// Accesses that run past the end of a memory wrap inside it instead of reaching the
// host memory beyond the array.
TEST_F(BusMapTest, AccessesAtTheEndOfEachMemoryStayInside) {
    uint8_t* ram = memory_get_ram_ptr();
    // The four bytes go to offsets 0x1FFFFE, 0x1FFFFF, 0 and 1, lowest byte first, so the wrap
    // applies to each byte and not just to the start address.
    psx_write_word(0x801FFFFEu, 0xA1B2C3D4u);
    EXPECT_EQ(ram[0x1FFFFE], 0xD4);
    EXPECT_EQ(ram[0x1FFFFF], 0xC3);
    EXPECT_EQ(ram[0x000000], 0xB2);
    EXPECT_EQ(ram[0x000001], 0xA1);
    EXPECT_EQ(psx_read_word(0x807FFFFEu), 0xA1B2C3D4u);
    EXPECT_EQ(psx_read_half(0x001FFFFFu), 0xB2C3u);
    psx_write_half(0xA07FFFFFu, 0x5566);
    EXPECT_EQ(ram[0x1FFFFF], 0x66);
    EXPECT_EQ(ram[0x000000], 0x55);

    uint8_t* sp = memory_get_scratchpad_ptr();
    psx_write_word(0x1F8003FDu, 0x01020304u);
    EXPECT_EQ(sp[0x3FD], 0x04);
    EXPECT_EQ(sp[0x3FF], 0x02);
    EXPECT_EQ(sp[0x000], 0x01);
    EXPECT_EQ(psx_read_word(0x1F8003FDu), 0x01020304u);

    const uint32_t last = rom_word(0x1FFFF), first = rom_word(0);
    // The last two ROM bytes are the upper half of the last word and become the lower half of the
    // result; the rest comes from the start of the ROM.
    EXPECT_EQ(psx_read_word(0xBFC7FFFEu), (last >> 16) | (first << 16));
    EXPECT_EQ(psx_read_half(0xBFC7FFFFu), ((last >> 24) | (first << 8)) & 0xFFFFu);
}

TEST_F(BusMapTest, ShadowReplayNeitherReadsNorWritesMemory) {
    g_ls_mode = 2;
    psx_write_word(0x80000000u, 0xFFFFFFFFu);
    // Offset 4 holds 0x50607080, so the zero expected for this value shows that the replayed load
    // was not served from memory.
    const uint32_t seen = psx_read_word(0x80000004u);
    g_ls_mode = 0;
    EXPECT_EQ(ram_word(0), 0x10203040u);
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(kv_test::fake::count("debug_server_trace_write_check"), 0u);
}

// Of the five reads, one is reported: the word read through the second mirror while the watch is
// on. It is logged with offset 4, not with the address 0x80200004.
TEST_F(BusMapTest, RamWordReadsReportToTheReadWatchOnlyWhileActive) {
    EXPECT_EQ(psx_read_word(0x80000004u), 0x50607080u);
    g_ram_read_watch_active = 1;
    psx_read_word(0x80200004u);
    psx_read_half(0x80000004u);
    psx_read_byte(0x80000004u);
    psx_read_word(0x1F800000u);
    g_ram_read_watch_active = 0;
    const auto watch = kv_test::fake::calls_named("debug_server_trace_ram_read_watch");
    ASSERT_EQ(watch.size(), 1u);
    EXPECT_EQ(watch[0].arg(0), 4u);
    EXPECT_EQ(watch[0].arg(1), 0x50607080u);
}

TEST_F(BusMapTest, CpuStateIsSetUpForTheResetVector) {
    CPUState cpu;
    // Filling the struct with 0xA5 first exposes fields the setup does not write, which zeroed
    // memory would hide.
    std::memset(&cpu, 0xA5, sizeof cpu);
    psx_cpu_state_setup(&cpu);
    EXPECT_EQ(cpu.pc, 0xBFC00000u);
    EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x00400000u);
    EXPECT_EQ(cpu.load_dest, 32);
    EXPECT_EQ(cpu.read_word, &psx_read_word);
    EXPECT_EQ(cpu.write_word, &psx_write_word);
    EXPECT_EQ(cpu.read_half, &psx_read_half);
    EXPECT_EQ(cpu.write_half, &psx_write_half);
    EXPECT_EQ(cpu.read_byte, &psx_read_byte);
    EXPECT_EQ(cpu.write_byte, &psx_write_byte);
    // memcmp also compares padding, so the expected copy is zeroed whole before its fields are
    // set, and the setup has to clear the whole struct too.
    CPUState expected;
    std::memset(&expected, 0, sizeof expected);
    expected.pc = cpu.pc;
    expected.cop0[PSX_COP0_SR] = cpu.cop0[PSX_COP0_SR];
    expected.load_dest = 32;
    expected.read_word = cpu.read_word;
    expected.write_word = cpu.write_word;
    expected.read_half = cpu.read_half;
    expected.write_half = cpu.write_half;
    expected.read_byte = cpu.read_byte;
    expected.write_byte = cpu.write_byte;
    EXPECT_EQ(std::memcmp(&cpu, &expected, sizeof cpu), 0) << "every other field is zero";

    // Stores through the context reach RAM.
    cpu.write_word(0x80000100u, 0x600DF00Du);
    EXPECT_EQ(cpu.read_word(0xA0000100u), 0x600DF00Du);
}

using BusBiosTest = BusTest;

TEST_F(BusBiosTest, LoadSumsTheRomWords) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < PSX_BIOS_ROM_SIZE / 4; ++i) sum += rom_word(i);
    EXPECT_EQ(memory_get_bios_checksum(), sum);
    EXPECT_EQ(std::memcmp(memory_get_bios_rom_ptr(), rom_bytes(PSX_BIOS_ROM_SIZE).data(), PSX_BIOS_ROM_SIZE), 0);
}

TEST_F(BusBiosTest, InitClearsRamScratchpadAndRegistersButKeepsCacheControl) {
    psx_write_word(0x80001000u, 1u);
    psx_write_word(0x1F800010u, 2u);
    psx_write_word(0x1F801000u, 3u);
    psx_write_word(0x1F801060u, 4u);
    psx_write_word(0xFFFE0130u, 5u);
    i_stat = 0x7FF;
    i_mask = 0x7FF;
    // This load runs over state that is already dirty. Of everything written above, the
    // cache-control value 5 is what survives.
    ASSERT_EQ(load_rom(rom()), 1);
    EXPECT_EQ(ram_word(0x1000), 0u);
    EXPECT_EQ(scratch_word(0x10), 0u);
    EXPECT_EQ(psx_read_word(0x1F801000u), 0u);
    EXPECT_EQ(psx_read_word(0x1F801060u), 0u);
    EXPECT_EQ(i_stat, 0u);
    EXPECT_EQ(i_mask, 0u);
    EXPECT_EQ(psx_read_word(0xFFFE0130u), 5u);
}

TEST_F(BusBiosTest, LongerImagesLoadTheirFirst512KiB) {
    ASSERT_EQ(load_rom(rom_bytes(PSX_BIOS_ROM_SIZE + 1)), 1);
    EXPECT_EQ(psx_read_word(0xBFC7FFFCu), rom_word(0x1FFFF));
    EXPECT_EQ(psx_read_word(0xBFC00000u), rom_word(0));
}

TEST_F(BusBiosTest, BlankRomReadsZero) {
    // A null image with size zero is accepted, and it replaces the ROM loaded by the fixture with
    // zeros.
    ASSERT_EQ(memory_init(nullptr, 0), 1);
    EXPECT_EQ(psx_read_word(0xBFC00000u), 0u);
    EXPECT_EQ(memory_get_bios_checksum(), 0u);
}

// A short image is refused before anything changes: the machine keeps running on what it had.
TEST_F(BusBiosTest, ShortImageIsRefusedAndChangesNothing) {
    // A successful load would clear this word, so its survival shows that the size check comes
    // before the clearing.
    psx_write_word(0x80001000u, 0x1234u);
    EXPECT_EQ(load_rom(rom_bytes(PSX_BIOS_ROM_SIZE - 1)), 0);
    EXPECT_EQ(ram_word(0x1000), 0x1234u);
    EXPECT_EQ(psx_read_word(0xBFC00000u), rom_word(0));
}

}  // namespace
