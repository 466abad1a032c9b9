// Every function of the open BIOS must have been translated: the ROM never runs in the
// interpreter, so a function the generator did not find would stop the machine when called.
// Checked against the ROM's symbol list and the dispatch table the generator wrote.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "guest/openbios/abi.h"
#include "platform/platform.h"

namespace {

std::string read_text(const std::string& path) {
    std::string data, err;
    EXPECT_TRUE(platform_read_file(path, data, 64u << 20, &err)) << path << ": " << err;
    return data;
}

// Canonical dispatch key of a code address of the image: kernel code by its RAM address, the
// shell by its ROM address, ROM code by its physical address; 0 for anything else.
uint32_t key_of(uint32_t addr) {
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (phys >= OB_KERNEL_RAM_START && phys < OB_KERNEL_RAM_END) return phys;
    if (phys - OB_SHELL_RAM_BASE < OB_SHELL_WINDOW_LEN) return phys - OB_SHELL_RAM_BASE + 0x1FC0A500u;
    if (phys >= 0x1FC00000u && phys < 0x1FC00000u + OB_SHELL_ROM_OFFSET) return phys;
    return 0;
}

TEST(OpenBiosTranslation, EveryFunctionOfTheImageIsADispatchEntry) {
    const std::string tables = read_text(OB_TABLES);
    std::set<uint32_t> keys;
    std::istringstream rows(tables);
    for (std::string line; std::getline(rows, line);) {
        unsigned k = 0;
        char tail[8] = {};
        if (std::sscanf(line.c_str(), " {0x%8Xu, 0u, %7s", &k, tail) == 2) keys.insert(k);
    }
    ASSERT_FALSE(keys.empty());

    std::istringstream syms(read_text(OB_SYMBOLS));
    int functions = 0;
    for (std::string line; std::getline(syms, line);) {
        std::istringstream f(line);
        std::string addr_text, type, name;
        if (!(f >> addr_text >> type >> name) || (type != "T" && type != "t")) continue;
        if (name.size() > 6 && name.compare(name.size() - 6, 6, "_table") == 0) continue;  // data
        const uint32_t addr = uint32_t(std::stoull(addr_text, nullptr, 16));
        const uint32_t key = key_of(addr);
        if (!key) continue;
        ++functions;
        EXPECT_TRUE(keys.count(key)) << name << " at " << std::hex << addr << " (key " << key << ")";
    }
    EXPECT_GT(functions, 50);
}

}  // namespace
