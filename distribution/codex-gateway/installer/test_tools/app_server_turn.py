#!/usr/bin/env python3
# One turn through `codex app-server` on its standard input and output, as an
# editor's client drives it (initialize, a thread, a turn), every wait
# bounded; the app server is then closed and waited for. Exit status 0 when
# the turn completed, else 1 with the reason on standard error.
#   app_server_turn.py CODEX [ARGS...]
import json
import os
import select
import subprocess
import sys
import time

SECONDS = 60
deadline = time.monotonic() + SECONDS
server = subprocess.Popen(sys.argv[1:] + ["app-server"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def give_up(why):
    server.kill()
    server.wait()
    sys.exit(f"app server: {why}")


def send(message):
    server.stdin.write((json.dumps(message) + "\n").encode())
    server.stdin.flush()


pending = b""


def next_line(what):
    """The next line the app server writes. Read from its descriptor, not
    through a buffered file: select() cannot see lines a buffer already
    holds, and would wait for more that never come."""
    global pending
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([server.stdout], [], [], left)[0]:
            give_up(f"no {what} in {SECONDS} s")
        chunk = os.read(server.stdout.fileno(), 65536)
        if not chunk:
            give_up(f"ended before {what} (status {server.wait()})")
        pending += chunk
    line, pending = pending.split(b"\n", 1)
    return line


def until(wanted, what):
    """Reads messages until one that `wanted` takes, and returns it."""
    while True:
        message = json.loads(next_line(what))
        if "error" in message and "id" in message:
            give_up(f"refused a request: {json.dumps(message['error'])}")
        if wanted(message):
            return message


send({"id": 0, "method": "initialize", "params": {"clientInfo": {"name": "test", "version": "1"}}})
until(lambda m: m.get("id") == 0, "answer to initialize")
send({"method": "initialized"})
send({"id": 1, "method": "thread/start", "params": {}})
thread = until(lambda m: m.get("id") == 1, "thread")["result"]["thread"]["id"]
send({"id": 2, "method": "turn/start",
      "params": {"threadId": thread, "input": [{"type": "text", "text": "say hi"}]}})
done = until(lambda m: m.get("method") == "turn/completed", "completed turn")
server.stdin.close()
try:
    server.wait(timeout=max(deadline - time.monotonic(), 1))
except subprocess.TimeoutExpired:
    give_up("did not end after its input was closed")
status = done["params"]["turn"]["status"]
if status != "completed":
    sys.exit(f"app server: the turn ended {status}: {json.dumps(done['params']['turn'].get('error'))}")
