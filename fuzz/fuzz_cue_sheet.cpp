// Feeds arbitrary text to the cue sheet parser and opens it as a disc image; files it names
// may exist in the scratch folder from earlier inputs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_files.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_path.h"
#include "runtime/disc/iso_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace KelvarothV4;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CueSheet sheet = parse_cue_text(text, kv::fuzz::work_dir());
    for (const CueTrackRef& t : sheet.tracks)
        if (t.file_index >= sheet.files.size() || t.number <= 0 || t.index01 < 0 || t.index00 < 0)
            __builtin_trap();  // every track belongs to a file and sits at a real position
    if (sheet.data_file_index() != 0 && sheet.data_file_index() >= sheet.files.size()) __builtin_trap();
    const auto cue = kv::fuzz::write_file("disc.cue", data, size);
    PS1::ISOReader r;
    if (r.Open(cue.string())) {
        uint8_t raw[2352];
        for (uint32_t lba = 0; lba < 4; ++lba) r.ReadRawSector(lba, raw);
    } else if (r.LastError().empty()) {
        __builtin_trap();  // every refusal says why
    }
    resolve_disc_path(cue);
    return 0;
}
