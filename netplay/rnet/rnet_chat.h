// The lobby chat filter: masks every listed offensive word in a UTF-8 line with one "*" per
// character, seeing through letter case, accents, look-alike digits and symbols, full-width
// forms, repeated letters and filler characters between letters. RNET_CHAT_FILTER switches
// it off.
#pragma once

#include <cstddef>

extern "C" {

// Filters the NUL-terminated text in place; the number of masked matches.
int rnet_chat_filter_apply(char* text, size_t capacity);
// Copies the source cut to capacity - 1 bytes into dst, terminated, and filters the copy.
int rnet_chat_filter_copy(const char* src, char* dst, size_t capacity);
int rnet_chat_filter_enabled();
int rnet_chat_filter_word_count();

}  // extern "C"

namespace kv::rnet {
// The built-in word list: entries separated by line feeds, "~" marks a substring word.
extern const char* const kChatWords;
// Tests: replaces the word list (null: the built-in one) and reads the switch again.
void chat_filter_reload(const char* words);
}  // namespace kv::rnet
