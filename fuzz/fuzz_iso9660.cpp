// Feeds arbitrary bytes as a 2,048-byte-sector image to the ISO9660 reader: volume
// descriptor, directory listings, lookups and file reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/iso_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Inputs shorter than the volume descriptor sector are padded to it with zeros before
    // the last 2048 bytes of the input land in sector 16.
    std::vector<uint8_t> image(size_t(17) * 2048 + (size > 2048 ? size - 2048 : 0), 0);
    const size_t pvd = std::min<size_t>(size, 2048);
    std::copy(data, data + pvd, image.begin() + 16 * 2048);
    if (size > pvd) std::copy(data + pvd, data + size, image.begin() + 17 * 2048);
    const auto path = kv::fuzz::write_file("disc.iso", image.data(), image.size());
    PS1::ISOReader r;
    if (!r.Open(path.string())) return 0;
    for (const PS1::ISOFileEntry& e : r.ListFiles("")) {
        if (e.is_directory) r.ListFiles(e.name);
        std::vector<uint8_t> buf(4096);
        if (r.ReadFile(e.name, buf.data(), buf.size()) > buf.size()) __builtin_trap();
    }
    PS1::ISOFileEntry e;
    r.FindFile("SYSTEM.CNF", e);
    r.FindFile("DIR\\FILE.BIN", e);
    KelvarothV4::scan_boot_serial(data, size);
    return 0;
}
