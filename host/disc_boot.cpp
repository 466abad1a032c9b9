/*
 * Reads files out of a disc image and finds the program the disc boots. read_disc_boot_exe fetches
 * SYSTEM.CNF through disc_read_file, takes the boot path from system_cnf_boot_path, reads that
 * file and accepts it only if it parses as an EXE and fits the allowed RAM. Failures return false
 * with a message in `err`. Apart from this chain, openbios_boot_failure takes a failure text out
 * of guest RAM.
 */
#include "host/disc_boot.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "config/psx_exe.h"
#include "guest/openbios/abi.h"
#include "runtime/disc/iso_reader.h"

namespace fs = std::filesystem;

namespace kv::host {

namespace {

constexpr uint32_t kRamBytes = 0x200000u;
// The upper bound is exclusive and lies 4 KiB below the end of the 2 MiB RAM.
constexpr uint32_t kProgramLow = 0x10000u, kProgramHigh = 0x1FF000u;

std::string upper(std::string s) {
    // The cast matters: toupper is undefined for negative char values.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool disc_read_file(const fs::path& image, const std::string& path, std::string& out, std::string& err,
                    uint32_t max_size) {
    PS1::ISOReader r;
    if (!r.Open(image.string())) {
        err = r.LastError();
        return false;
    }
    if (r.GetRootDirectory().lba == 0) {
        err = "no ISO9660 volume descriptor in " + image.string();
        return false;
    }
    // "\DIR\NAME.EXT;1": no leading separator, no version.
    std::string name = path;
    while (!name.empty() && (name.front() == '\\' || name.front() == '/')) name.erase(name.begin());
    name = name.substr(0, name.find(';'));
    PS1::ISOFileEntry e;
    if (name.empty() || !r.FindFile(name, e)) {
        // The reader's own message is kept for real read errors. A plain "no file", or no message
        // at all, is replaced by one that shows the path as the caller gave it.
        const std::string why = r.LastError();
        err = why.find(": no file ") != std::string::npos || why.empty() ? "no file " + path + " on the disc" : why;
        return false;
    }
    if (e.is_directory) {
        err = path + " is a directory";
        return false;
    }
    // Checked before the buffer is allocated, because the size comes from the disc.
    if (e.size > max_size) {
        err = path + " is too large";
        return false;
    }
    out.assign(e.size, '\0');
    if (r.ReadFile(name, reinterpret_cast<uint8_t*>(out.data()), e.size) != e.size) {
        err = "the disc image ends inside " + path;
        return false;
    }
    return true;
}

// Returns the path of the first BOOT line, or an empty string. "BOOT = cdrom:\GAME.EXE;1 arg"
// gives "GAME.EXE;1"; the version is left for disc_read_file to remove.
std::string system_cnf_boot_path(const std::string& cnf_text) {
    size_t pos = 0;
    while (pos < cnf_text.size()) {
        // Either character ends a line. The empty line inside a CR LF pair has no '=' and is
        // skipped.
        size_t end = cnf_text.find_first_of("\r\n", pos);
        if (end == std::string::npos) end = cnf_text.size();
        const std::string line = cnf_text.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        key.erase(std::remove_if(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); }), key.end());
        if (upper(key) != "BOOT") continue;
        std::string value = line.substr(eq + 1);
        const size_t first = value.find_first_not_of(" \t");
        if (first == std::string::npos) return {};
        value = value.substr(first);
        const size_t last = value.find_last_not_of(" \t");
        value = value.substr(0, last + 1);
        // Arguments may follow the file name.
        value = value.substr(0, value.find_first_of(" \t"));
        const size_t colon = value.find(':');
        if (colon != std::string::npos) {
            // Another device ends the search; later lines are not tried. A value without a colon
            // is taken as a disc path.
            if (upper(value.substr(0, colon)) != "CDROM") return {};
            value = value.substr(colon + 1);
        }
        while (!value.empty() && (value.front() == '\\' || value.front() == '/')) value.erase(value.begin());
        return value;
    }
    return {};
}

bool read_disc_boot_exe(const fs::path& disc, std::string& boot_exe, std::string& err) {
    std::string cnf;
    if (!disc_read_file(disc, "SYSTEM.CNF", cnf, err, 0x10000u)) return false;
    const std::string boot = system_cnf_boot_path(cnf);
    if (boot.empty()) {
        err = "SYSTEM.CNF on " + disc.filename().string() + " names no boot file (no BOOT line)";
        return false;
    }
    std::string data;
    // Nothing larger than RAM and the EXE header can be a program.
    if (!disc_read_file(disc, boot, data, err, kRamBytes + 2048)) return false;
    std::string msg;
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    const auto exe = Kelvaroth::PS1ExeParser::parse_buffer(bytes, msg);
    if (!exe) {
        err = boot + ": " + msg;
        return false;
    }
    // Turns the load address into a RAM offset: 0x80010000 becomes 0x10000, the lowest one
    // allowed.
    const uint32_t load = exe->header.load_address & 0x1FFFFFu;
    // Compared below with the room left, not as load + size, which could overflow. Loading at
    // 0x10000 leaves 0x1EF000 bytes; loading at or above kProgramHigh leaves none.
    const uint32_t size = uint32_t(exe->payload.size());
    // As the open BIOS has it: above the kernel's low area, below the page of its boot stack.
    if (load < kProgramLow || size == 0 || size > kProgramHigh - std::min(load, kProgramHigh)) {
        err = boot + " does not fit the RAM a booted program may use";
        return false;
    }
    // Assigned only after all checks, so a failure leaves the caller's string as it was.
    boot_exe = std::move(data);
    return true;
}

std::string openbios_boot_failure(const uint8_t* ram) {
    const char* text = reinterpret_cast<const char*>(ram + (OB_BOOT_FAILURE & 0x1FFFFFu));
    // The length is bounded, so a text without a terminator cannot run past its area.
    return std::string(text, strnlen(text, OB_BOOT_FAILURE_CAPACITY - 1));
}

}  // namespace kv::host
