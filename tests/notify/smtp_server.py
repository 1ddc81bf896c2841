"""A local SMTP server for the mail tests (Debian's python3-aiosmtpd).

Usage: smtp_server.py MODE OUT_DIR [--cert C --key K] [--user U --password P] [--token T]
MODE is "tls" (TLS from the first byte), "starttls" (STARTTLS required) or
"none". Binds 127.0.0.1 on a free port, prints "PORT <n>" and serves until
its standard input closes. Each message received is written to OUT_DIR as
one JSON file: mail_from, rcpt_tos, content, tls, auth (mechanism and login).
"""

import argparse
import asyncio
import base64
import json
import logging
import os
import ssl
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out_dir, token):
        self.out_dir = out_dir
        self.token = token
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        auth = session.auth_data
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "content": envelope.original_content.decode("utf-8", "replace"),
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "auth": auth,
        }
        self.count += 1
        path = os.path.join(self.out_dir, "message-%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"

    async def auth_XOAUTH2(self, server, args):
        if self.token is None:
            return AuthResult(success=False, handled=False)
        if len(args) > 1:
            raw = base64.b64decode(args[1])
        else:
            raw = await server.challenge_auth("")
            if not isinstance(raw, bytes):
                return AuthResult(success=False, handled=False)
        fields = dict(p.split("=", 1) for p in raw.decode().split("\x01") if "=" in p)
        if fields.get("auth") != "Bearer " + self.token:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data={"mechanism": "XOAUTH2", "login": fields.get("user")})


def main():
    # The test reads what arrived; the library's own chatter is noise there.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["tls", "starttls", "none"])
    p.add_argument("out_dir")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--token")
    a = p.parse_args()

    context = None
    if a.mode != "none":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(a.cert, a.key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user and \
            auth_data.password.decode() == a.password
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data={"mechanism": mechanism, "login": auth_data.login.decode()})

    handler = Handler(a.out_dir, a.token)
    kwargs = {}
    if a.user is not None or a.token is not None:
        kwargs.update(authenticator=authenticator, auth_required=True)
    if a.mode == "starttls":
        kwargs.update(tls_context=context, require_starttls=True)
    else:
        # With TLS from the first byte the server does not see a TLS upgrade,
        # so it would not offer AUTH unless told the connection is fine.
        kwargs.update(auth_require_tls=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname="zarndb-test", loop=loop, **kwargs)

    server = loop.run_until_complete(
        loop.create_server(factory, "127.0.0.1", 0, ssl=context if a.mode == "tls" else None))
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    loop.add_reader(sys.stdin.fileno(), lambda: sys.stdin.read(1) or loop.stop())
    loop.run_forever()


if __name__ == "__main__":
    main()
