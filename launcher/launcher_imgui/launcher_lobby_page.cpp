// The Lobby view: seats and spectators (drag to move or swap, kick, the second player's memory
// card), the lobby chat, the room and match settings, seat swap questions and the lobby's mods;
// the chat panel and emoji glyphs are shared with the Netplay view.
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher/launcher_imgui/launcher_emoji.h"
#include "launcher/launcher_imgui/launcher_netplay_ui.h"
#include "launcher/launcher_imgui/launcher_widgets.h"

namespace {

const char* T(const char* s) { return launcher_i18n_text(s); }


// Seconds on the steady clock, so a change of the system's wall time cannot stretch or cut short
// the swap refusal window that is measured with it. The value has meaning only when compared with
// another reading from this function.
double ui_clock() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// End of the refusal window in ui_clock() seconds. It starts at 0, which means no window is
// running. "Keep my seat" sets it 30 seconds ahead; until then draw_swap_dialog answers swap
// requests with a refusal by itself, and draw_seats_column shows the countdown.
double s_swap_decline_until = 0;

// A model without a profile, or a profile without an id, counts as not PSX, so the memory card and
// BIOS parts of the page stay hidden for it.
bool is_psx(const LauncherModel* m) { return m->profile && m->profile->id && std::strcmp(m->profile->id, "psx") == 0; }

// The dashboard's slot-1 card is enabled and not found bad.
bool own_card_ok(const LauncherModel* m) {
    if (!m->settings.memcard_enabled[0]) return false;
    // A blank path or a card that has not been inspected yet counts as good. The result is false
    // here only for a card with a path that was inspected and came out invalid.
    return !m->settings.memcard_path[0][0] || !m->memcard_inspected[0] || m->memcard_valid[0];
}

// ---- emoji sprites ------------------------------------------------------------------------------

struct EmojiSprite {
    // The original UTF-8 bytes of the emoji. This is also the key in g_emoji_lookup and what
    // emoji_restore puts back in place of the sprite's code point.
    std::string sequence;
    // Always 0xF0000 plus the sprite's index in g_emoji_sprites. emoji_restore subtracts 0xF0000
    // to find the entry again, so the two must stay in step.
    uint32_t codepoint;
    int width, height;
    // RGBA bytes, width * height * 4 of them; empty when the render failed.
    std::vector<uint8_t> pixels;
    // False when no renderer could draw the sequence. The entry is kept all the same, so the
    // failed render is remembered and not tried again each frame.
    bool valid;
    int atlas_rect;
};
// Append only. Code points already placed in input buffers are indexes into this vector, so
// removing or reordering an entry would turn shown text into other emoji when it is restored.
std::vector<EmojiSprite> g_emoji_sprites;
// Maps a sequence to its index in g_emoji_sprites. It holds indexes and not pointers because
// push_back may move the sprites in memory.
std::map<std::string, size_t> g_emoji_lookup;
int g_emoji_px = 0;
// Raised when a sprite with pixels is added, so that the font atlas can be brought up to date with
// glyphs it does not hold yet.
bool g_emoji_atlas_dirty = false;
// The last index is 65532, which gives code point U+FFFFC. That keeps the sprites inside the
// private use range of plane 15, where they cannot collide with assigned characters.
constexpr size_t kMaxSprites = 65533;

// Writes the four-byte UTF-8 form without a terminator, so c must lie in 0x10000 to 0x10FFFF and
// out needs room for four bytes. For example 0xF0000 becomes F3 B0 80 80, and emoji_restore's bit
// arithmetic turns those bytes back into 0xF0000.
size_t put_utf8(uint32_t c, char* out) {
    out[0] = char(0xF0 | (c >> 18));
    out[1] = char(0x80 | ((c >> 12) & 0x3F));
    out[2] = char(0x80 | ((c >> 6) & 0x3F));
    out[3] = char(0x80 | (c & 0x3F));
    return 4;
}

// The sprite code point of a sequence, 0 when it stays as its bytes.
uint32_t sprite_for(const char* seq, size_t len) {
    // Without a pixel size nothing can be rendered. Returning before the cache is touched matters:
    // otherwise the sequence would be stored as failed and stay plain text after a size has been
    // set.
    if (g_emoji_px < 1) return 0;
    const std::string key(seq, len);
    const auto it = g_emoji_lookup.find(key);
    if (it != g_emoji_lookup.end()) return g_emoji_sprites[it->second].valid ? g_emoji_sprites[it->second].codepoint : 0;
    // A full table leaves further new sequences as their own bytes; those already cached were
    // answered above and keep working.
    if (g_emoji_sprites.size() >= kMaxSprites) return 0;
    // The code point is taken from the current size, which is the index this sprite gets in the
    // push_back below. The first sprite is U+F0000, the fourth U+F0003. Nothing may be appended
    // between this line and that push_back.
    EmojiSprite s{key, uint32_t(0xF0000 + g_emoji_sprites.size()), 0, 0, {}, false, -1};
    EmojiImage img{};
    if (recomp_emoji_render(seq, len, g_emoji_px, &img)) {
        s.width = img.width;
        s.height = img.height;
        // Copies the pixels into the sprite's own storage, because the renderer's image is
        // released two lines further down with recomp_emoji_free.
        s.pixels.assign(img.pixels, img.pixels + size_t(img.width) * size_t(img.height) * 4);
        s.valid = true;
        recomp_emoji_free(&img);
        g_emoji_atlas_dirty = true;
    }
    // Must come before the push_back, while size() is still the new sprite's index. A failed
    // render is recorded here too and uses up an index, though its code point is not handed out.
    g_emoji_lookup[key] = g_emoji_sprites.size();
    g_emoji_sprites.push_back(std::move(s));
    return g_emoji_sprites.back().valid ? g_emoji_sprites.back().codepoint : 0;
}

}  // namespace

// Takes effect for sequences rendered from now on; sprites already in the cache keep their pixels.
// A value below 1 makes sprite_for return 0, so texts then keep their emoji as plain bytes.
void emoji_set_pixel_size(int px) { g_emoji_px = px; }
size_t emoji_sprite_count(void) { return g_emoji_sprites.size(); }

// Turns typed text into display text: it walks from one emoji sequence to the next, copies the
// plain text between them and writes one private code point for each sequence that has a sprite. A
// sequence without one is copied as it is. The result is terminated and at most size - 1 bytes
// long; a null text gives an empty string. emoji_restore is the way back.
void emoji_display(const char* text, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = '\0';
    if (!text) return;
    const size_t n = std::strlen(text);
    size_t o = 0, at = 0;
    // Copies as much as fits while keeping one byte for the terminator. It returns false when the
    // piece had to be cut, which ends the loop in the caller.
    auto copy = [&](const char* p, size_t len) {
        const size_t room = size - 1 - o;
        const size_t k = std::min(len, room);
        std::memcpy(out + o, p, k);
        o += k;
        return k == len;
    };
    while (at < n && o < size - 1) {
        size_t pos = 0, len = 0;
        // No further emoji: the rest of the text is copied in one go. The zero length test is
        // needed as well, since an empty match at the current position would leave at unchanged
        // and the loop would not end.
        if (!recomp_emoji_scan(text, n, at, &pos, &len) || len == 0) {
            copy(text + at, n - at);
            break;
        }
        if (!copy(text + at, pos - at)) break;
        const uint32_t cp = sprite_for(text + pos, len);
        if (cp) {
            // A sprite code point is written whole or not at all. With three bytes left the text
            // ends before the emoji, because part of a four-byte character could not be shown or
            // restored.
            if (size - 1 - o < 4) break;
            o += put_utf8(cp, out + o);
        } else if (!copy(text + pos, len)) {
            break;
        }
        // Continues after the whole sequence, which may span several code points. A flag, for
        // instance, is two letters of four bytes each, so at moves on by eight.
        at = pos + len;
    }
    out[o] = '\0';
}

// Replaces sprite code points with the sequences they stand for and copies other characters
// unchanged. There is no size parameter: up to 1023 bytes and a terminator are written, so out
// must hold at least 1024 bytes and must not be null. Text that would pass that limit stops before
// the character that does not fit.
void emoji_restore(const char* text, char* out) {
    constexpr size_t kCap = 1023;
    size_t o = 0;
    out[0] = '\0';
    if (!text) return;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n;) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t len = 1;
        // The lead byte gives the character length, provided that many bytes are left. A stray
        // continuation byte, or a lead byte cut off by the end of the text, falls through with
        // length 1 and is copied as a single byte.
        if (b >= 0xC0 && b <= 0xDF && i + 2 <= n) len = 2;
        else if (b >= 0xE0 && b <= 0xEF && i + 3 <= n) len = 3;
        else if (b >= 0xF0 && b <= 0xF7 && i + 4 <= n) len = 4;
        const char* piece = text + i;
        size_t piece_len = len;
        if (len == 4) {
            const uint32_t c = (uint32_t(b & 0x07) << 18) | (uint32_t(text[i + 1] & 0x3F) << 12) |
                               (uint32_t(text[i + 2] & 0x3F) << 6) | uint32_t(text[i + 3] & 0x3F);
            // The upper bound is the number of sprites made so far, so a private code point beyond
            // it is not looked up and passes through as ordinary text. With three sprites, U+F0002
            // is replaced and U+F0003 is copied.
            if (c >= 0xF0000 && c < 0xF0000 + g_emoji_sprites.size()) {
                const std::string& seq = g_emoji_sprites[c - 0xF0000].sequence;
                piece = seq.data();
                piece_len = seq.size();
            }
        }
        // The test uses the length of the restored sequence and not of the four bytes read, since
        // one sprite can grow into a much longer sequence.
        if (o + piece_len > kCap) break;
        std::memcpy(out + o, piece, piece_len);
        o += piece_len;
        i += len;
    }
    out[o] = '\0';
}

