/* The launcher's netplay callback table and its result records: one plain table of function
 * pointers that the host fills (slot order is a contract; an empty slot is "not offered") and
 * fixed-size records the launcher allocates and the host fills. Texts are zero-terminated
 * UTF-8, cut to their field. */
#ifndef KV_LAUNCHER_NETPLAY_H
#define KV_LAUNCHER_NETPLAY_H

#include <stddef.h>
#include <stdint.h>

#include "launcher/recomp_launcher_c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The four leading texts add up to 200 bytes and country takes exactly four, so the int32_t fields
   need no padding. A text of 64 bytes holds at most 63 bytes and its zero, and country at most
   three. Changing the size or order of a field moves those after it, so host and launcher must be
   built with the same layout. */
typedef struct RecompLauncherCNetplayLobby {
    char id[40];
    char name[64];
    char game[64];
    char version[32];
    int32_t player_count;
    int32_t max_slots;
    int32_t has_password;
    int32_t latency_ms;
    int32_t link_mode;
    char country[4];
    int32_t allow_spectators;
    int32_t max_spectators;
    int32_t spectator_count;
} RecompLauncherCNetplayLobby;

/* One row of member_get. The flags are int32_t rather than bool, which keeps their size the same
   for C and C++ hosts. */
typedef struct RecompLauncherCNetplayMember {
    int32_t seat;
    char name[64];
    int32_t ready;
    int32_t is_host;
    int32_t latency_ms;
    int32_t is_self;
    int32_t bios_offer_valid;
    int32_t bios_can_scph1001;
    int32_t bios_prefers_openbios;
    int32_t is_spectator;
    int32_t memcard_offer_valid;
    int32_t memcard_has_card;
    int32_t memcard_share;
    char country[4];
} RecompLauncherCNetplayMember;

/* One row of local_address_get. That callback has no matching count slot in the table, unlike the
   member, lobby and chat lists. */
typedef struct RecompLauncherCNetplayLocalAddress {
    char address[64];
    char adapter[64];
} RecompLauncherCNetplayLocalAddress;

/* Shared by chat_get and server_chat_get, so a change to this record affects both lists. */
typedef struct RecompLauncherCNetplayChatMessage {
    char author[64];
    char text[256];
    int32_t is_self;
    int32_t is_system;
    int32_t seq;
} RecompLauncherCNetplayChatMessage;

typedef struct RecompLauncherCNetplayOnlinePlayer {
    char name[64];
    char country[4];
    char lobby_name[64];
    int32_t in_lobby;
    int32_t hosting;
    int32_t is_self;
} RecompLauncherCNetplayOnlinePlayer;

/* The three texts fill 192 bytes, a multiple of eight, so the 64-bit size follows them without a
   gap. */
typedef struct RecompLauncherCNetplayNeedMod {
    char id[96];
    char version[32];
    char name[64];
    int64_t size;
} RecompLauncherCNetplayNeedMod;

/* Here the fields before size add up to 292 bytes. Where int64_t is aligned to eight bytes, the
   compiler adds four bytes of padding and size starts at 296, so a host that lays out this record
   by hand must allow for the gap. */
typedef struct RecompLauncherCNetplayLobbyMod {
    char id[96];
    char version[32];
    char name[64];
    int32_t installed;
    char status[96];
    int64_t size;
    char features[192];
} RecompLauncherCNetplayLobbyMod;

/* The user pointer comes before slot 0, so the numbers in the margin count function pointers only
   and run from 0 to 87. Inserting or removing an entry shifts every later slot; adding at the end
   leaves the existing positions alone. Since an empty slot means "not offered", a caller has to
   test a pointer before calling through it. */
