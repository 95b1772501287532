#!/usr/bin/env python3
"""Channel requests that OpenSSH's client never sends with want_reply set,
sent by asyncssh (a real SSH client) to the gateway on 127.0.0.1:PORT.

Logs in, waits for "ready" from the host, then types "abc", sends a "break"
(RFC 4335), a request of nobody's and PuTTY's window probe, each asking for a
reply, types "def" and waits for "bye". Prints each request's name and
whether the gateway answered it with success, one per line.
"""
import asyncio
import sys
import warnings

warnings.simplefilter("ignore")  # the cryptography package's notices

import asyncssh  # noqa: E402
from asyncssh.packet import UInt32  # noqa: E402

REQUESTS = [
    (b"break", UInt32(500)),
    (b"custom@example.com", b""),
    (b"winadj@putty.projects.tartarus.org", b""),
]


async def run(port):
    async with asyncssh.connect(
        "127.0.0.1", port, username="alice", password="any password", known_hosts=None,
        preferred_auth="password",
    ) as connection:
        process = await connection.create_process(term_type="xterm", encoding=None)
        await asyncio.wait_for(process.stdout.readuntil(b"ready"), 10)
        process.stdin.write(b"abc")
        for name, payload in REQUESTS:
            # asyncssh's public calls send a break without asking for a reply
            answered = await process.channel._make_request(name, payload)
            print(name.decode(), "success" if answered else "failure", flush=True)
        process.stdin.write(b"def")
        await asyncio.wait_for(process.stdout.readuntil(b"bye"), 10)


asyncio.run(asyncio.wait_for(run(int(sys.argv[1])), 30))