// Runs after each edit of a text field and swaps freshly typed emoji for sprites. It restores the
// whole buffer first and converts it again, so that a character typed behind an existing sprite
// can join its sequence; two flag letters typed one after the other become a single flag this way.
int emoji_input_callback(ImGuiInputTextCallbackData* d) {
    if (d->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
    char typed[1024], shown[1024];
    emoji_restore(d->Buf, typed);
    emoji_display(typed, shown, sizeof shown);
    const size_t len = std::strlen(shown);
    // Leaves the field alone when nothing changes, which also keeps the cursor and selection. It
    // does the same when the converted text would not fit, because BufSize includes the
    // terminator.
    if (std::strcmp(shown, d->Buf) == 0 || len >= size_t(d->BufSize)) return 0;
    char prefix[1024], typed_prefix[1024], shown_prefix[1024];
    // Only the text before the cursor matters for the new cursor position. It is converted by the
    // same two steps as the full text, and the length of the result is where the cursor goes. If
    // eight bytes before the cursor become one sprite, the cursor moves from 8 to 4.
    const size_t cur = std::min<size_t>(std::min(size_t(std::max(0, d->CursorPos)), size_t(d->BufTextLen)), 1023);
    std::memcpy(prefix, d->Buf, cur);
    prefix[cur] = '\0';
    emoji_restore(prefix, typed_prefix);
    emoji_display(typed_prefix, shown_prefix, sizeof shown_prefix);
    // The edit goes through DeleteChars and InsertChars because these update ImGui's text length
    // and mark the buffer as changed. Both also move the cursor, so the position has to be set
    // after them.
    d->DeleteChars(0, d->BufTextLen);
    d->InsertChars(0, shown);
    d->CursorPos = d->SelectionStart = d->SelectionEnd = int(std::strlen(shown_prefix));
    return 0;
}

// Draws the flag for a two-letter code and stays on the same line, so the caller's next text
// follows it. A code that is null or does not start with two ASCII letters draws nothing and
// leaves the layout untouched.
void np_draw_country_flag(const LauncherTheme* th, const char* code) {
    if (!code) return;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // The order matters for an empty string: its first byte fails the letter test, so the second
    // one is not read.
    if (!letter(code[0]) || !letter(code[1])) return;
    const char a = char(std::toupper(static_cast<unsigned char>(code[0])));
    const char b = char(std::toupper(static_cast<unsigned char>(code[1])));
    // A flag sprite is used when the bundled sheet has this country or when a back end other than
    // DirectWrite can draw it. Windows' own emoji font has no country flags, so there the code
    // falls back to the letters in brackets unless the sheet helps out.
    if (recomp_emoji_flags_has(a, b) ||
        (recomp_emoji_backend_available() && std::strcmp(recomp_emoji_backend_name(), "directwrite") != 0)) {
        char seq[9], shown[32];
        // A flag is written as two regional indicator characters, counted from 0x1F1E6 for A. For
        // "us", U is 20 places after A and gives 0x1F1FA, and S is 18 places after and gives
        // 0x1F1F8. The two take eight bytes, plus the terminator.
        put_utf8(0x1F1E6 + uint32_t(a - 'A'), seq);
        put_utf8(0x1F1E6 + uint32_t(b - 'A'), seq + 4);
        seq[8] = '\0';
        emoji_display(seq, shown, sizeof shown);
        ImGui::TextUnformatted(shown);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%c%c", a, b);
    } else {
        ImGui::TextColored(v4(th->text_muted), "[%c%c]", a, b);
    }
    ImGui::SameLine(0, 6);
}

// ---- chat -------------------------------------------------------------------------------------------

bool np_chat_submit(ChatSend send, void* user, char* input, size_t size, const char* failure) {
    const char* start = input;
    while (*start == ' ') ++start;
    size_t len = std::strlen(start);
    while (len > 0 && start[len - 1] == ' ') --len;
    if (len == 0) return false;
    std::string trimmed(start, len);
    char typed[1024];
    // The input field holds sprite code points, and these are indexes into this process's own
    // sprite list. Other players need the real emoji sequences, so the text is restored before it
    // is sent.
    emoji_restore(trimmed.c_str(), typed);
    if (!send || send(user, typed) != 0) {
        np_put(g_npui.status, failure);
        return false;
    }
    if (size) input[0] = '\0';
    return true;
}

// Draws a title, a scrolling log and an input row for any chat source given as callbacks. The
// caller owns input, seen and focus, and they must live across frames: seen holds the last
// sequence number scrolled to, and focus asks for the cursor in the input field. PushID keeps the
// fixed widget names of two panels apart.
void draw_chat_panel_io(LauncherModel*, const LauncherTheme* th, void* user, int (*send)(void*, const char*),
                        int (*count)(void*), int (*get)(void*, int, RecompLauncherCNetplayChatMessage*), const char* id,
                        const char* title, const char* empty, const char* hint, const char* failure, char* input,
                        size_t size, int* seen, bool* focus) {
    ImGui::PushID(id);
    ImGui::TextColored(v4(th->eyebrow), "%s", title);
    ImGui::Spacing();
    // Leaves the frame height and 10 pixels below the log for the input row. In a very low window
    // the log still gets 80 pixels, and the row then lies beyond the visible area.
    const float log_h = std::max(80.0f, ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeight() + 10));
    ImGui::BeginChild("##chat_log", ImVec2(0, log_h), true);
    ImGui::PushTextWrapPos(0);
    const int n = count ? count(user) : 0;
    int last_seq = 0;
    if (n <= 0) {
        ImGui::TextColored(v4(th->text_muted), "%s", empty);
    } else {
        for (int i = 0; i < n; ++i) {
            // A message that cannot be fetched is skipped and does not count as the last one seen.
            RecompLauncherCNetplayChatMessage msg{};
            if (!get || !get(user, i, &msg)) continue;
            last_seq = msg.seq;
            char text[640];
            emoji_display(msg.text, text, sizeof text);
            if (msg.is_system) {
                ImGui::TextColored(v4(th->text_muted), "%s", text);
                continue;
            }
            char name[128];
            emoji_display(msg.author[0] ? msg.author : "?", name, sizeof name);
            ImGui::TextColored(v4(msg.is_self ? th->ok : th->accent), "%s", name);
            ImGui::SameLine(0, 6);
            // Chat is shown as typed: never formatted.
            ImGui::TextUnformatted(text);
        }
    }
    // Scrolls to the newest line only when the last sequence number changed. Doing it each frame
    // would pull the user back down while they read older messages. It has to run before EndChild,
    // as it acts on the log's own scroll position.
    if (last_seq != *seen) {
        ImGui::SetScrollHereY(1.0f);
        *seen = last_seq;
    }
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    // SetKeyboardFocusHere applies to the next widget, so this block must stay directly before the
    // input field. The request is cleared once it has been used.
    if (*focus) {
        ImGui::SetKeyboardFocusHere();
        *focus = false;
    }
    // The 80 pixels left free are the 8 pixel gap and the 72 pixel Send button.
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 80);
    const bool enter = ImGui::InputTextWithHint("##chat_edit", hint, input, size,
                                                ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit,
                                                emoji_input_callback);
    // Enter ends the editing of the field, so focus is requested again for the next frame and the
    // user can go on typing.
    if (enter) *focus = true;
    ImGui::SameLine(0, 8);
    const bool click = ImGui::Button(T("Send"), ImVec2(72, 0));
    if (enter || click) np_chat_submit(send, user, input, size, failure);
    ImGui::PopID();
}

// ---- snapshot -----------------------------------------------------------------------------------------

