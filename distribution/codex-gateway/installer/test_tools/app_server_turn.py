#!/usr/bin/env python3
# Turns through `codex app-server` on its standard input and output, as an
# editor's client drives it (initialize, a thread, a turn), every wait
# bounded; the app server is then closed and waited for. The steps, one
# turn by default, run in order in the one app server:
#   turn        a turn in the thread of the step before (one started first)
#   thread      a new thread, as a new chat in the editor starts one
#   models      print the models the app server lists, the default first
#   sh:COMMAND  run COMMAND with sh, which must end with status 0
# Exit status 0 when every step did what it says and every turn completed,
# else 1 with the reason on standard error.
#   app_server_turn.py CODEX [STEP...]
import json
import os
import select
import subprocess
import sys
import time

SECONDS = 60
deadline = time.monotonic() + SECONDS
server = subprocess.Popen([sys.argv[1], "app-server"], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
steps = sys.argv[2:] or ["turn"]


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


last_id = 0


def request(method, params, what):
    global last_id
    last_id += 1
    send({"id": last_id, "method": method, "params": params})
    return until(lambda m: m.get("id") == last_id, what)["result"]


request("initialize", {"clientInfo": {"name": "test", "version": "1"}}, "answer to initialize")
send({"method": "initialized"})
thread = None
for step in steps:
    deadline = time.monotonic() + SECONDS
    if step == "thread" or (step == "turn" and thread is None):
        thread = request("thread/start", {}, "thread")["thread"]["id"]
    if step == "turn":
        request("turn/start", {"threadId": thread, "input": [{"type": "text", "text": "say hi"}]},
                "answer to turn/start")
        done = until(lambda m: m.get("method") == "turn/completed", "completed turn")
        status = done["params"]["turn"]["status"]
        if status != "completed":
            give_up(f"the turn ended {status}: {json.dumps(done['params']['turn'].get('error'))}")
    elif step == "models":
        listed = request("model/list", {}, "model list")["data"]
        listed.sort(key=lambda model: not model.get("isDefault"))
        for model in listed:
            print(model["model"], flush=True)
    elif step.startswith("sh:"):
        status = subprocess.call(["sh", "-c", step[3:]])
        if status != 0:
            give_up(f"{step[3:]} ended {status}")
    elif step != "thread":
        give_up(f"no step {step}")
deadline = time.monotonic() + SECONDS
server.stdin.close()
try:
    server.wait(timeout=max(deadline - time.monotonic(), 1))
except subprocess.TimeoutExpired:
    give_up("did not end after its input was closed")
