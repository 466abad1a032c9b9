// game_options.toml and the values file: any bytes load without a crash; the description
// loader throws only its own runtime errors and the TOML library's exceptions.
#include "config/game_options.h"
#include "fuzz/fuzz_files.h"

#include <toml.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

// Runs one input through two readers: first as the option descriptions, then as the saved values
// for the options those descriptions gave. A static array of 2 MiB stands in for guest RAM, and
// its reader is registered during static initialisation, before the first input arrives. The array
// keeps its bytes from one input to the next.
static std::array<uint8_t, 0x200000> s_ram;
// The mask drops the segment bits, so 0x800A0010 and 0xA00A0010 both read s_ram[0xA0010] and no
// address can index past the array.
uint8_t read_ram(uint32_t addr) { return s_ram[addr & 0x1FFFFF]; }
[[maybe_unused]] const bool s_reader_set = (game_options_set_guest_reader(read_ram), true);

namespace {


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path desc = kv::fuzz::write_file("game_options.toml", data, size);
    KelvarothV4::GameOptions opts;
    try {
        // A throw leaves opts empty, and the fixed set of three options below is then used.
        opts = KelvarothV4::load_game_options(desc);
    } catch (const toml::exception&) {
    } catch (const std::out_of_range&) {
    } catch (const std::runtime_error&) {
    }

    // The same bytes as a values file, for the options just read or a fixed set.
    std::vector<uint32_t> addrs = {0x800A0000, 0x800A0010, 0x800A0020};
    std::vector<int32_t> widths = {1, 2, 1}, mins = {0, INT32_MIN, 0}, maxs = {31, INT32_MAX, 3};
    std::vector<std::string> names = {"volume", "mode", "small"};
    if (!opts.options.empty()) {
        // The five lists are parallel and share one count in the configure call, so they are
        // emptied and refilled together.
        addrs.clear(), widths.clear(), mins.clear(), maxs.clear(), names.clear();
        for (const auto& o : opts.options) {
            addrs.push_back(o.addr);
            widths.push_back(o.size);
            names.push_back(o.name);
            mins.push_back(o.has_range ? int32_t(o.min) : INT32_MIN);
            maxs.push_back(o.has_range ? int32_t(o.max) : INT32_MAX);
        }
    }
    // These pointers borrow the strings in names, which must not change while cnames is in use.
    std::vector<const char*> cnames;
    for (const auto& n : names) cnames.push_back(n.c_str());

    const fs::path values = kv::fuzz::write_file("game.options", data, size);
    const int n = game_options_configure(values.c_str(), addrs.data(), widths.data(), cnames.data(),
                                         mins.data(), maxs.data(), int(addrs.size()));
    if (n != int(std::min<size_t>(addrs.size(), kGameOptionsMaxCount))) std::abort();
    // Stores through another segment: 0x800A0010 becomes 0xA00A0010.
    for (uint32_t a : addrs) psx_game_option_store(a | 0xA0000000u, 0);

    char small[48];
    // The return value is the full text length even when the buffer is too small, so it sizes the
    // second buffer, and the first 47 characters of both must agree.
    const int len = game_options_debug_json(small, sizeof small);
    std::vector<char> big(size_t(len) + 1);
    if (game_options_debug_json(big.data(), big.size()) != len) std::abort();
    if (std::strlen(big.data()) != size_t(len)) std::abort();
    if (std::strncmp(small, big.data(), sizeof small - 1) != 0) std::abort();
    for (int i = 0; i < len; ++i)
        if (static_cast<unsigned char>(big[size_t(i)]) < 0x20) std::abort();  // escaped JSON

    // Puts an input byte at each option's address before the save.
    for (size_t i = 0; i < addrs.size() && i < size; ++i) s_ram[addrs[i] & 0x1FFFFF] = data[i];
    game_options_save_now();
    return 0;
}
