// ZIP package archives: any bytes are read without a crash; every entry that decodes has
// exactly its declared size.
#include "mods/mod_zip.h"

#include <cstdlib>

using namespace KelvarothV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ModBytes archive(data, data + size);
    std::vector<ZipEntry> entries;
    std::string err;
    if (!zip_read_directory(archive, entries, &err)) {
        if (err.empty()) std::abort();
        return 0;
    }
    for (const ZipEntry& e : entries) {
        if (e.is_directory) continue;
        ModBytes out;
        if (zip_entry_data(archive, e, out, &err) && out.size() != e.uncompressed_size) std::abort();
    }
    return 0;
}
