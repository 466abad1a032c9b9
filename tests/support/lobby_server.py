#!/usr/bin/python3
# The lobby server of the tests: players meet in lobbies over one WebSocket each (JSON
# messages with an "op"), take seats, chat, trade ICE signals and start matches; a UDP relay
# forwards a started match's datagrams between its players. Loopback only; the first line
# printed is "<websocket port> <relay port>".
import argparse
import asyncio
import json
import sys

import websockets

args = None
players = {}   # player id -> Player
lobbies = {}   # lobby id -> Lobby
counters = {"player": 0, "lobby": 0, "session": 0}


def log(*parts):
    print("lobby_server:", *parts, file=sys.stderr, flush=True)


def dumps(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class Player:
    def __init__(self, ws, ip):
        counters["player"] += 1
        self.id = "p%d" % counters["player"]
        self.ws = ws
        self.ip = ip
        self.name = ""
        self.game = ""
        self.lobby = None
        self.ready = False
        self.bios_offer = None
        self.memcard_offer = None
        self.endpoint = ""

    async def send(self, obj):
        try:
            await self.ws.send(dumps(obj))
        except websockets.ConnectionClosed:
            pass


class Lobby:
    def __init__(self, host, msg):
        counters["lobby"] += 1
        counters["session"] += 1
        self.id = "L%d" % counters["lobby"]
        self.name = msg.get("name") or "Lobby"
        self.game = msg.get("game_name", "")
        self.version = msg.get("game_version", "")
        self.password = msg.get("password", "")
        self.max_slots = max(2, min(8, int(msg.get("max_slots", 2))))
        self.allow_spectators = bool(msg.get("allow_spectators", False))
        self.caps = msg.get("match_caps")
        self.host = host
        self.seats = {0: host}
        self.session_id = counters["session"]
        self.started = False

    def members(self):
        return [self.seats[s] for s in sorted(self.seats)]

    def guest_endpoint(self):
        for s in sorted(self.seats):
            if self.seats[s] is not self.host:
                return self.seats[s].endpoint
        return ""

    def slots(self):
        out = []
        for s in sorted(self.seats):
            p = self.seats[s]
            row = {"slot": s, "player_id": p.id, "display_name": p.name, "ready": p.ready}
            if p.bios_offer is not None:
                row["bios_offer"] = p.bios_offer
            if p.memcard_offer is not None:
                row["memcard_offer"] = p.memcard_offer
            out.append(row)
        return out

    def all_ready(self):
        return len(self.seats) >= 2 and all(p.ready for p in self.seats.values())

    def state(self, op):
        obj = {"op": op, "lobby_id": self.id, "session_id": self.session_id,
               "host_endpoint": self.host.endpoint, "guest_endpoint": self.guest_endpoint(),
               "player_count": len(self.seats), "max_slots": self.max_slots,
               "allow_spectators": self.allow_spectators, "host_player_id": self.host.id,
               "all_ready": self.all_ready(), "slots": self.slots()}
        if self.caps:
            obj["match_caps"] = self.caps
        return obj

    async def broadcast(self, obj, skip=None):
        for p in self.members():
            if p is not skip:
                await p.send(obj)


def endpoint_for(player, bind, default_port):
    host, _, port = (bind or "").rpartition(":")
    if not port.isdigit():
        port = str(default_port)
    if host in ("", "0.0.0.0"):
        host = player.ip
    return "%s:%s" % (host, port)


async def leave(player, notify_self):
    lobby = player.lobby
    if not lobby:
        return
    player.lobby = None
    player.ready = False
    for s, p in list(lobby.seats.items()):
        if p is player:
            del lobby.seats[s]
    if notify_self:
        await player.send({"op": "left"})
    if lobby.host is player:
        for p in lobby.members():
            p.lobby = None
            p.ready = False
            await p.send({"op": "lobby_closed"})
        lobbies.pop(lobby.id, None)
    else:
        await lobby.broadcast(lobby.state("lobby_update"))


async def error(player, code):
    await player.send({"op": "error", "code": code})


async def handle(player, msg):
    op = msg.get("op")
    lobby = player.lobby
    if op == "hello":
        player.name = msg.get("display_name", "")[:63]
        player.game = msg.get("game_name", "")
    elif op == "list":
        rows = []
        for lb in lobbies.values():
            if lb.started:
                continue
            rows.append({"lobby_id": lb.id, "name": lb.name, "game_name": lb.game, "game_version": lb.version,
                         "player_count": len(lb.seats), "max_slots": lb.max_slots,
                         "has_password": bool(lb.password), "host_endpoint": lb.host.endpoint})
        others = [{"display_name": p.name, "game_name": p.game, "lobby_id": p.lobby.id if p.lobby else "",
                   "lobby_name": p.lobby.name if p.lobby else "", "hosting": bool(p.lobby and p.lobby.host is p)}
                  for p in players.values() if p.name]
        await player.send({"op": "lobby_list", "players": others, "lobbies": rows})
    elif op == "get_turn_credentials":
        if args.turn:
            host, port, user, password = args.turn.split(":")
            await player.send({"op": "turn_credentials", "ok": True, "stun_host": host, "stun_port": int(port),
                               "turn_host": host, "turn_port": int(port), "username": user, "password": password,
                               "ttl_secs": 3600})
        else:
            await player.send({"op": "turn_credentials", "ok": False, "error": "no_turn"})
    elif op == "create":
        if lobby:
            return await error(player, "already_in_lobby")
        player.name = msg.get("display_name", player.name)
        player.endpoint = endpoint_for(player, msg.get("host_bind"), 7777)
        lb = Lobby(player, msg)
        lobbies[lb.id] = lb
        player.lobby = lb
        obj = lb.state("created")
        obj["local_slot"] = 0
        await player.send(obj)
        log("created", lb.id, "by", player.id, player.endpoint)
    elif op == "join":
        lb = lobbies.get(msg.get("lobby_id", ""))
        if lobby:
            return await error(player, "already_in_lobby")
        if not lb or lb.started:
            return await error(player, "gone")
        if lb.password and msg.get("password", "") != lb.password:
            return await error(player, "bad_password")
        if lb.game and msg.get("game_name", "") != lb.game:
            return await error(player, "game_mismatch")
        free = [s for s in range(lb.max_slots) if s not in lb.seats]
        if not free:
            return await error(player, "full")
        player.name = msg.get("display_name", player.name)
        player.endpoint = endpoint_for(player, msg.get("guest_bind"), 7778)
        lb.seats[free[0]] = player
        player.lobby = lb
        obj = lb.state("joined")
        obj["local_slot"] = free[0]
        obj["guest_endpoint"] = player.endpoint
        await player.send(obj)
        await lb.broadcast(lb.state("lobby_update"), skip=player)
        log("joined", lb.id, player.id, player.endpoint)
    elif op == "leave":
        await leave(player, True)
    elif op == "set_ready" and lobby:
        player.ready = bool(msg.get("ready", False))
        if "bios_offer" in msg:
            player.bios_offer = msg["bios_offer"]
        if "memcard_offer" in msg:
            player.memcard_offer = msg["memcard_offer"]
        await lobby.broadcast(lobby.state("lobby_update"))
    elif op == "set_match_caps" and lobby and lobby.host is player:
        lobby.caps = msg.get("match_caps")
        await lobby.broadcast(lobby.state("lobby_update"))
    elif op == "set_host_endpoint" and lobby and lobby.host is player:
        player.endpoint = msg.get("host_endpoint", player.endpoint)
        await player.send({"op": "host_endpoint_ok"})
    elif op == "chat" and lobby:
        await lobby.broadcast({"op": "chat", "text": msg.get("text", ""), "from_player_id": player.id,
                               "from": player.name})
    elif op == "server_chat":
        for p in players.values():
            if p.game == player.game:
                await p.send({"op": "server_chat", "text": msg.get("text", ""), "from_player_id": player.id,
                              "from": player.name})
    elif op == "signal" and lobby:
        await lobby.broadcast({"op": "signal", "type": msg.get("type", 0), "flag": msg.get("flag", 0),
                               "text": msg.get("text", ""), "from_player_id": player.id}, skip=player)
    elif op in ("kick", "move") and lobby and lobby.host is player:
        if op == "kick":
            target = lobby.seats.get(msg.get("slot"))
            if target and target is not player:
                await leave(target, False)
                await target.send({"op": "kicked"})
        else:
            a, b = msg.get("from_slot"), msg.get("to_slot")
            pa, pb = lobby.seats.pop(a, None), lobby.seats.pop(b, None)
            if pa:
                lobby.seats[b] = pa
            if pb:
                lobby.seats[a] = pb
            await lobby.broadcast(lobby.state("lobby_update"))
    elif op == "seat_move" and lobby:
        to = msg.get("to_slot")
        if isinstance(to, int) and 0 <= to < lobby.max_slots and to not in lobby.seats:
            for s, p in list(lobby.seats.items()):
                if p is player:
                    del lobby.seats[s]
            lobby.seats[to] = player
            await lobby.broadcast(lobby.state("lobby_update"))
        else:
            await error(player, "seat_taken")
    elif op == "seat_swap_request" and lobby:
        target = lobby.seats.get(msg.get("target_slot"))
        mine = [s for s, p in lobby.seats.items() if p is player]
        if target and target is not player:
            await target.send({"op": "seat_swap_ask", "asker_player_id": player.id, "asker_name": player.name,
                               "from_slot": mine[0] if mine else -1})
        else:
            await player.send({"op": "seat_swap_result", "accept": False})
    elif op == "seat_swap_answer" and lobby:
        asker = players.get(msg.get("asker_player_id", ""))
        if asker and asker.lobby is lobby:
            if msg.get("accept"):
                sa = [s for s, p in lobby.seats.items() if p is asker]
                sb = [s for s, p in lobby.seats.items() if p is player]
                if sa and sb:
                    lobby.seats[sa[0]], lobby.seats[sb[0]] = player, asker
            await asker.send({"op": "seat_swap_result", "accept": bool(msg.get("accept"))})
            await lobby.broadcast(lobby.state("lobby_update"))
    elif op == "start":
        if not lobby or lobby.host is not player:
            return await error(player, "not_host")
        if len(lobby.seats) < 2:
            return await error(player, "not_enough_players")
        if msg.get("match_caps"):
            lobby.caps = msg["match_caps"]
        lobby.started = True
        obj = lobby.state("launch")
        obj["transport"] = args.transport
        if args.relay_port:
            obj["relay_endpoint"] = "127.0.0.1:%d" % args.relay_port
            relay.reset()
        await lobby.broadcast(obj)
        log("launch", lobby.id, "relay" if args.relay_port else "direct")
    elif op == "path_report":
        log("path_report", player.id, msg.get("path"))
    else:
        log("ignored", op)


async def serve(ws, path=None):
    ip = ws.remote_address[0]
    player = Player(ws, ip)
    players[player.id] = player
    log("connected", player.id, ip)
    await player.send({"op": "welcome", "player_id": player.id})
    try:
        async for text in ws:
            try:
                msg = json.loads(text)
            except ValueError:
                log("not json:", text[:80])
                continue
            if isinstance(msg, dict):
                await handle(player, msg)
    except websockets.ConnectionClosed:
        pass
    finally:
        await leave(player, False)
        players.pop(player.id, None)
        log("gone", player.id)


class Relay(asyncio.DatagramProtocol):
    """Forwards each datagram to every other address heard since the last launch."""

    def __init__(self):
        self.addrs = []
        self.forwarded = 0
        self.transport = None

    def reset(self):
        self.addrs = []

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        if addr not in self.addrs:
            self.addrs.append(addr)
            log("relay heard", addr)
        for other in self.addrs:
            if other != addr:
                self.transport.sendto(data, other)
                self.forwarded += 1


relay = Relay()


async def main():
    global args
    ap = argparse.ArgumentParser()
    ap.add_argument("--relay", action="store_true")
    ap.add_argument("--turn", default="", help="host:port:user:password handed out as TURN credentials")
    ap.add_argument("--transport", default="udp")
    ap.add_argument("--lifetime", type=float, default=120)
    args = ap.parse_args()
    args.relay_port = 0
    loop = asyncio.get_running_loop()
    if args.relay:
        transport, _ = await loop.create_datagram_endpoint(lambda: relay, local_addr=("127.0.0.1", 0))
        args.relay_port = transport.get_extra_info("sockname")[1]
    async with websockets.serve(serve, "127.0.0.1", 0, ping_interval=1, ping_timeout=5) as server:
        print(server.sockets[0].getsockname()[1], args.relay_port, flush=True)
        await asyncio.sleep(args.lifetime)
        log("relay forwarded", relay.forwarded)


asyncio.run(main())
