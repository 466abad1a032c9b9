/*
 * Turns a lobby record into text with one value per line and back, keeps that text in a file, and
 * digests and checks lobby passwords. The parser finds values by line position alone, so the
 * writer and the parser must change together. The read and write functions take no lock
 * themselves: a change takes a QeLanFileLock, checks held(), then reads, alters and writes while
 * the lock object lives.
 */
#include "netplay/lan/lan_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/sha256.h"
#include "platform/platform.h"

std::string qe_lan_state_text(const QeLanLobbyState& in) {
    QeLanLobbyState st = in;
    qe_np_lan_sync_legacy_names(st);
    std::string s;
    auto line = [&](const std::string& v) {
        s += v;
        s += '\n';
    };
    line(st.name);
    line(st.game);
    line(st.endpoint);
    line(st.host_name);
    line(st.guest_name);
    line(st.started ? "1" : "0");
    line(std::to_string(st.host_slot));
    line(st.password);
    line(std::to_string(st.session_id ? st.session_id : 1));
    line(std::to_string(st.seat_count));
    const int n = std::min(st.seat_count, QE_LAN_SEATS);
    for (int i = 0; i < n; ++i) line(st.seat_names[i]);
    for (int i = 0; i < n; ++i) line(st.seat_ids[i]);
    return s;
}

bool qe_lan_state_parse(std::string_view text, QeLanLobbyState* out) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t nl = text.find('\n', pos);
        lines.emplace_back(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    auto at = [&](size_t i) -> std::string { return i < lines.size() ? lines[i] : std::string(); };
    QeLanLobbyState st;
    st.name = at(0);
    st.game = at(1);
    st.endpoint = at(2);
    st.host_name = at(3);
    st.guest_name = at(4);
    st.started = at(5) == "1" ? 1 : 0;
    st.host_slot = std::max(0, std::atoi(at(6).c_str()));
    st.password = at(7);
    const unsigned long session = std::strtoul(at(8).c_str(), nullptr, 10);
    st.session_id = uint32_t(session) ? uint32_t(session) : 1;
    if (lines.size() > 9) {
        const int seats = std::atoi(at(9).c_str());
        // A count outside 2 to QE_LAN_SEATS leaves the record's default, which then bounds the
        // loop and sets where the ids start.
        if (seats >= 2 && seats <= QE_LAN_SEATS) st.seat_count = seats;
        for (int i = 0; i < st.seat_count; ++i) {
            st.seat_names[i] = at(10 + size_t(i));
            st.seat_ids[i] = at(10 + size_t(st.seat_count + i));
        }
    } else {
        // An older file: two seats from the legacy names.
        const int guest = st.host_slot == 1 ? 0 : 1;
        // With host slot 1 the host takes seat 1 and the guest seat 0; with another slot the host
        // takes seat 0.
        st.seat_names[1 - guest] = st.host_name;
        st.seat_names[guest] = st.guest_name;
    }
    qe_np_lan_sync_legacy_names(st);
    *out = st;
    return !st.endpoint.empty();
}

bool qe_lan_state_read_file(const std::filesystem::path& path, QeLanLobbyState* st) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves st untouched, while one without an endpoint line
    // overwrites it and still gives false.
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    return qe_lan_state_parse(all.str(), st);
}

bool qe_lan_state_write_file(const std::filesystem::path& path, const QeLanLobbyState& st) {
    std::string err;
    if (platform_replace_file(path, qe_lan_state_text(st), &err)) return true;
    std::fprintf(stderr, "kelvaroth: cannot write the LAN lobby file %s: %s\n", path.c_str(), err.c_str());
    return false;
}

// Makes up to 2500 tries 2 ms apart, about 5 seconds of waiting, but gives up at once on an error
// other than busy. Failure is only printed, so the caller must ask held().
QeLanFileLock::QeLanFileLock(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    // Another instance holds it only for one read-change-write; wait a little for it.
    for (int tries = 0; tries < 2500; ++tries) {
        bool busy = false;
        std::string err;
        handle_ = platform_lock_file(lock, &err, &busy);
        if (handle_ >= 0) return;
        if (!busy) {
            std::fprintf(stderr, "kelvaroth: cannot lock %s: %s\n", lock.c_str(), err.c_str());
            return;
        }
        platform_sleep_micros(2000);
    }
    std::fprintf(stderr, "kelvaroth: %s stays locked by another instance\n", lock.c_str());
}

QeLanFileLock::~QeLanFileLock() {
    if (handle_ >= 0) platform_unlock_file(handle_);
}

std::string qe_lan_password_digest(std::string_view password) {
    if (password.empty()) return {};
    uint8_t d[32];
    psx_sha256_compute(password.data(), password.size(), d);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        // High half first: the byte 0xa3 becomes "a3", so 32 bytes give 64 digits.
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

bool qe_lan_password_matches(std::string_view digest, std::string_view password) {
    if (digest.empty()) return password.empty();
    return qe_lan_password_digest(password) == digest;
}