void np_lobby_snapshot(LauncherModel* m, LobbySnapshot* s) {
    // The struct is cleared byte by byte, so it must hold nothing but plain data; a std::string or
    // vector member would be broken by this.
    std::memset(s, 0, sizeof *s);
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) {
        s->seat_count = 2;
        return;
    }
    void* u = cb->user;
    s->is_host = cb->is_host && cb->is_host(u);
    const int n = cb->member_count ? cb->member_count(u) : 0;
    int seats = 0;
    const int max_slots = cb->lobby_max_slots ? cb->lobby_max_slots(u) : 0;
    // The seat count comes from the room when it reports more than one slot, and that number is
    // remembered in seat_hint for times when it does not. Without either, the model's player count
    // decides: 0 gives 2, 1 is raised to 2, and 12 is lowered to 8.
    if (max_slots > 1) {
        seats = max_slots;
        g_npui.seat_hint = max_slots;
    } else if (g_npui.seat_hint >= 1) {
        seats = g_npui.seat_hint;
    } else {
        seats = m->player_count < 1 ? 2 : std::clamp(m->player_count, 2, 8);
    }
    s->seat_count = std::clamp(seats, 2, 8);
    if (cb->lobby_allow_spectators && cb->lobby_allow_spectators(u)) {
        s->spectator_capacity = cb->lobby_max_spectators ? std::min(cb->lobby_max_spectators(u), 4) : 0;
        s->spectator_base = cb->spectator_slot ? cb->spectator_slot(u, 0) : 0;
        // Spectators share one slot numbering with the players, starting at spectator_base. A
        // missing base or one below 1 would make both tables claim slot 0, so the spectator table
        // is dropped then.
        if (!cb->spectator_slot || s->spectator_base < 1) s->spectator_capacity = 0;
        s->spectator_capacity = std::max(0, s->spectator_capacity);
    }
    for (int i = 0; i < n && cb->member_get; ++i) {
        RecompLauncherCNetplayMember mem{};
        if (!cb->member_get(u, i, &mem)) continue;
        if (mem.is_spectator) {
            // With a base of 8, a spectator in slot 9 gets place 1. Places outside the capacity
            // are skipped, so nothing is written past the table.
            const int place = mem.seat - s->spectator_base;
            if (place < 0 || place >= s->spectator_capacity) continue;
            s->spectators[place] = mem;
            // An entry without a name is stored but counts as an empty place.
            s->spectator_present[place] = mem.name[0] != '\0';
        } else if (mem.seat >= 0 && mem.seat < 8) {
            s->seats[mem.seat] = mem;
            s->seat_present[mem.seat] = mem.name[0] != '\0';
        }
    }
    for (int i = 0; i < s->seat_count; ++i) {
        if (!s->seat_present[i]) continue;
        ++s->seated;
        const RecompLauncherCNetplayMember& mem = s->seats[i];
        // The host is not waited for, whatever its ready mark says.
        if (mem.ready || mem.is_host) continue;
        ++s->not_ready_count;
        const size_t used = std::strlen(s->not_ready_names);
        // Appends to the names already there, with a comma from the second one on. snprintf always
        // terminates, so used stays below the buffer size and the remaining room is at least 1;
        // names that no longer fit are cut.
        std::snprintf(s->not_ready_names + used, sizeof s->not_ready_names - used, "%s%s", used ? ", " : "", mem.name);
    }
}

// ---- drops --------------------------------------------------------------------------------------------

bool np_lobby_drop(LauncherModel* m, const LobbySnapshot& s, const LobbyTable* tables, int table_count, int from,
                   int target_table, int row) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb || target_table < 0 || target_table >= table_count) return false;
    void* u = cb->user;
    const LobbyTable& tt = tables[target_table];
    const int to = tt.first_slot + row;
    const LobbyTable* src = nullptr;
    // Finds the table that owns the slot. With two player seats and spectators from slot 8 on,
    // slot 1 belongs to the first table and slot 9 to the second. A slot that no table owns leaves
    // src null and the drop is ignored.
    for (int i = 0; i < table_count; ++i)
        if (from >= tables[i].first_slot && from < tables[i].first_slot + tables[i].count) src = &tables[i];
    if (!src || !src->rows || from == to) return false;
    const RecompLauncherCNetplayMember& mover = src->rows[from - src->first_slot];
    const RecompLauncherCNetplayMember& target = tt.rows[row];
    const bool target_present = tt.present[row];
    const bool crossing = src->spectator || tt.spectator;
    const bool can_spectate = cb->host_can_spectate && cb->host_can_spectate(u);
    char msg[160];
    // The host uses move_member for others without asking them. For its own row it does so only
    // between the tables and only if the host may spectate; a host changing player seats goes
    // through the self move and swap path below, like a guest.
    if (s.is_host && cb->move_member && (!mover.is_self || (crossing && can_spectate))) {
        if (cb->move_member(u, from, to) != 0) {
            std::snprintf(msg, sizeof msg, T("Could not move %s to %s%d."), mover.name, tt.prefix, row + 1);
            np_put(g_npui.status, msg);
        }
        return true;
    }
    if (!mover.is_self) return false;
    auto move_self = [&] {
        if (!cb->seat_move_self || cb->seat_move_self(u, to) != 0) {
            std::snprintf(msg, sizeof msg, T("Could not move to %s%d (seat refused by the host)."), tt.prefix, row + 1);
            np_put(g_npui.status, msg);
        }
    };
    // The flag decides what happens when the room has no swap requests: a drop between the tables
    // reports the place as taken, while a drop within one table ends silently.
    auto ask_swap = [&](bool missing_is_taken) {
        if (!cb->seat_swap_request) {
            if (missing_is_taken) {
                std::snprintf(msg, sizeof msg, T("%s%d is taken."), tt.prefix, row + 1);
                np_put(g_npui.status, msg);
            }
            return;
        }
        if (cb->seat_swap_request(u, to) != 0) {
            std::snprintf(msg, sizeof msg, T("Could not ask %s to swap seats."), target.name);
            np_put(g_npui.status, msg);
        }
    };
    if (crossing) {
        // Two drops would put the host among the spectators: the host dragging itself there, and a
        // spectator swapping with the seated host. Both are refused here unless the room can run a
        // match that way.
        const bool host_to_spectators = s.is_host && tt.spectator;
        const bool guest_onto_host = !s.is_host && src->spectator && !tt.spectator && target_present && target.is_host;
        if ((host_to_spectators || guest_onto_host) && !can_spectate) {
            np_put(g_npui.status, T("This room cannot run the match with the host in the spectator table."));
            return false;
        }
        if (target_present)
            ask_swap(true);
        else
            move_self();
        return true;
    }
    if (target_present)
        ask_swap(false);
    else
        move_self();
    return true;
}

namespace {

// ---- seat tables ------------------------------------------------------------------------------------

LobbySnapshot s_snap;
// Index 0 is the player table and index 1 the spectator table, when there is one. draw_lobby_seats
// is called with these fixed indexes, so the order must stay.
LobbyTable s_tables[2];
int s_table_count = 0;

void draw_grip(ImVec2 centre, ImU32 colour) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = -1; i <= 1; ++i)
        dl->AddLine(ImVec2(centre.x - 7, centre.y + i * 4.0f), ImVec2(centre.x + 7, centre.y + i * 4.0f), colour, 1.5f);
}

// Draws the second player's card as a small icon behind the name, handles the click on it and
// explains its state in a tooltip. The member itself switches its offer on or off, while the host
// switches the permission for guest cards.
void draw_memcard_icon(LauncherModel* m, const LauncherTheme* th, const RecompLauncherCNetplayMember& mem) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    // A room without this callback has no such permission, so guest cards count as allowed.
    const bool allowed = cb->guest_memcard_get ? cb->guest_memcard_get(u) != 0 : true;
    const bool reported = mem.memcard_offer_valid && mem.memcard_has_card;
    // The card is in use only when three things agree: its owner reported one, the owner shares it
    // and the host allows it.
    const bool active = reported && mem.memcard_share && allowed;
    // The owner can click once a card is reported. The host can click to allow cards again or to
    // turn off one that is in use, but not to switch on an offer the guest has not made.
    const bool clickable = (mem.is_self && reported) || (s_snap.is_host && (!allowed || active));
    ImGui::SameLine(0, 10);
    const float line = ImGui::GetTextLineHeight();
    // Centres the 18 pixel icon on the text line. With a line height of 16 it moves up by 1 pixel.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (line - 18) / 2);
    const bool pressed = ImGui::InvisibleButton("##p2_memcard", ImVec2(26, 18));
    const bool hovered = ImGui::IsItemHovered();
    if (hovered && clickable) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const float w = b.x - a.x, h = b.y - a.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 outline;
    if (active) {
        dl->AddRectFilled(a, b, col(th->accent, th->accent.a * (hovered ? 0.55f : 0.35f)), 0.18f * h);
        // The faint border colour stands for nothing to bring. The muted colour of the last branch
        // is for a card that exists but is not in use, or one the host does not allow.
        outline = col(th->accent);
    } else if ((!mem.memcard_offer_valid || allowed) && !reported) {
        outline = col(th->border);
    } else {
        outline = (hovered && clickable) ? col(th->text) : col(th->text_muted);
    }
    dl->AddRect(a, b, outline, 0.18f * h, 0, 1.5f);
    dl->AddRectFilled(ImVec2(a.x + 0.16f * w, a.y + 0.24f * h), ImVec2(b.x - 0.16f * w, a.y + 0.5f * h), outline, 0.09f * h);
    dl->AddRectFilled(ImVec2(a.x + 0.16f * w, b.y - 0.22f * h), ImVec2(a.x + 0.58f * w, b.y - 1.5f), outline);
    if (pressed && clickable) {
        if (mem.is_self) {
            // Sends the fresh state of the own card together with the opposite of the current
            // sharing mark. The icon changes when the member data in a later snapshot does.
            if (cb->memcard_offer_set) cb->memcard_offer_set(u, own_card_ok(m) ? 1 : 0, mem.memcard_share ? 0 : 1);
        } else if (cb->guest_memcard_set) {
            cb->guest_memcard_set(u, active ? 0 : 1);
        }
    }
    if (!hovered) return;
    char tip[512];
    if (active)
        std::snprintf(tip, sizeof tip,
                      T("P2's memory card is in: %s brings their slot-1 card and it becomes\nslot 2 for everyone this "
                        "match. The host's slot-2 card is not used.%s"),
                      mem.name, clickable ? T("\nClick to turn it off.") : "");
    else if (mem.memcard_offer_valid && !allowed)
        std::snprintf(tip, sizeof tip,
                      T("Guest memory cards are turned off by the host — the match uses the\nhost's slot choices only.%s"),
                      s_snap.is_host ? T("\nClick to allow P2's card.") : "");
    else if (!mem.memcard_offer_valid)
        std::snprintf(tip, sizeof tip, T("%s's launcher cannot bring a memory card (older build)."), mem.name);
    else if (mem.memcard_has_card)
        std::snprintf(tip, sizeof tip, "%s",
                      mem.is_self ? T("Bring your memory card: your slot-1 card becomes slot 2 for\neveryone this match "
                                      "(needed for games like Marrowdeck where each\nplayer duels from their own card). "
                                      "Click to turn it on.")
                                  : "");
    else
        std::snprintf(tip, sizeof tip, "%s",
                      mem.is_self ? T("No memory card enabled in your slot 1. Enable one on the\ndashboard to bring it to "
                                      "the match.")
                                  : "");
    // Replaces the text for somebody else's card that is allowed but not in use. The branches
    // above leave the text empty in just these cases, so without this block the tooltip would be
    // blank.
    if (!mem.is_self && mem.memcard_offer_valid && !active && allowed) {
        if (mem.memcard_has_card)
            std::snprintf(tip, sizeof tip, T("%s has a memory card but has not offered it. Only %s can turn\nthat on."),
                          mem.name, mem.name);
        else
            std::snprintf(tip, sizeof tip, T("%s has no slot-1 memory card to bring."), mem.name);
    }
    ImGui::SetTooltip("%s", tip);
}

