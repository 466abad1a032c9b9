// Machine state and memory commands against a powered-on machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/core/cpu_state.h"
#include "runtime/core/debug_tap.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/gpu/gpu.h"
#include "tests/debug/debug_client.h"

namespace {

using debug_test::request;

// The port that server_port() returns is dropped: the call matters for its effect, which must come
// before a test body sets machine globals by hand.
class MachineCommands : public ::testing::Test {
protected:
    void SetUp() override { debug_test::server_port(); }
};

// The handler takes its registers from debug_cpu_ptr, so the test points it first at null and then
// at g_psx_cpu. The checks are all EXPECT, which carries on after a mismatch, so the pointer is
// put back even when one fails.
TEST_F(MachineCommands, Registers) {
    CPUState* saved = debug_cpu_ptr;
    debug_cpu_ptr = nullptr;
    EXPECT_EQ(request(R"({"cmd":"get_registers","id":1})"), "{\"id\":1,\"ok\":false,\"error\":\"no cpu\"}\n");
    debug_cpu_ptr = &g_psx_cpu;
    g_psx_cpu.gpr[31] = 0x80012345;
    g_psx_cpu.pc = 0xBFC00000;
    const std::string r = request(R"({"cmd":"get_registers","id":2})");
    EXPECT_EQ(r.rfind("{\"id\":2,\"ok\":true,\"frame\":0,\"gpr\":[\"0x00000000\",", 0), 0u) << r;
    // gpr[31] is the last element, so its value must stand directly before the closing bracket.
    EXPECT_NE(r.find("\"0x80012345\"],\"hi\":"), std::string::npos) << r;
    EXPECT_NE(r.find("\"pc\":\"0xBFC00000\"}\n"), std::string::npos) << r;
    debug_cpu_ptr = saved;
}

TEST_F(MachineCommands, MemoryReadsAndWrites) {
    // Little-endian storage puts the bytes 11 22 33 44 from 80010000 upwards, so one byte read at
    // 80010001 gives 22.
    psx_write_word(0x80010000, 0x44332211);
    struct Case {
        const char* line;
        const char* want;
    } cases[] = {
        {R"({"cmd":"read_ram","id":1,"addr":"80010000","len":4})",
         "{\"id\":1,\"ok\":true,\"addr\":\"0x80010000\",\"len\":4,\"hex\":\"11223344\"}\n"},
        {R"({"cmd":"dump_ram","id":1,"addr":"0x80010001","len":0})",
         "{\"id\":1,\"ok\":true,\"addr\":\"0x80010001\",\"len\":1,\"hex\":\"22\"}\n"},
        // A bare number is decimal: 65536 is 0x10000.
        {R"({"cmd":"read_ram","id":1,"addr":65536,"len":-3})",
         "{\"id\":1,\"ok\":true,\"addr\":\"0x00010000\",\"len\":1,\"hex\":\"11\"}\n"},
        {R"({"cmd":"read_ram","id":1})", "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"write_ram","id":2,"val":"1"})", "{\"id\":2,\"ok\":false,\"error\":\"missing addr\"}\n"},
        {R"({"cmd":"write_ram","id":2,"addr":"80010000"})", "{\"id\":2,\"ok\":false,\"error\":\"missing val\"}\n"},
        {R"({"cmd":"write_ram","id":3,"addr":"80010002","val":"1FF"})", "{\"id\":3,\"ok\":true}\n"},
        {R"({"cmd":"mem_words","id":4,"addr":"80010000","count":2})",
         "{\"id\":4,\"ok\":true,\"addr\":\"0x80010000\",\"words\":[\"0x44FF2211\",\"0x00000000\"]}\n"},
        {R"({"cmd":"mem_words","id":4})", "{\"id\":4,\"ok\":false,\"error\":\"missing addr\"}\n"},
    };
    // The rows share this memory and must run in order: write_ram stores just the low byte FF of
    // 1FF at 80010002, which turns 0x44332211 into the 0x44FF2211 that mem_words expects.
    for (const Case& c : cases) EXPECT_EQ(request(c.line), c.want) << c.line;

    const std::string big = request(R"({"cmd":"read_ram","id":5,"addr":"80000000","len":3000000})");
    EXPECT_NE(big.find("\"len\":2097152,"), std::string::npos);
    // The length is cut from 3000000 to 2 MiB. The expected size is the reply with empty hex plus
    // two digits per byte.
    EXPECT_EQ(big.size(), std::string("{\"id\":5,\"ok\":true,\"addr\":\"0x80000000\",\"len\":2097152,\"hex\":\"\"}\n").size() +
                              2 * 2097152u);
    const std::string words = request(R"({"cmd":"mem_words","id":6,"addr":"0","count":9999})");
    // No key in the reply contains an x, so counting x counts the 0x prefixes.
    EXPECT_EQ(std::count(words.begin(), words.end(), 'x'), 256 + 1);  // 256 words and the address
}

TEST_F(MachineCommands, IoRegistersAreReadThroughTheBus) {
    i_mask = 0x5;
    EXPECT_EQ(request(R"({"cmd":"read_ram","id":1,"addr":"1F801074","len":1})"),
              "{\"id\":1,\"ok\":true,\"addr\":\"0x1F801074\",\"len\":1,\"hex\":\"05\"}\n");
    i_mask = 0;
}

TEST_F(MachineCommands, VramPeekPadsOutsideTheArea) {
    const std::string r = request(R"({"cmd":"vram_peek","id":1,"x":1020,"y":0,"w":8})");
    // VRAM is 1024 pixels wide, so four of the eight pixels lie inside and must be blank for this
    // to match. Each 16-bit pixel takes four digits.
    EXPECT_EQ(r, "{\"id\":1,\"ok\":true,\"x\":1020,\"y\":0,\"w\":8,\"h\":1,\"hex\":\"" + std::string(32, '0') + "\"}\n");
    // Here w is raised to 1 and h lowered to 128, with no pixel inside the area.
    const std::string neg = request(R"({"cmd":"vram_peek","id":1,"x":-2,"y":-1,"w":0,"h":999})");
    EXPECT_NE(neg.find("\"w\":1,\"h\":128,\"hex\":\"" + std::string(4 * 128, '0') + "\""), std::string::npos);
    // A formatted line longer than 64 KiB arrives whole.
    const std::string big = request(R"({"cmd":"vram_peek","id":2,"x":0,"y":0,"w":128,"h":128})");
    const std::string head = "{\"id\":2,\"ok\":true,\"x\":0,\"y\":0,\"w\":128,\"h\":128,\"hex\":\"";
    // The digits alone are 4 * 128 * 128 = 65536; the 3 covers the closing quote, brace and line
    // feed.
    EXPECT_EQ(big.size(), head.size() + 4 * 128 * 128 + 3);
    EXPECT_EQ(big.substr(big.size() - 3), "\"}\n");
}

TEST_F(MachineCommands, GpuStateEndsWithTheWidescreenRecord) {
    const std::string r = request(R"({"cmd":"gpu_state","id":8})");
    EXPECT_EQ(r.rfind("{\"id\":8,\"ok\":true,\"display_x\":", 0), 0u) << r;
    for (const char* key : {"\"gpustat\":\"0x", "\"vertical_split\":{\"active\":0,\"left_age\":255", "\"draw_area\":[",
                            "\"ws\":{\"configured\":", "\"terrain_angle\":{"})
        EXPECT_NE(r.find(key), std::string::npos) << key;
    EXPECT_EQ(r.substr(r.size() - 4), "}}}\n");
}

}  // namespace
