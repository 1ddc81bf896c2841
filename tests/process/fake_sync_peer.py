#!/usr/bin/env python3
"""A peer that speaks the two sync data routes the way a test tells it to.

Usage: fake_sync_peer.py PORT_FILE
Binds 127.0.0.1 on a free port and writes the port to PORT_FILE once it
listens. Control routes (for the test, not for the puller):
  POST /control/mode      body: the mode name; later sync requests answer in it
  POST /control/chunk     body: {"key": hex, "data": Base64}, the chunk of mode "escaped"
  GET  /control/requests  the diff request bodies received so far, as a JSON array
Modes:
  good               one empty file, no chunks needed (a pull that succeeds)
  404                the diff answers 404 with a plain-text body
  not-json           the diff answers 200 with an HTML body
  odd-root           the diff names a root hash of odd length
  wrong-hash-chunk   a chunk whose bytes do not hash to the key it is sent under
  unpadded-base64    a chunk whose Base64 text lacks its '=' padding
  no-answer          the connection is closed without any reply
  escaped            one file of the control chunk, its Base64 sent with every
                     "/" escaped as "\\/" (valid JSON that a plain scan cannot take)
"""

import base64
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GOOD_ROOT = "ab" * 32
# A chunk key this node cannot hold: the puller asks for it.
CHUNK_KEY = "5e" * 32
# Four bytes: Base64 with two '=' of padding.
CHUNK_BYTES = b"zarn"

state_lock = threading.Lock()
state = {"mode": "good", "diff_requests": [], "chunk": None}


def no_changes():
    return {
        "files_added": [],
        "files_modified": [],
        "files_deleted": [],
        "symlinks_added": [],
        "symlinks_modified": [],
        "symlinks_deleted": [],
    }


def diff_with_chunked_file():
    changes = no_changes()
    changes["files_added"] = [
        {"path": "/f", "hash": "00", "size": len(CHUNK_BYTES), "content_type": None, "chunk_hashes": [CHUNK_KEY]}
    ]
    return {"root_hash": "cd" * 32, "changes": changes, "chunk_hashes_needed": [CHUNK_KEY]}


def good_diff():
    changes = no_changes()
    changes["files_added"] = [
        {"path": "/from-fake.txt", "hash": "00", "size": 0, "content_type": "text/plain", "chunk_hashes": []}
    ]
    return {"root_hash": GOOD_ROOT, "changes": changes, "chunk_hashes_needed": []}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet: the test prints what it needs
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def reply(self, status, body, content_type="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/control/requests":
            with state_lock:
                self.reply(200, state["diff_requests"])
        else:
            self.reply(404, b"not found", "text/plain")

    def do_POST(self):
        raw = self.body()
        if self.path == "/control/mode":
            with state_lock:
                state["mode"] = raw.decode()
            self.reply(200, b"ok", "text/plain")
            return
        if self.path == "/control/chunk":
            with state_lock:
                state["chunk"] = json.loads(raw)
            self.reply(200, b"ok", "text/plain")
            return
        with state_lock:
            mode = state["mode"]
            if self.path == "/sync/diff":
                try:
                    state["diff_requests"].append(json.loads(raw))
                except ValueError:
                    state["diff_requests"].append(None)
        if mode == "no-answer":
            self.close_connection = True
            return
        if self.path == "/sync/diff":
            self.answer_diff(mode)
        elif self.path == "/sync/chunks":
            self.answer_chunks(mode)
        else:
            self.reply(404, b"not found", "text/plain")

    def answer_diff(self, mode):
        if mode == "good":
            self.reply(200, good_diff())
        elif mode == "404":
            self.reply(404, b"no sync here", "text/plain")
        elif mode == "not-json":
            self.reply(200, b"<html>not json</html>", "text/html")
        elif mode == "escaped":
            with state_lock:
                key = state["chunk"]["key"]
            changes = no_changes()
            changes["files_added"] = [
                {"path": "/escaped.bin", "hash": "00", "size": 3, "content_type": None, "chunk_hashes": [key]}
            ]
            self.reply(200, {"root_hash": "ef" * 32, "changes": changes, "chunk_hashes_needed": [key]})
        elif mode == "odd-root":
            self.reply(200, {"root_hash": "abc", "changes": no_changes(), "chunk_hashes_needed": []})
        else:
            self.reply(200, diff_with_chunked_file())

    def answer_chunks(self, mode):
        if mode == "escaped":
            with state_lock:
                chunk = state["chunk"]
            text = '{"chunks":[{"hash":"%s","data":"%s","size":3}]}' % (
                chunk["key"], chunk["data"].replace("/", "\\/"))
            self.reply(200, text.encode())
            return
        if mode == "wrong-hash-chunk":
            data = base64.b64encode(b"other bytes").decode()
        elif mode == "unpadded-base64":
            data = base64.b64encode(CHUNK_BYTES).decode().rstrip("=")
        else:
            data = base64.b64encode(CHUNK_BYTES).decode()
        self.reply(200, {"chunks": [{"hash": CHUNK_KEY, "data": data}]})


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port_file = sys.argv[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