// Draws one of the two tables, chosen by which, and takes part in moving members: each row is a
// drop target, and the grip at its start is the drag source. The drop goes to np_lobby_drop with
// the slot from the payload and this table and row.
void draw_lobby_seats(LauncherModel* m, const LauncherTheme* th, const char* id, const char* label, int which) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    const LobbyTable& t = s_tables[which];
    if (label) ImGui::TextColored(v4(th->text_muted), "%s", label);
    if (!ImGui::BeginTable(id, 6, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH | ImGuiTableFlags_SizingStretchProp))
        return;
    ImGui::TableSetupColumn("##move", ImGuiTableColumnFlags_WidthFixed, 32);
    ImGui::TableSetupColumn(T("Slot"), ImGuiTableColumnFlags_WidthFixed, 40);
    ImGui::TableSetupColumn(t.spectator ? T("Spectator") : T("Player"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(T("Status"), ImGuiTableColumnFlags_WidthFixed, 100);
    ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 72);
    ImGui::TableSetupColumn(T("Kick"), ImGuiTableColumnFlags_WidthFixed, 56);
    ImGui::TableHeadersRow();
    const float pad = (42 - ImGui::GetTextLineHeight()) / 2;
    for (int r = 0; r < t.count; ++r) {
        const int slot = t.first_slot + r;
        const RecompLauncherCNetplayMember& mem = t.rows[r];
        const bool present = t.present[r];
        // Slot numbers differ between the two tables, so they also keep the equal widget names in
        // the rows apart.
        ImGui::PushID(slot);
        ImGui::TableNextRow(0, 42);
        ImGui::TableNextColumn();
        const ImVec2 cell = ImGui::GetCursorPos();
        // An invisible selectable over the full row makes the whole row accept a drop. It allows
        // overlap so that the grip, the card icon and the kick button drawn on top still get the
        // mouse. BeginDragDropTarget refers to the last item and so has to follow directly.
        ImGui::Selectable("##member_row_drop", false,
                          ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowItemOverlap, ImVec2(0, 42));
        if (ImGui::BeginDragDropTarget()) {
            if (const ImGuiPayload* p = ImGui::AcceptDragDropPayload("NETPLAY_MEMBER_SLOT")) {
                int from = 0;
                // The payload is the dragged slot as a plain int, written by the drag source
                // below. The type there and here must stay the same.
                std::memcpy(&from, p->Data, sizeof from);
                np_lobby_drop(m, s_snap, s_tables, s_table_count, from, which, r);
            }
            ImGui::EndDragDropTarget();
        }
        // Goes back to the start of the cell, so that the grip lies on top of the selectable and
        // not below it.
        ImGui::SetCursorPos(cell);
        // The host can drag any present member if the room supports moves. Others can drag just
        // their own row, and only when the room offers a self move or a swap request. Other grips
        // are drawn in the fainter border colour.
        const bool draggable = present && ((s_snap.is_host && cb->move_member) ||
                                           (mem.is_self && (cb->seat_move_self || cb->seat_swap_request)));
        ImGui::InvisibleButton("##member_drag_handle", ImVec2(28, 42));
        const ImVec2 c((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        // The grip is painted straight into the draw list and adds no item, so the hover and drag
        // tests below still refer to the handle button.
        draw_grip(c, draggable ? col(th->text_muted) : col(th->border));
        if (draggable) {
            if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (ImGui::BeginDragDropSource()) {
                ImGui::SetDragDropPayload("NETPLAY_MEMBER_SLOT", &slot, sizeof slot);
                ImGui::Text("%s%d", t.prefix, r + 1);
                ImGui::SameLine(0, 28);
                ImGui::TextUnformatted(mem.name);
                ImGui::SameLine(0, 28);
                ImGui::TextColored(v4(th->ok), "%s", mem.is_host ? T("Host") : t.spectator ? T("Watching") : T("Connected"));
                ImGui::EndDragDropSource();
            }
        }
        ImGui::TableNextColumn();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
        ImGui::Text("%s%d", t.prefix, r + 1);
        ImGui::TableNextColumn();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
        if (present) {
            np_draw_country_flag(th, mem.country);
            char name[256];
            emoji_display(mem.name, name, sizeof name);
            ImGui::TextUnformatted(name);
            // Only slot 1, the second player's seat, can bring a card, and only in a PSX game
            // whose room supports the offer.
            if (!t.spectator && slot == 1 && cb->memcard_offer_set && is_psx(m)) draw_memcard_icon(m, th, mem);
        } else {
            ImGui::TextColored(v4(th->text_muted), "%s", t.spectator ? T("Open seat") : T("Open slot"));
        }
        ImGui::TableNextColumn();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
        if (present) {
            if (mem.is_host)
                ImGui::TextColored(v4(th->ok), "%s", T("Host"));
            else if (t.spectator)
                ImGui::TextColored(v4(th->text_muted), "%s", T("Watching"));
            else
                ImGui::TextColored(v4(th->ok), "%s", T("Connected"));
            if (ImGui::IsItemHovered()) {
                if (t.spectator)
                    ImGui::SetTooltip("%s", T("Runs the match in sync. Its controllers do not reach the game."));
                else if (mem.bios_offer_valid)
                    ImGui::SetTooltip(T("BIOS: %s%s"), mem.bios_prefers_openbios ? "OpenBIOS" : "SCPH-1001",
                                      mem.bios_can_scph1001 ? "" : T(" (no SCPH dump)"));
            }
        } else {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Waiting"));
        }
        ImGui::TableNextColumn();
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
        // The own row and a negative value, which stands for no measurement, show a dash.
        if (present && !mem.is_self && mem.latency_ms >= 0)
            ImGui::Text("%d ms", mem.latency_ms);
        else
            ImGui::TextColored(v4(th->text_muted), "—");
        ImGui::TableNextColumn();
        // Centres the 34 pixel button in the 42 pixel row: 4 pixels above and 4 below. Across, a
        // cell with 56 pixels free shifts it by 11.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (ImGui::GetContentRegionAvail().x - 34) / 2);
        const char* boot = "\xF0\x9F\xA5\xBE";
        if (s_snap.is_host && present && !mem.is_host && cb->kick_member) {
            if (ImGui::Button("##kick", ImVec2(34, 34))) cb->kick_member(u, slot);
            // The button has only a hidden label, so the symbol is measured and painted over it by
            // hand to sit in its middle.
            const ImVec2 a = ImGui::GetItemRectMin(), sz = ImGui::CalcTextSize(boot);
            ImGui::GetWindowDrawList()->AddText(ImVec2(a.x + (34 - sz.x) / 2, a.y + (34 - sz.y) / 2), col(th->text), boot);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Kick player"));
        } else {
            // The same space is filled when kicking is not possible, so rows keep their layout,
            // and the item gives the tooltip something to refer to.
            ImGui::Dummy(ImVec2(34, 34));
            const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax(), sz = ImGui::CalcTextSize(boot);
            ImGui::GetWindowDrawList()->AddRect(a, b, col(th->border), ImGui::GetStyle().FrameRounding);
            ImGui::GetWindowDrawList()->AddText(ImVec2(a.x + (34 - sz.x) / 2, a.y + (34 - sz.y) / 2), col(th->text_muted),
                                                boot);
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                // The reasons are tested in order of importance. The last one is reached only when
                // the host looks at a present guest and the room has no kick callback.
                const char* why = !s_snap.is_host ? "Only the host can kick"
                                  : !present      ? (t.spectator ? "Open seat" : "Open slot")
                                  : mem.is_host   ? "Cannot kick the host"
                                                  : "Kick unavailable";
                ImGui::SetTooltip("%s", T(why));
            }
        }
        ImGui::PopID();
    }
    ImGui::EndTable();
}

void wrapped(const LauncherColor& c, const char* text) {
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(v4(c), "%s", text);
    ImGui::PopTextWrapPos();
}

void draw_seats_column(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    ImGui::TextColored(v4(th->eyebrow), "%s", T("PLAYERS"));
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), T("  %d / %d seated"), s_snap.seated, s_snap.seat_count);
    if (g_npui.status[0]) wrapped(th->warn, g_npui.status);
    draw_lobby_seats(m, th, "lobby_players", s_snap.spectator_capacity > 0 ? T("Players") : nullptr, 0);
    const bool psx = is_psx(m);
    if (s_snap.seat_count > 1 && s_snap.seat_present[1] && cb->memcard_offer_set && psx) {
        const RecompLauncherCNetplayMember& p2 = s_snap.seats[1];
        // The same condition as active in draw_memcard_icon. If one changes, the other has to
        // follow, or the note and the icon will disagree.
        if (p2.memcard_offer_valid && p2.memcard_has_card && p2.memcard_share &&
            (!cb->guest_memcard_get || cb->guest_memcard_get(u))) {
            char note[200];
            std::snprintf(note, sizeof note, T("P2 (%s) brings their memory card — it is slot 2 for everyone this match."),
                          p2.name);
            ImGui::TextColored(v4(th->text_muted), "%s", note);
        }
    }
    if (s_snap.spectator_capacity > 0) {
        draw_lobby_seats(m, th, "lobby_spectators", T("Spectators"), 1);
        for (int i = 0; i < s_snap.spectator_capacity; ++i)
            if (s_snap.spectator_present[i] && s_snap.spectators[i].is_host) {
                wrapped(th->text_muted,
                        s_snap.is_host ? T("You are hosting from the spectator table: you keep save states and the host "
                                           "controls; your controller is not in the game.")
                                       : T("The host is spectating and still runs the match."));
                break;
            }
    }
    if (psx) {
        // Works out which BIOS the session will use from what the seated players offered. The text
        // appears only when the host has a seat; a host among the spectators is not part of this
        // loop.
        bool any = false, host_seated = false, openbios = false, all_retail = true;
        for (int i = 0; i < s_snap.seat_count; ++i) {
            if (!s_snap.seat_present[i]) continue;
            const RecompLauncherCNetplayMember& mem = s_snap.seats[i];
            any = true;
            if (mem.is_host) {
                host_seated = true;
                // A host that sent no BIOS information counts as choosing OpenBIOS. That choice is
                // shown first, before it matters what the others have.
                openbios = !mem.bios_offer_valid || mem.bios_prefers_openbios;
            }
            // One seated player without the SCPH1001 image, or without any report, is enough to
            // lose the proprietary BIOS for the session.
            if (!(mem.bios_offer_valid && mem.bios_can_scph1001)) all_retail = false;
        }
        if (any && host_seated) {
            const char* note = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
            std::string text;
            if (openbios)
                text = std::string(T("Host has selected OpenBIOS for this session.")) + note;
            else if (all_retail)
                text = std::string(T("All users agree on proprietary BIOS SCPH1001.bin for this session.")) + note;
            else
                text = std::string(T("1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.")) +
                       note;
            wrapped(openbios || all_retail ? th->ok : th->warn, text.c_str());
        }
    }
    if (cb->seat_swap_outgoing) {
        const int out = cb->seat_swap_outgoing(u);
        // State of the swap this player asked for: 1 is waiting, -1 was refused and 2 needs no
        // message. A refusal stays on screen until OK is pressed, while 2 is cleared at once.
        if (out == -1) {
            ImGui::TextColored(v4(th->warn), "%s", T("That player kept their seat."));
            ImGui::SameLine();
            if (ImGui::SmallButton("OK##swapres") && cb->seat_swap_clear) cb->seat_swap_clear(u);
        } else if (out == 2) {
            if (cb->seat_swap_clear) cb->seat_swap_clear(u);
        } else if (out == 1) {
            ImGui::TextColored(v4(th->text_muted), "%s", T("Waiting for the other player to accept the seat swap…"));
        }
    }
    const double now = ui_clock();
    if (now < s_swap_decline_until)
        ImGui::TextColored(v4(th->text_muted), T("Declining seat requests for another %d s."),
                           int(s_swap_decline_until - now) + 1);
    if (s_snap.is_host && (cb->move_member || cb->kick_member))
        ImGui::TextColored(v4(th->text_muted), "%s",
                           s_snap.spectator_capacity > 0
                               ? T("Drag a row to move a player; drag between the tables to move somebody in or out of play.")
                               : T("Drag a row to move a player to another seat."));
}

