// Feeds arbitrary bytes to the memory-card file readers as a card file: the launcher's
// summary, and binding the file to a slot. A file that is not exactly one card is refused
// and left byte for byte as it was; one that is a card loads and writes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/core_support.h"
#include "fuzz/fuzz_files.h"
#include "runtime/sio/memcard.h"

using kv::fuzz::require;

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path p = kv::fuzz::write_file("card.mcd", data, size);
    MemcardSummary s;
    require(memcard_summary_path(p.c_str(), &s) == 0, "the summary failed");
    require(s.opened == 1 && s.capacity == 15, "the summary lost the file");
    require(s.bytes_read == int64_t(size < MEMCARD_BYTES ? size : MEMCARD_BYTES), "wrong byte count");
    require(s.used_blocks >= 0 && s.used_blocks <= 15, "used blocks out of range");
    require(s.valid == (size == MEMCARD_BYTES && data[0] == 'M' && data[1] == 'C'), "wrong validity");

    const std::string path = p.string();
    const MemcardSlotConfig cfg{path.c_str(), 1, nullptr, 0};
    memcard_init_slots(nullptr, &cfg);
    const bool card = size == MEMCARD_BYTES;
    require(memcard_is_present(0) == (card ? 1 : 0), "a card file of the wrong size was taken");
    memcard_flush_all();
    require(read_all(p) == std::string(reinterpret_cast<const char*>(data), size), "the card file was changed");
    if (card) {
        static uint8_t image[MEMCARD_BYTES];
        require(memcard_export_raw(0, image) == 0 && std::memcmp(image, data, size) == 0, "the card loaded wrong");
    }
    return 0;
}