struct RecompLauncherCNetplayCallbacks {
    void* user;
    /* 0 */ const char* (*default_url)(void* u);
    void (*set_lobby_url)(void* u, const char* url);
    int (*connect)(void* u);
    int (*connected)(void* u);
    void (*pump)(void* u);
    /* 5 */ void (*set_player_name)(void* u, const char* name);
    const char* (*player_name)(void* u);
    /* Asking for the list gives no result by itself; the rows are read separately through
       list_count and list_get. */
    void (*request_list)(void* u);
    int (*list_count)(void* u);
    int (*list_get)(void* u, int row, RecompLauncherCNetplayLobby* out);
    /* 10 */ int (*local_ip)(void* u, char* buf, size_t size);
    int (*external_ip)(void* u, char* buf, size_t size);
    /* The endpoint is writable but comes without a length, as does bind in join, so both sides
       have to agree on the buffer's capacity. The name and password are read-only. */
    int (*create)(void* u, const char* name, char* endpoint, const char* password, const RecompLauncherCSettings* settings,
                  int lan, int max_slots);
    int (*join)(void* u, const char* lobby_id, const char* password, char* bind);
    int (*leave)(void* u);
    /* 15 */ int (*in_lobby)(void* u);
    int (*is_host)(void* u);
    int (*member_count)(void* u);
    int (*member_get)(void* u, int index, RecompLauncherCNetplayMember* out);
    int (*move_member)(void* u, int from_seat, int to_seat);
    /* 20 */ int (*local_ready)(void* u);
    int (*all_ready)(void* u);
    int (*set_ready)(void* u, int ready);
    int (*request_start)(void* u, const RecompLauncherCSettings* settings);
    /* Asking about a launch, fetching its data with fill_launch and dropping the pending state are
       three separate slots, so the caller decides when the state is cleared. */
    int (*launch_pending)(void* u);
    /* 25 */ void (*clear_launch_pending)(void* u);
    int (*fill_launch)(void* u, RecompLauncherCNetplayLaunch* out);
    int (*local_address_get)(void* u, int index, RecompLauncherCNetplayLocalAddress* out);
    int (*kick_member)(void* u, int seat);
    const char* (*last_error)(void* u);
    /* 30 */ void (*clear_last_error)(void* u);
    int (*input_delay_get)(void* u);
    void (*input_delay_set)(void* u, int frames);
    int (*force_input_relay_get)(void* u);
    void (*force_input_relay_set)(void* u, int on);
    /* 35 */ int (*lobby_max_slots)(void* u);
    int (*force_turn_get)(void* u);
    void (*force_turn_set)(void* u, int on);
    int (*rollback_get)(void* u);
    void (*rollback_set)(void* u, int on);
    /* 40 */ int (*input_prediction_get)(void* u);
    void (*input_prediction_set)(void* u, int frames);
    int (*multitap_analog_get)(void* u);
    void (*multitap_analog_set)(void* u, int on);
    int (*connecting)(void* u);
    /* 45 */ int (*need_mods_count)(void* u);
    int (*need_mods_get)(void* u, int index, RecompLauncherCNetplayNeedMod* out);
    int (*need_mods_can_transfer)(void* u);
    int (*mod_xfer_start)(void* u);
    void (*mod_xfer_cancel)(void* u);
    /* 50 */ int (*mod_xfer_progress)(void* u);
    int (*mod_xfer_failed)(void* u, char* buf, size_t size);
    int (*lobby_kind_available)(void* u);
    int (*lobby_kind_get)(void* u);
    void (*lobby_kind_set)(void* u, int kind);
    /* 55 */ int (*push_match_caps)(void* u);
    int (*lobby_mods_count)(void* u);
    int (*lobby_mods_get)(void* u, int index, RecompLauncherCNetplayLobbyMod* out);
    int (*lobby_mods_missing)(void* u);
    int (*lobby_mods_download)(void* u);
    /* 60 */ int (*lobby_mods_can_download)(void* u);
    /* This call and lobby_mod_download_progress name one mod by index, whereas lobby_mods_download
       and mod_xfer_progress take no index. */
    int (*lobby_mod_download)(void* u, int index);
    int (*lobby_mod_download_progress)(void* u, int index);
    /* Only the target seat is passed here; move_member takes both the source and the target seat. */
    int (*seat_move_self)(void* u, int seat);
    int (*seat_swap_request)(void* u, int seat);
    /* 65 */ int (*seat_swap_incoming)(void* u, char* name_buf, size_t size, int* seat_out);
    int (*seat_swap_respond)(void* u, int accept);
    int (*seat_swap_outgoing)(void* u);
    void (*seat_swap_clear)(void* u);
    int (*allow_spectators_get)(void* u);
    /* 70 */ int (*allow_spectators_set)(void* u, int on);
    int (*lobby_allow_spectators)(void* u);
    int (*lobby_max_spectators)(void* u);
    int (*lobby_spectator_count)(void* u);
    int (*local_is_spectator)(void* u);
    /* 75 */ int (*spectator_slot)(void* u, int index);
    void (*memcard_offer_set)(void* u, int has_card, int share);
    int (*guest_memcard_get)(void* u);
    int (*guest_memcard_set)(void* u, int on);
    int (*chat_send)(void* u, const char* line);
    /* 80 */ int (*chat_count)(void* u);
    int (*chat_get)(void* u, int index, RecompLauncherCNetplayChatMessage* out);
    int (*host_can_spectate)(void* u);
    int (*online_count)(void* u);
    int (*online_get)(void* u, int index, RecompLauncherCNetplayOnlinePlayer* out);
    /* 85 */ int (*server_chat_send)(void* u, const char* line);
    int (*server_chat_count)(void* u);
    int (*server_chat_get)(void* u, int index, RecompLauncherCNetplayChatMessage* out);
};

#ifdef __cplusplus
}
#endif

#endif