void draw_side_column(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    if (cb->chat_send && cb->chat_count && cb->chat_get) {
        draw_chat_panel_io(m, th, cb->user, cb->chat_send, cb->chat_count, cb->chat_get, "lobby_chat", T("CHAT"),
                           T("Say hello — everyone in the room sees this."), T("Message the lobby…"),
                           T("Chat is not available in this room."), g_npui.chat_input, sizeof g_npui.chat_input,
                           &g_npui.chat_seen, &g_npui.chat_focus);
    } else {
        ImGui::TextColored(v4(th->eyebrow), "%s", T("CHAT"));
        wrapped(th->text_muted, T("This build does not have lobby chat."));
    }
}

// A read-only input field lets the user select and copy the text, which a plain label would not.
// The darker background is the same for all three states, so the field does not look editable on
// hover. The number in PopStyleColor must match the pushes above it.
void copyable_readonly(const char* label, char* buf, size_t size, const LauncherTheme* th) {
    const LauncherColor& c4 = th->control;
    const ImVec4 bg(c4.r * 0.65f, c4.g * 0.65f, c4.b * 0.65f, c4.a);
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th->text_muted));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, bg);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, bg);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, bg);
    ImGui::InputText(label, buf, size, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopStyleColor(4);
}

void help_button(const char* id, const char* tip) {
    const float f = ImGui::GetFrameHeight();
    ImGui::Button(id, ImVec2(f, f));
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(360);
        ImGui::TextUnformatted(tip);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
}

// Explains the item drawn just before, so the call has to follow that item directly. It also works
// on disabled controls, which lets guests read what the host's settings mean.
void tip(const char* text) {
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(360);
    ImGui::TextUnformatted(text);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

}  // namespace

// The match settings a guest follows every frame and the host reads once per opening.
void np_sync_lobby_settings(LauncherModel* m) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    if (!cb) return;
    void* u = cb->user;
    // Values from the room are clamped to the same ranges as the input fields in
    // draw_lobby_settings: 2 to 20 frames of delay and 2 to 16 of prediction. Without a getter the
    // model's own value is kept, but is still brought into range.
    m->np_input_delay = std::clamp(cb->input_delay_get ? cb->input_delay_get(u) : m->np_input_delay, 2, 20);
    m->np_second_number =
        std::clamp(cb->input_prediction_get ? cb->input_prediction_get(u) : m->np_second_number, 2, 16);
    if (cb->rollback_get) m->np_rollback = cb->rollback_get(u) ? 1 : 0;
    // A local room has no relay, so both marks are cleared. The exception is a lobby this player
    // is in without a hosted endpoint of its own; there the room's values are read as for an
    // online lobby.
    if (g_npui.local_lobby && !(cb->in_lobby && cb->in_lobby(u) && !g_npui.hosted_endpoint[0])) {
        g_npui.force_relay = g_npui.force_turn = false;
    } else {
        if (cb->force_input_relay_get) g_npui.force_relay = cb->force_input_relay_get(u) != 0;
        if (cb->force_turn_get) g_npui.force_turn = cb->force_turn_get(u) != 0;
    }
    g_lobby_settings_synced = true;
}

