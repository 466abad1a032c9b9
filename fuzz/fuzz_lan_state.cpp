// Feeds arbitrary bytes to the LAN lobby's state file reader: whatever it reads keeps the
// record's invariants and writes back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netplay/lan/lan_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QeLanLobbyState st;
    qe_lan_state_parse(std::string_view(reinterpret_cast<const char*>(data), size), &st);
    if (st.seat_count < 2 || st.seat_count > QE_LAN_SEATS || st.host_slot < 0 || st.host_slot >= st.seat_count ||
        st.session_id == 0)
        __builtin_trap();
    const std::string text = qe_lan_state_text(st);
    QeLanLobbyState back;
    qe_lan_state_parse(text, &back);
    if (qe_lan_state_text(back) != text) __builtin_trap();
    return 0;
}
