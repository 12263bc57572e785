#!/usr/bin/python3
"""SMTP sink of the e-mail sender tests, on aiosmtpd (Debian's python3-aiosmtpd).

Listens on a loopback port the kernel picks and writes that port to --port-file.
Every accepted message becomes one JSON line in --out: envelope sender,
recipients, the data as received, whether the session was encrypted, and the
user that authenticated (null when none).
"""
import asyncio
import json
import ssl

from aiosmtpd.smtp import SMTP, AuthResult

import testpeer


def main():
    p = testpeer.arguments()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--implicit-tls", action="store_true")
    p.add_argument("--user", help="user:password accepted by AUTH PLAIN")
    a = p.parse_args()

    tls = None
    if a.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.cert, a.key)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in ("", "<>"):  # as real servers do, unlike aiosmtpd's default
                return "501 5.1.3 Bad recipient address syntax"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            rec = {
                "from": envelope.mail_from,
                "to": envelope.rcpt_tos,
                "data": envelope.content.decode("utf-8", "replace"),
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "auth": session.auth_data,
            }
            with open(a.out, "a", encoding="utf-8") as f:
                f.write(json.dumps(rec) + "\n")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, data):
        user, _, password = (a.user or "").partition(":")
        ok = a.user is not None and data.login.decode() == user and data.password.decode() == password
        return AuthResult(success=ok, auth_data=data.login.decode() if ok else None)

    def factory():
        return SMTP(
            Handler(),
            hostname="sink.test",
            tls_context=None if a.implicit_tls else tls,
            authenticator=authenticator if a.user else None,
            # A session over implicit TLS is encrypted from the start, though
            # aiosmtpd only counts STARTTLS as encryption.
            auth_require_tls=not a.implicit_tls,
            auth_exclude_mechanism=["LOGIN"],
        )

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(factory, host=a.host, port=0, ssl=tls if a.implicit_tls else None)
    )
    testpeer.announce(a.port_file, server.sockets[0].getsockname()[1])
    loop.run_forever()


if __name__ == "__main__":
    main()
