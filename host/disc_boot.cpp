#include "host/disc_boot.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <vector>

#include "config/psx_exe.h"
#include "guest/openbios/abi.h"

namespace fs = std::filesystem;

namespace kv_host {

namespace {

constexpr uint32_t kRamBytes = 0x200000u;
constexpr uint32_t kSectorUser = 2048;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string strip_version(const std::string& name) {
    const size_t semi = name.find(';');
    return semi == std::string::npos ? name : name.substr(0, semi);
}

// The image file a ".cue" names in its first FILE line, beside the cue.
fs::path image_of_cue(const fs::path& cue) {
    std::ifstream in(cue);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("FILE");
        if (at == std::string::npos) continue;
        const size_t q1 = line.find('"', at);
        const size_t q2 = q1 == std::string::npos ? q1 : line.find('"', q1 + 1);
        if (q2 == std::string::npos) return {};
        return cue.parent_path() / line.substr(q1 + 1, q2 - q1 - 1);
    }
    return {};
}

// Reads user data of sectors by logical block address.
class SectorReader {
public:
    bool open(const fs::path& path, std::string& err) {
        in_.open(path, std::ios::binary);
        if (!in_) {
            err = "cannot open " + path.string();
            return false;
        }
        in_.seekg(0, std::ios::end);
        size_ = uint64_t(in_.tellg());
        uint8_t head[16] = {};
        in_.seekg(0);
        in_.read(reinterpret_cast<char*>(head), sizeof head);
        static const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        if (size_ % 2352 == 0 && std::memcmp(head, sync, 12) == 0) {
            stride_ = 2352;
            offset_ = head[15] == 1 ? 16 : 24;
        }
        return true;
    }
    bool read(uint32_t lba, uint8_t* out) {
        const uint64_t at = uint64_t(lba) * stride_ + offset_;
        if (at + kSectorUser > size_) return false;
        in_.clear();
        in_.seekg(std::streamoff(at));
        in_.read(reinterpret_cast<char*>(out), kSectorUser);
        return in_.gcount() == std::streamsize(kSectorUser);
    }

private:
    std::ifstream in_;
    uint64_t size_ = 0;
    uint32_t stride_ = kSectorUser;
    uint32_t offset_ = 0;
};

struct Extent {
    uint32_t lba = 0, size = 0;
    bool dir = false;
};

// Looks `name` up in a directory extent.
bool find_entry(SectorReader& r, const Extent& dir, const std::string& name, Extent& found) {
    uint8_t sec[kSectorUser];
    const uint32_t sectors = (dir.size + kSectorUser - 1) / kSectorUser;
    for (uint32_t s = 0; s < sectors; ++s) {
        if (!r.read(dir.lba + s, sec)) return false;
        for (uint32_t at = 0; at + 33 <= kSectorUser && sec[at] != 0;) {
            const uint32_t len = sec[at];
            const uint32_t id_len = sec[at + 32];
            if (len < 34 || at + len > kSectorUser || 33 + id_len > len) break;
            const std::string id(reinterpret_cast<const char*>(sec + at + 33), id_len);
            if (upper(strip_version(id)) == name) {
                found.lba = le32(sec + at + 2);
                found.size = le32(sec + at + 10);
                found.dir = (sec[at + 25] & 0x02) != 0;
                return true;
            }
            at += len;
        }
    }
    return false;
}

}  // namespace

bool disc_read_file(const fs::path& image, const std::string& path, std::string& out, std::string& err,
                    uint32_t max_size) {
    fs::path file = image;
    std::string ext = upper(image.extension().string());
    if (ext == ".CUE") {
        file = image_of_cue(image);
        if (file.empty()) {
            err = "the cue sheet names no image file";
            return false;
        }
    }
    SectorReader r;
    if (!r.open(file, err)) return false;
    uint8_t pvd[kSectorUser];
    if (!r.read(16, pvd) || pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) {
        err = "no ISO9660 volume descriptor in " + file.string();
        return false;
    }
    Extent cur{le32(pvd + 156 + 2), le32(pvd + 156 + 10), true};
    // Walk the path's parts, "\" or "/" separated.
    std::string rest = path;
    std::replace(rest.begin(), rest.end(), '/', '\\');
    while (!rest.empty() && rest.front() == '\\') rest.erase(rest.begin());
    for (;;) {
        const size_t sep = rest.find('\\');
        const std::string part = upper(strip_version(rest.substr(0, sep)));
        if (part.empty() || !cur.dir) {
            err = "no file " + path + " on the disc";
            return false;
        }
        Extent next;
        if (!find_entry(r, cur, part, next)) {
            err = "no file " + path + " on the disc";
            return false;
        }
        cur = next;
        if (sep == std::string::npos) break;
        rest = rest.substr(sep + 1);
    }
    if (cur.dir) {
        err = path + " is a directory";
        return false;
    }
    if (cur.size > max_size) {
        err = path + " is too large";
        return false;
    }
    out.clear();
    uint8_t sec[kSectorUser];
    for (uint32_t s = 0; out.size() < cur.size; ++s) {
        if (!r.read(cur.lba + s, sec)) {
            err = "the disc image ends inside " + path;
            return false;
        }
        out.append(reinterpret_cast<const char*>(sec), std::min<size_t>(kSectorUser, cur.size - out.size()));
    }
    return true;
}

std::string system_cnf_boot_path(const std::string& cnf_text) {
    size_t pos = 0;
    while (pos < cnf_text.size()) {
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
            if (upper(value.substr(0, colon)) != "CDROM") return {};
            value = value.substr(colon + 1);
        }
        while (!value.empty() && (value.front() == '\\' || value.front() == '/')) value.erase(value.begin());
        return value;
    }
    return {};
}

bool sideload_disc_boot_exe(const fs::path& disc, uint8_t* ram, std::string& boot_exe, std::string& err) {
    std::string cnf;
    if (!disc_read_file(disc, "SYSTEM.CNF", cnf, err, 0x10000u)) return false;
    const std::string boot = system_cnf_boot_path(cnf);
    if (boot.empty()) {
        err = "SYSTEM.CNF names no boot file";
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
    const uint32_t load = exe->header.load_address & 0x1FFFFFu;
    const uint32_t size = uint32_t(exe->payload.size());
    const uint32_t header = OB_SIDELOAD_HEADER & 0x1FFFFFu;
    // The program must fit in RAM above the kernel's low area and clear of the window the
    // shell is copied to before the program starts.
    const bool overlaps_shell = load < OB_SHELL_RAM_BASE + OB_SHELL_WINDOW_LEN && load + size > OB_SHELL_RAM_BASE;
    if (load < 0x10000u || size == 0 || size > kRamBytes - load || overlaps_shell) {
        err = boot + " does not fit the RAM a booted program may use";
        return false;
    }
    std::memcpy(ram + load, exe->payload.data(), size);
    std::memcpy(ram + header, data.data(), 2048);
    boot_exe = std::move(data);
    return true;
}

std::string openbios_printed_text(const uint8_t* ram) {
    const uint32_t at = OB_TTY_LOG & 0x1FFFFFu;
    const uint32_t n = std::min<uint32_t>(le32(ram + at), OB_TTY_CAPACITY);
    return std::string(reinterpret_cast<const char*>(ram + at + 4), n);
}

}  // namespace kv_host