namespace {

// The flag lobby_settings_open decides whether the dialog is up: the popup is opened from it and
// closed when it is cleared. ImGui keeps its own popup state, so each way of closing the dialog
// must also clear the flag, or it would open again in the next frame.
void draw_lobby_settings(LauncherModel* m, const LauncherTheme* th) {
    const char* name = "Lobby Settings";
    if (g_npui.lobby_settings_open && !ImGui::IsPopupOpen(name)) {
        ImGui::OpenPopup(name);
        ImGui::SetNextWindowSize(ImVec2(520, 0));
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    bool open = true;
    // With the title bar's close button ImGui ends the popup itself and returns false, with open
    // set to false. The flag is cleared here for that reason, and EndPopup must not be called on
    // this path.
    if (!ImGui::BeginPopupModal(name, &open, 0)) {
        if (!open) g_npui.lobby_settings_open = false;
        return;
    }
    if (!open) g_npui.lobby_settings_open = false;
    if (!g_npui.lobby_settings_open) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    ImGui::TextColored(v4(th->eyebrow), "%s", T("ROOM"));
    const float W = ImGui::GetContentRegionAvail().x;
    if (g_npui.local_lobby) {
        char ip[96] = "", port[16] = "7777";
        np_put(ip, g_npui.hosted_endpoint);
        // Splits the endpoint at its last colon: a text of the form host:7778 leaves the host in
        // ip and 7778 in port. The port has to be copied before the colon is overwritten. An
        // endpoint without a colon keeps the port 7777 set above.
        if (char* colon = std::strrchr(ip, ':')) {
            np_put(port, colon + 1);
            *colon = '\0';
        }
        if (!g_npui.public_ip_fetched) {
            // Marked before the lookup runs, so a failed one is not repeated in every frame.
            // "Unavailable" is then shown in its place.
            g_npui.public_ip_fetched = true;
            if (!cb->external_ip || !cb->external_ip(u, g_npui.public_ip, sizeof g_npui.public_ip) || !g_npui.public_ip[0])
                np_put(g_npui.public_ip, "Unavailable");
        }
        const ImVec2 row = ImGui::GetCursorPos();
        ImGui::TextColored(v4(th->text_muted), "%s", T("LAN IP Address"));
        // Puts the Port label above its field: the address field takes W - 104 and the gap 8, so
        // the port field starts at W - 96.
        ImGui::SetCursorPos(ImVec2(row.x + W - 96, row.y));
        ImGui::TextColored(v4(th->text_muted), "%s", T("Port"));
        ImGui::SetNextItemWidth(W - 104);
        copyable_readonly("##lobby_ip", ip, sizeof ip, th);
        ImGui::SameLine(0, 8);
        ImGui::SetNextItemWidth(96);
        copyable_readonly("##lobby_port", port, sizeof port, th);
        ImGui::TextColored(v4(th->text_muted), "%s", T("Public IP Address"));
        ImGui::SetNextItemWidth(W - ImGui::GetFrameHeight() - 8);
        copyable_readonly("##lobby_public_ip", g_npui.public_ip, sizeof g_npui.public_ip, th);
        ImGui::SameLine(0, 8);
        help_button("?", T("Direct IP over the internet needs UDP port forwarding on your router.\n\n1. On your router, "
                           "forward the Port shown above (UDP) from the Public IP Address to this PC's LAN IP Address.\n2. "
                           "Remote friends Join Direct with your Public IP and that Port.\n3. Players on your local network "
                           "can keep using the LAN IP Address.\n\nRouter menus differ (Port Forwarding, Virtual Server, or "
                           "NAT). Leave the lobby open while they connect."));
    } else {
        char server[256];
        const char* d = cb->default_url ? cb->default_url(u) : nullptr;
        // Prefers the default address of the room, then the one the user typed, and shows a
        // general name when both are empty.
        np_put(server, d && d[0] ? d : g_npui.url_edit[0] ? g_npui.url_edit : "lobby server");
        ImGui::TextColored(v4(th->text_muted), "%s", T("Lobby Server"));
        ImGui::SetNextItemWidth(-1);
        copyable_readonly("##lobby_server", server, sizeof server, th);
    }
    ImGui::Dummy(ImVec2(0, 14));
    ImGui::TextColored(v4(th->eyebrow), "%s", T("MATCH SETTINGS"));
    const bool host = cb->is_host && cb->is_host(u);
    if (!host) {
        ImGui::SameLine();
        ImGui::TextColored(v4(th->text_muted), "%s", T(" (set by the host)"));
    }
    // A guest reads the host's values in each frame and so sees changes at once. The host reads
    // them only until they are synced, since its own edits in the fields below are what counts
    // from then on.
    if (!host || !g_lobby_settings_synced) np_sync_lobby_settings(m);
    ImGui::BeginDisabled(!host);
    ImGui::TextUnformatted(T("Manual Input Delay"));
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), "%s", T("(frames)"));
    ImGui::Checkbox("##manual_input_delay", &g_npui.manual_delay);
    tip(T("Off (default): at match start the host sets input delay from the highest peer latency in the lobby.\n\nOn: use "
          "the frame value to the right for every player."));
    ImGui::SameLine();
    // Nested disabled scopes add up: the field can be edited only by the host and only with the
    // manual box ticked. Each BeginDisabled needs its own EndDisabled, including the one for the
    // host further down.
    ImGui::BeginDisabled(!g_npui.manual_delay);
    ImGui::SetNextItemWidth(140);
    // The value is clamped before it is sent, so typing 25 stores and sends 20.
    if (ImGui::InputInt("##lobby_input_delay", &m->np_input_delay, 1)) {
        m->np_input_delay = std::clamp(m->np_input_delay, 2, 20);
        if (cb->input_delay_set) cb->input_delay_set(u, m->np_input_delay);
    }
    // Sends the final value once more when the user leaves the field after an edit, so the room
    // ends up with what the field shows.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        m->np_input_delay = std::clamp(m->np_input_delay, 2, 20);
        if (cb->input_delay_set) cb->input_delay_set(u, m->np_input_delay);
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    help_button("?##input_delay_help",
                T("Committed input delay D (send lead / buffer).\n\nWith rollback (Disable Rollback off), auto D from max "
                  "peer RTT (§59/§60 WAN-aware):\n  0–50 ms → 3, 50–80 → 4, 80–120 → 6,\n  120–160 → 7, then steps up "
                  "(floor 3).\nForced TURN floors at 6 (lobby RTT underestimates the relay path).\n\nWith delay-sync "
                  "(Disable Rollback on), auto D covers one-way RTT at 60 Hz plus a 3-frame jitter pad:\n  D = "
                  "ceil(RTT_ms / 33.3) + 3  (min 3, max 20)\n\nToo low stalls when packets arrive late. Too high adds "
                  "input lag for everyone."));
    // Prediction has meaning only with rollback, so label, box and field are all locked without
    // it. This scope and the one for the manual box are both closed before the help button.
    ImGui::BeginDisabled(!m->np_rollback);
    ImGui::TextUnformatted(T("Manual Input Prediction"));
    ImGui::SameLine();
    ImGui::TextColored(v4(th->text_muted), "%s", T("(frames)"));
    ImGui::Checkbox("##manual_input_prediction", &g_npui.manual_prediction);
    tip(T("Rollback invent runway P. Off (default): host sets P from peer RTT at match start. On: use the frame value to "
          "the right.\n\nLocked when Disable Rollback is on (delay-sync)."));
    ImGui::SameLine();
    ImGui::BeginDisabled(!g_npui.manual_prediction);
    ImGui::SetNextItemWidth(140);
    if (ImGui::InputInt("##lobby_input_prediction", &m->np_second_number, 1)) {
        m->np_second_number = std::clamp(m->np_second_number, 2, 16);
        if (cb->input_prediction_set) cb->input_prediction_set(u, m->np_second_number);
    }
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        m->np_second_number = std::clamp(m->np_second_number, 2, 16);
        if (cb->input_prediction_set) cb->input_prediction_set(u, m->np_second_number);
    }
    ImGui::EndDisabled();
    ImGui::EndDisabled();
    ImGui::SameLine();
    help_button("?##input_prediction_help",
                T("How far ahead of the remote tip a peer may invent hold-last inputs before stalling (phase_lock).\n\nTip: "
                  "prediction should be 4 + delay.\n\nAuto (checkbox off): P = 4 + D (clamped 6..16).\nManual: keep the "
                  "same relationship unless you are deliberately tuning.\n\nOutside this window the fast peer freezes "
                  "until the buffer refills; sustained freezes raise delay."));
    if (launcher_model_multitap_analog_available(m)) {
        // The room's value wins over the saved setting when the room can report one. A change is
        // written to both, so the setting is kept even when the room has no setter.
        bool on = cb->multitap_analog_get ? cb->multitap_analog_get(u) != 0 : m->settings.multitap_analog != 0;
        if (ImGui::Checkbox(T("Multitap analog (hack)"), &on)) {
            m->settings.multitap_analog = on ? 1 : 0;
            if (cb->multitap_analog_set) cb->multitap_analog_set(u, on ? 1 : 0);
        }
        tip(T("Host-enforced DualShock sticks on multitap tap seats for this match (match_caps.multitap_analog). Off = "
              "faithful digital taps. Peers apply the host setting at launch."));
    }
    ImGui::EndDisabled();
    if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
        g_npui.lobby_settings_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Asks the player about an incoming seat swap. The request is polled in each frame; the popup
