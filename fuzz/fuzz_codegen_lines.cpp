// Feeds arbitrary text to the readers of the code generator's progress lines and output notes
// (line by line, as the generate job reads them) and to the configuration's disc-list scanner.
// Every value stays within its limit, and the disc list holds at most eight paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/core_support.h"
#include "overlays/codegen_host/protocol.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kv::cg::TailNotes notes;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, std::min<size_t>(nl - pos, 16383));
        const kv::cg::ProgressLine p = kv::cg::parse_progress_line(line);
        require(p.event.size() <= 63 && p.phase.size() <= 63, "an event or phase past its limit");
        require(p.message.size() <= 239 && p.toolchain_bin.size() <= 1399, "a message or bin past its limit");
        require(p.json || (p.event.empty() && p.pct == -1.0f), "a plain line read as JSON");
        kv::cg::cli_tail_note(line, notes);
        require(notes.last.size() <= 479 && notes.last_error.size() <= 479, "a note past its limit");
        pos = nl + 1;
    }
    const std::vector<std::string> discs = kv::cg::read_disc_list(text, "/project");
    require(discs.size() <= 8, "more than eight discs");
    for (const std::string& d : discs) require(d.size() <= 1023, "a disc path past its limit");
    return 0;
}
