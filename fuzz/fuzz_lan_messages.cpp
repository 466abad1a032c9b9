// Feeds arbitrary bytes to every reader of the LAN lobby's messages, as the lobby socket, the
// browse socket and a joining guest hear them, and checks what the readers keep.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netplay/lan/lan_proto.h"

namespace {

// Builds one message from the input and offers it to each reader in turn, whatever heading it
// carries, so readers also meet messages meant for others. An accepted lobby update has its seat
// rules checked here, then is formatted as version 5 and read again. This check comes before that
// second read, which overwrites the same BIOS array.
void check_state(const QeLanLobbyState& st, const QeLanSlotBios* bios) {
    if (st.seat_count < 2 || st.seat_count > QE_LAN_SEATS) __builtin_trap();
    if (st.host_slot < 0 || st.host_slot >= st.seat_count) __builtin_trap();
    if (st.session_id == 0) __builtin_trap();
    // Covers the full array, including entries at or past seat_count.
    for (int i = 0; i < QE_LAN_SEATS; ++i)
        if (bios[i].known && !bios[i].has_openbios && !bios[i].has_retail) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the message word the rest is read as.
    if (size < 1) return 0;
    // Bit 0 picks the size limit and the upper seven bits pick the heading. A first byte of 7
    // gives the browse limit and heading 3, "ZELB5 UPDATE". The limit applies to the body alone,
    // before the heading is added.
    const size_t cap = data[0] & 1 ? QE_LAN_RECV_BROWSE : QE_LAN_RECV_LOBBY;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), std::min(size - 1, cap));
    static const char* heads[] = {"ZELB1 BEACON\n", "ZELB3 JOIN\n",  "ZELB1 JOIN\n",    "ZELB5 UPDATE\n", "ZELB4 UPDATE\n",
                                  "ZELB3 UPDATE\n", "ZELB2 UPDATE\n", "ZELB1 UPDATE\n", "ZELB1 START\n",  "ZELB5 CHAT\n",
                                  "ZELB1 ERR\n",    ""};
    const std::string msg = std::string(heads[(data[0] >> 1) % std::size(heads)]) + std::string(body);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x0a000001);
    QeLanDiscoveredLobby row{};
    if (qe_lan_parse_beacon(msg, from, 10, 5, &row)) {
        // A zero at index 63 keeps both texts to at most 63 characters.
        if (row.seat_count < 2 || row.seat_count > 8 || row.input_delay < 2 || row.input_delay > 20 || row.session_id == 0 ||
            !row.key[0] || row.name[63] || row.game[63])
            __builtin_trap();
    }
    QeLanJoin j;
    if (qe_lan_parse_join3(msg, &j) && j.bios.known && !j.bios.has_openbios && !j.bios.has_retail) __builtin_trap();
    qe_lan_parse_join1(msg, &j);
    // State, BIOS entries and cards start afresh for each version, so nothing an earlier attempt
    // left behind can reach the checks.
    for (int version = 1; version <= 5; ++version) {
        QeLanLobbyState st;
        QeLanSlotBios bios[QE_LAN_SEATS];
        QeLanSlotMemcard cards[QE_LAN_SEATS] = {};
        for (QeLanSlotBios& b : bios) b = kQeLanBiosDefault;
        int guest_cards = 0;
        if (qe_lan_parse_update(version, msg, st, bios, cards, &guest_cards)) {
            check_state(st, bios);
            // What was read formats again and reads back to the same seats.
            const std::string again = qe_lan_fmt_update(5, st, bios, cards, guest_cards);
            QeLanLobbyState back;
            // Texts of 2,000 bytes or more are not read back. Only the seat count and host slot
            // are compared.
            if (again.size() < 2000 && (!qe_lan_parse_update(5, again, back, bios, cards, &guest_cards) ||
                                        back.seat_count != st.seat_count || back.host_slot != st.host_slot))
                __builtin_trap();
        }
    }
    // This reader returns no success flag, so its values must be within limits even when the
    // message is not a start message.
    const QeLanStart s = qe_lan_parse_start(msg);
    if (s.input_delay < 2 || s.input_delay > 20 || s.input_prediction < 2 || s.input_prediction > 16) __builtin_trap();
    std::string f[3];
    // The last pass hands over 2 and 3, and f has exactly three strings.
    for (int need = 0; need <= 2; ++need) qe_lan_parse_fields(msg, need, need + 1, f);
    qe_lan_err_is_bad_password(msg);
    return 0;
}