// opens when one arrives, closes by itself when it is gone, and either answer is sent through
// seat_swap_respond with 1 or 0.
void draw_swap_dialog(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    // The name and slot are kept across frames because the popup can still be drawn after the
    // request that filled them has ended.
    static char asker[64];
    static int asker_slot = -1;
    bool pending = false;
    if (cb->seat_swap_incoming) {
        char name[64] = "";
        int slot = -1;
        pending = cb->seat_swap_incoming(u, name, sizeof name, &slot) != 0;
        if (pending) {
            np_put(asker, name);
            asker_slot = slot;
            // Inside the refusal window the request is answered with no at once. Clearing pending
            // also closes a dialog that is still open.
            if (ui_clock() < s_swap_decline_until) {
                if (cb->seat_swap_respond) cb->seat_swap_respond(u, 0);
                pending = false;
            } else if (!ImGui::IsPopupOpen("Swap seats?")) {
                ImGui::OpenPopup("Swap seats?");
            }
        }
    }
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("Swap seats?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    // The request was withdrawn or has been answered, so the question no longer applies.
    if (!pending && cb->seat_swap_incoming) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    ImGui::Text(T("%s wants to swap seats with you."), asker[0] ? asker : T("Another player"));
    if (asker_slot >= 0) {
        char line[160];
        // Tells from the slot number which table the asker sits in and counts from 1 for display.
        // Slot 0 reads P1; with spectators from slot 8 on, slot 9 reads S2.
        if (s_snap.spectator_capacity == 0 || asker_slot < s_snap.spectator_base)
            std::snprintf(line, sizeof line, T("They are in P%d; you would move there."), asker_slot + 1);
        else
            std::snprintf(line, sizeof line, T("They are watching from S%d; you would move there and they would take your seat."),
                          asker_slot - s_snap.spectator_base + 1);
        ImGui::TextColored(v4(th->text_muted), "%s", line);
    }
    if (ImGui::Button(T("Swap"), ImVec2(120, 0))) {
        if (cb->seat_swap_respond) cb->seat_swap_respond(u, 1);
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button(T("Keep my seat"), ImVec2(140, 0))) {
        if (cb->seat_swap_respond) cb->seat_swap_respond(u, 0);
        // Refusing also starts the 30 second window, so the same question does not pop up again
        // right away.
        s_swap_decline_until = ui_clock() + 30;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Draws the download button of one mod as an arrow in a square of side t and starts the transfer
// when clicked. All shapes are fractions of t, so they scale with the text height. The result goes
// to mod_status, which draw_lobby_mods shows below the list.
void download_arrow(const LauncherTheme* th, bool possible, float t, const RecompLauncherCNetplayLobbyMod& mod,
                    RecompLauncherCNetplayCallbacks* cb, int index) {
    bool clicked = false;
    // When downloads are not possible a dummy item takes the same space. It cannot be clicked but
    // still reports hovering, so the tooltip can say why.
    if (possible)
        clicked = ImGui::InvisibleButton("##dl", ImVec2(t, t));
    else
        ImGui::Dummy(ImVec2(t, t));
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    const ImVec2 a = ImGui::GetItemRectMin();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 c;
    if (!possible)
        c = col(th->text_muted, th->text_muted.a * 0.45f);
    else
        c = hovered ? col(th->accent) : col(th->text);
    if (possible && hovered) {
        const LauncherColor& base = th->accent;
        dl->AddRectFilled(a, ImVec2(a.x + t, a.y + t), col(base, 0.14f), 0.2f * t);
    }
    const float lw = std::max(1.0f, 0.09f * t), cx = a.x + t / 2;
    dl->AddLine(ImVec2(cx, a.y + 0.15f * t), ImVec2(cx, a.y + 0.55f * t), c, lw);
    dl->AddTriangleFilled(ImVec2(cx - 0.22f * t, a.y + 0.45f * t), ImVec2(cx + 0.22f * t, a.y + 0.45f * t),
                          ImVec2(cx, a.y + 0.7f * t), c);
    dl->AddLine(ImVec2(a.x + 0.18f * t, a.y + 0.85f * t), ImVec2(a.x + 0.82f * t, a.y + 0.85f * t), c, lw);
    if (hovered) {
        if (!possible)
            ImGui::SetTooltip(T("%s %s cannot be downloaded from the host in this build"), mod.name, mod.version);
        else if (mod.installed)
            ImGui::SetTooltip(T("Get %s %s from the host again (replaces your copy — use this if the mod is not working)"),
                              mod.name, mod.version);
        else
            ImGui::SetTooltip(T("Download %s %s from the host"), mod.name, mod.version);
    }
    if (!clicked) return;
    // A result of 0 means started and clears the old message, and -2 means another transfer is
    // running. Any other value counts as a failure, including the -1 used when the room has no
    // such callback.
    const int r = cb->lobby_mod_download ? cb->lobby_mod_download(cb->user, index) : -1;
    if (r == 0)
        g_npui.mod_status[0] = '\0';
    else if (r == -2)
        std::snprintf(g_npui.mod_status, sizeof g_npui.mod_status, T("Already downloading — let it finish, then get %s."),
                      mod.name);
    else
        std::snprintf(g_npui.mod_status, sizeof g_npui.mod_status, T("Could not start the download for %s."), mod.name);
}

// Lets the host switch mod features on and off and set their options. Each accepted change is
// followed by push_match_caps, so the room learns of the new plan.
void draw_host_mod_list(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCModProvider* mp = m->mod_provider;
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    ImGui::BeginChild("##lobby_mod_list", ImVec2(520, 300), true);
    const int count = mp->feature_count ? mp->feature_count(mp->user_data) : 0;
    int listed = 0;
    for (int i = 0; i < count; ++i) {
        RecompLauncherCModFeature f{};
        if (!mp->feature_get || !mp->feature_get(mp->user_data, i, &f)) continue;
        // A hidden feature is still listed while it is enabled, so the host sees everything that
        // takes part in the match.
        if (f.hidden && !f.enabled) continue;
        ++listed;
        // Both ids are pushed, because a feature id alone may occur in more than one package. Two
        // PopID calls at the end of the row belong to them.
        ImGui::PushID(f.package_id);
        ImGui::PushID(f.id);
        bool on = f.enabled != 0;
        if (ImGui::Checkbox("##en", &on)) {
            // The room is told only after the provider accepted the change. On a refusal the
            // provider's own error text is shown, and the box falls back to the old state in the
            // next frame, as it is read from the provider again.
            if (mp->feature_enable && mp->feature_enable(mp->user_data, f.package_id, f.id, on ? 1 : 0)) {
                if (cb->push_match_caps) cb->push_match_caps(cb->user);
            } else {
                const char* e = mp->error ? mp->error(mp->user_data) : nullptr;
                np_put(g_npui.mod_status, e && *e ? e : T("The mod operation failed."));
            }
        }
        ImGui::SameLine();
        if (f.has_diagnostic) {
            ImGui::TextColored(v4(th->warn), "!");
            if (f.diagnostic[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.diagnostic);
            ImGui::SameLine();
        }
        ImGui::TextUnformatted(f.name);
        if (f.package_version[0] || f.package_name[0]) {
            ImGui::SameLine();
            ImGui::TextColored(v4(th->text_muted), "(%s %s)", f.package_name[0] ? f.package_name : f.package_id,
                               f.package_version);
        }
        if (f.enabled && f.option_count > 0 && mp->feature_option_get) {
            ImGui::Indent(24);
            for (int k = 0; k < f.option_count; ++k) {
                RecompLauncherCModOption o{};
                if (!mp->feature_option_get(mp->user_data, f.package_id, f.id, k, &o)) continue;
                draw_mod_feature_option(m, &f, &o);
                // A changed value is part of the plan every player runs.
                RecompLauncherCModOption after{};
                if (mp->feature_option_get(mp->user_data, f.package_id, f.id, k, &after) &&
                    std::strcmp(after.value, o.value) != 0 && cb->push_match_caps)
                    cb->push_match_caps(cb->user);
            }
            ImGui::Unindent(24);
        }
        ImGui::PopID();
        ImGui::PopID();
        ImGui::Separator();
    }
    if (listed == 0)
        ImGui::TextColored(v4(th->text_muted), "%s",
                           count == 0 ? T("No mod features installed.") : T("No mods enabled — vanilla match."));
    ImGui::EndChild();
}

// Shows a guest the host's mods with their state here, and offers the missing ones for download,
// one by one or all together. The match stays blocked while missing is above 0.
void draw_guest_mod_list(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = m->netplay;
    void* u = cb->user;
    const int rows = cb->lobby_mods_count ? cb->lobby_mods_count(u) : 0;
    const int missing = cb->lobby_mods_missing ? cb->lobby_mods_missing(u) : 0;
    // Values from 0 to 99 mean a transfer is running. Outside that range, as with the -1 used
    // without a callback, the download button is offered.
    const int progress = cb->mod_xfer_progress ? cb->mod_xfer_progress(u) : -1;
    const bool possible = cb->lobby_mods_can_download ? cb->lobby_mods_can_download(u) != 0 : true;
    bool other_image = false;
    ImGui::BeginChild("##lobby_plan_list", ImVec2(520, 260), true);
    if (rows <= 0) ImGui::TextColored(v4(th->text_muted), "%s", T("The host has not enabled any mods — vanilla match."));
    const float t = ImGui::GetTextLineHeight() + 4;
    for (int i = 0; i < rows; ++i) {
        RecompLauncherCNetplayLobbyMod mod{};
        if (!cb->lobby_mods_get || !cb->lobby_mods_get(u, i, &mod)) continue;
        ImGui::PushID(i);
        const int state = cb->lobby_mod_download_progress ? cb->lobby_mod_download_progress(u, i) : -1;
        // A failed download is reported before the status the room gave. Without either, the text
        // follows from whether the mod is installed.
        const char* st = state == -2 ? T("download failed") : mod.status[0] ? mod.status : mod.installed ? "" : T("not installed");
        // Recognises a mod made for another game dump by the word "image" in its status, so this
        // hint depends on the wording of that text.
        if (!mod.installed && std::strstr(mod.status, "image")) other_image = true;
        if (mod.installed)
            ImGui::TextColored(v4(th->ok), "OK");
        else
            ImGui::TextColored(v4(th->warn), "--");
        ImGui::SameLine();
        ImGui::TextUnformatted(mod.name);
        ImGui::SameLine();
        ImGui::TextColored(v4(th->text_muted), "%s%s%s%s", mod.version, st[0] ? "  — " : "", st, "");
        ImGui::SameLine();
        // Moves to the right edge less the width of the square, so arrows and progress bars line
        // up in one column whatever the length of the names.
        ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - t);
        if (state >= 0 && state <= 99) {
            ImGui::ProgressBar(state / 100.0f, ImVec2(t, t), "");
            if (ImGui::IsItemHovered()) ImGui::SetTooltip(T("Downloading… %d%%"), state);
        } else {
            download_arrow(th, possible, t, mod, cb, i);
        }
        if (mod.features[0]) {
            ImGui::Indent(24);
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
            // The features are separated by line breaks and are printed one per line without
            // copying them. For "A\nB" the first round prints one character and moves on by two,
            // the second prints B and ends at the terminator. A trailing line break adds no empty
            // line.
            for (const char* p = mod.features; *p;) {
                const char* nl = std::strchr(p, '\n');
                const int len = nl ? int(nl - p) : int(std::strlen(p));
                ImGui::TextColored(v4(th->text_muted), T("host runs: %.*s"), len, p);
                p += len + (nl ? 1 : 0);
            }
            ImGui::PopTextWrapPos();
            ImGui::Unindent(24);
        }
        ImGui::PopID();
        ImGui::Separator();
    }
    ImGui::EndChild();
    if (missing <= 0) {
        // With no mods in the lobby this line is left out, since the list already says that it is
        // a vanilla match.
        if (rows > 0) ImGui::TextColored(v4(th->ok), "%s", T("You have every mod this lobby needs."));
    } else {
        ImGui::TextColored(v4(th->warn), T("%d mod(s) unavailable. The match cannot start until they are."), missing);
        if (other_image)
            ImGui::TextColored(v4(th->warn), "%s",
                               T("One or more mods target a different dump of this game than yours. Downloading will not "
                                 "help — the host and you need the same disc image."));
        if (possible) {
            char note[320];
            std::snprintf(note, sizeof note,
                          T("Download All fetches the %d missing mod(s) one after another; the arrow beside a row fetches "
                            "just that one. Downloading runs the host's code on your machine — only accept mods from a "
                            "host you trust."),
                          missing);
            ImGui::TextColored(v4(th->text_muted), "%s", note);
            if (progress < 0 || progress > 99) {
                if (ImGui::Button(missing == 1 ? T("Download") : T("Download All"), ImVec2(200, 0))) {
                    const int r = cb->lobby_mods_download ? cb->lobby_mods_download(u) : -1;
                    if (r == 0)
                        g_npui.mod_status[0] = '\0';
                    else
                        np_put(g_npui.mod_status, T("The download did not start. Leave and re-join to be offered these mods, "
                                               "or install them yourself."));
                }
            } else {
                ImGui::ProgressBar(progress / 100.0f, ImVec2(320, 0));
                ImGui::SameLine();
                if (ImGui::Button(T("Cancel"), ImVec2(100, 0)) && cb->mod_xfer_cancel) cb->mod_xfer_cancel(u);
            }
        } else {
            ImGui::TextColored(v4(th->text_muted), "%s",
                               T("This build cannot download mods from the host yet. Install them yourself to play. You "
                                 "can stay in the lobby — the match simply will not start until every player has them."));
        }
    }
    char failed[256] = "";
    if (cb->mod_xfer_failed && cb->mod_xfer_failed(u, failed, sizeof failed) && failed[0])
        ImGui::TextColored(v4(th->warn), T("Transfer failed: %s"), failed);
}

// Uses the same scheme as the settings dialog: lobby_mods_open leads, the popup follows, and each
// way of closing clears the flag. The host gets the list it can edit, a guest the list to compare
// and download. Without a mod provider there is no dialog, which is why the host's list can use
// the provider unchecked.
void draw_lobby_mods(LauncherModel* m, const LauncherTheme* th) {
    if (!m->mod_provider) return;
    const char* name = "Lobby Mods";
    if (g_npui.lobby_mods_open && !ImGui::IsPopupOpen(name)) ImGui::OpenPopup(name);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    bool open = true;
    if (!ImGui::BeginPopupModal(name, &open, ImGuiWindowFlags_AlwaysAutoResize)) {
        if (!open) g_npui.lobby_mods_open = false;
        return;
    }
    if (!open) g_npui.lobby_mods_open = false;
    if (!g_npui.lobby_mods_open) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 520);
    ImGui::TextColored(v4(th->text_muted), "%s",
                       s_snap.is_host ? T("Everyone in this lobby runs the mods you pick here.")
                                      : T("The host picks this lobby's mods. You will run this set when the match starts."));
    if (s_snap.is_host)
        draw_host_mod_list(m, th);
    else
        draw_guest_mod_list(m, th);
    if (g_npui.mod_status[0]) ImGui::TextColored(v4(th->warn), "%s", g_npui.mod_status);
    ImGui::PopTextWrapPos();
    if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
        g_npui.lobby_mods_open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

}  // namespace

// Runs the Lobby view for one frame: it lets the room do its work, takes a snapshot, builds the
// tables from it and then draws the columns and the dialogs. The order matters, as everything
// drawn here reads s_snap and s_tables.
void draw_lobby(LauncherModel* m, const LauncherTheme* th) {
    RecompLauncherCNetplayCallbacks* cb = np_table(m);
    // The drawing functions called below use m->netplay without testing it, so they may run only
    // after this check has passed.
    if (!cb) return;
    void* u = cb->user;
    // Pumping comes first, so the error, the launch request and the snapshot below reflect what
    // has just arrived.
    if (cb->pump) cb->pump(u);
    np_ingest_last_error(m);
    // Repeats the state of the own card in each frame, so a change on the dashboard reaches the
    // room without a click. The last argument is -1 here, where a click on the icon sends 0 or 1
    // for sharing.
    if (is_psx(m) && cb->memcard_offer_set) cb->memcard_offer_set(u, own_card_ok(m) ? 1 : 0, -1);
    if (cb->launch_pending && cb->launch_pending(u)) np_try_launch(m);
    // Asks the room itself if it can answer, and otherwise goes by the local lobby flag. Once the
    // player is out, neither the tables nor the dialogs are drawn from the old snapshot.
    if (!(cb->in_lobby ? cb->in_lobby(u) != 0 : g_npui.local_lobby)) {
        ImGui::TextColored(v4(th->text_muted), "%s", T("Leaving lobby…"));
        return;
    }
    np_lobby_snapshot(m, &s_snap);
    // Rebuilt in each frame because the counts can change. The entries point into s_snap and own
    // nothing. The player table starts at slot 0 and the spectator table at the base found by the
    // snapshot.
    s_tables[0] = {s_snap.seats, s_snap.seat_present, s_snap.seat_count, 0, false, "P"};
    s_table_count = 1;
    if (s_snap.spectator_capacity > 0)
        s_tables[s_table_count++] = {s_snap.spectators, s_snap.spectator_present, s_snap.spectator_capacity,
                                     s_snap.spectator_base, true, "S"};
    const float W = ImGui::GetContentRegionAvail().x;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    // In a wide window the two columns use the full width: at 1000 pixels the seats get 600, the
    // gap 20 and the chat 380. Below 920 they are stacked, with the seats as high as their content
    // and the chat at a fixed 320.
    if (W >= 920) {
        ImGui::BeginChild("lobby_seats", ImVec2(W - 400, 0), false);
        draw_seats_column(m, th);
        ImGui::EndChild();
        ImGui::SameLine(0, 20);
        ImGui::BeginChild("lobby_side", ImVec2(380, 0), false);
        draw_side_column(m, th);
        ImGui::EndChild();
    } else {
        begin_auto_child("lobby_seats", 0, false, false);
        draw_seats_column(m, th);
        end_auto_child();
        ImGui::Dummy(ImVec2(0, 12 - ImGui::GetStyle().ItemSpacing.y));
        ImGui::BeginChild("lobby_side", ImVec2(0, 320), false);
        draw_side_column(m, th);
        ImGui::EndChild();
    }
    // The transparent child background is removed before the dialogs are drawn, so the lists
    // inside them keep the normal one.
    ImGui::PopStyleColor();
    draw_lobby_settings(m, th);
    draw_swap_dialog(m, th);
    draw_lobby_mods(m, th);
}
