#!/usr/bin/env python3
"""Echo server on 127.0.0.1:PORT (default 7): every byte read is sent back."""
import asyncio, sys
port = int(sys.argv[1]) if len(sys.argv) > 1 else 7

async def serve(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()

async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", port, backlog=1024, reuse_address=True)
    async with server:
        await server.serve_forever()

asyncio.run(main())
