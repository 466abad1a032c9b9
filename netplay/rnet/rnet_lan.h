// Two small UDP services of the netplay library: the LAN room beacon ("RNETBC1"), which
// announces a lobby's private match endpoint by broadcast and collects what others announce,
// and the UDP latency probe ("RNETDJ1"), a text ping that the other side echoes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "netplay/rnet/rnet_transport.h"

extern "C" {

constexpr uint16_t RNET_LAN_BEACON_PORT = 48777;
constexpr int RNET_LAN_BEACON_ROOMS = 32;
constexpr uint64_t RNET_LAN_BEACON_FRESH_MS = 5000;

struct RNetLanRoom {
    char lobby_id[40];
    char endpoint[64];
    char game_name[64];
    char extra_short[32];
    char extra_long[64];
    int32_t password;
    int32_t players;
    int32_t max_players;
    int32_t started;
};

struct RNetLanHeard {
    RNetLanRoom room;
    uint64_t heard_ms;
};

struct RNetLanBeacon {
    RNetSocket sock;
    uint16_t port;
    int32_t publisher;
    RNetLanRoom room;  // the published room; an empty id publishes nothing
    uint64_t next_send_ms;
    RNetLanHeard heard[RNET_LAN_BEACON_ROOMS];
    int32_t heard_count;
};

int rnet_lan_beacon_publish_open(RNetLanBeacon** out, uint16_t port);
int rnet_lan_beacon_publish_set(RNetLanBeacon* b, const char* lobby_id, const char* endpoint, const char* game_name);
int rnet_lan_beacon_publish_set_room(RNetLanBeacon* b, const RNetLanRoom* room);
int rnet_lan_beacon_publish_tick(RNetLanBeacon* b);
int rnet_lan_beacon_format_announce(const RNetLanRoom* room, char* buf, size_t cap);
int rnet_lan_beacon_listen_open(RNetLanBeacon** out, uint16_t port);
int rnet_lan_beacon_listen_pump(RNetLanBeacon* b);
int rnet_lan_beacon_listen_inject(RNetLanBeacon* b, const uint8_t* bytes, size_t len);
int rnet_lan_beacon_lookup(const RNetLanBeacon* b, const char* lobby_id, char* out, size_t cap);
int rnet_lan_beacon_count(const RNetLanBeacon* b);
int rnet_lan_beacon_get(const RNetLanBeacon* b, int n, RNetLanRoom* out);
void rnet_lan_beacon_close(RNetLanBeacon** b);

struct RNetRttProbe {
    RNetSocket sock;
    sockaddr_in peer;
    int32_t peer_known;
};

int rnet_rtt_probe_open(RNetRttProbe** out, const char* bind);
void rnet_rtt_probe_close(RNetRttProbe** p);
int rnet_rtt_probe_set_peer(RNetRttProbe* p, const char* endpoint);
int rnet_rtt_probe_peer_known(const RNetRttProbe* p);
int rnet_rtt_probe_ping_ts(RNetRttProbe* p, uint64_t* sent_ms);
int rnet_rtt_probe_ping(RNetRttProbe* p);
// 1 as soon as a pong gives a latency (only with `latency`); else 0 when nothing more is
// waiting, -1 on a receive error. `echoed` receives the number of the last pong read.
int rnet_rtt_probe_pump_ex(RNetRttProbe* p, uint32_t* latency, uint64_t* echoed);
int rnet_rtt_probe_pump(RNetRttProbe* p, uint32_t* latency);
int rnet_rtt_probe_once(const char* endpoint, int timeout_ms, uint32_t* latency);

}  // extern "C"
