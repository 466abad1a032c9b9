// Feeds arbitrary text to the GPU word parser. An accepted text must give back the same words
// when they are written out and read again; a refused one names a line inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/core_support.h"
#include "tools/gpuwords/gpuwords.h"

using kv::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kv::gpuwords::Word> words;
    int line = 0;
    std::string reason;
    if (!kv::gpuwords::parse(text, words, &line, &reason)) {
        size_t lines = 1;
        for (char c : text) lines += c == '\n';
        require(line >= 1 && size_t(line) <= lines, "a refusal names a line outside the text");
        require(!reason.empty(), "a refusal without a reason");
        return 0;
    }
    std::string again;
    char buf[32];
    for (const kv::gpuwords::Word& w : words) {
        require(w.port == 0 || w.port == 1, "a word for neither port");
        std::snprintf(buf, sizeof buf, "gp%d %08X\n", w.port, unsigned(w.value));
        again += buf;
    }
    std::vector<kv::gpuwords::Word> back;
    require(kv::gpuwords::parse(again, back, nullptr, nullptr), "written words are refused");
    require(back.size() == words.size(), "written words read back to another count");
    for (size_t i = 0; i < back.size(); ++i)
        require(back[i].port == words[i].port && back[i].value == words[i].value, "a word changed on the way back");
    return 0;
}
