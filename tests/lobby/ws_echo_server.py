#!/usr/bin/python3
# An independent WebSocket peer for the client's framing tests: echoes text messages with a
# prefix, and on "ping-me" sends a ping and reports whether the pong came back.
import asyncio
import sys

import websockets


async def handler(ws, path=None):
    async for message in ws:
        if message == "ping-me":
            waiter = await ws.ping(b"probe")
            try:
                await asyncio.wait_for(waiter, 3)
                await ws.send("pong-ok")
            except asyncio.TimeoutError:
                await ws.send("pong-missing")
        elif message == "close-me":
            await ws.close()
        else:
            await ws.send("echo:" + message)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, ping_interval=None, max_size=1 << 20) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else 20)


asyncio.run(main())
