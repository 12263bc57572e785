#!/usr/bin/python3
"""A local Web Push service for the push sender's tests.

It plays the browser and its push service at once: it makes --count
subscriptions of its own (a P-256 key pair and an authentication secret
each), writes them to --subs as JSON, and on every POST to a subscription's
endpoint checks the VAPID token (RFC 8292: ES256 signature with the key in
"k=", audience, expiry), decrypts the aes128gcm body (RFC 8291) and appends
what it saw as one JSON line to --out. It then answers with the next status
scripted for that subscription (--script INDEX=STATUS[:RETRY_AFTER],...),
201 once the script is used up. A request that fails a check is answered
400 with the reason, and the reason is recorded.

Readiness: the port is written to --port-file last.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import testpeer


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    text = text.strip()
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hmac_sha256(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


class Subscription:
    def __init__(self, index):
        self.index = index
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.public = self.key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.auth = os.urandom(16)
        self.path = "/wpush/v2/" + os.urandom(12).hex()
        self.script = []
        self.lock = threading.Lock()

    def next_reply(self):
        with self.lock:
            if self.script:
                return self.script.pop(0)
        return (201, None)

    def decrypt(self, body):
        if len(body) < 21:
            raise ValueError("body shorter than the aes128gcm header")
        salt, rs, idlen = body[:16], int.from_bytes(body[16:20], "big"), body[20]
        keyid, record = body[21:21 + idlen], body[21 + idlen:]
        if rs != 4096:
            raise ValueError("record size %d, want 4096" % rs)
        if len(record) > rs:
            raise ValueError("more than one record")
        sender = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), keyid)
        shared = self.key.exchange(ec.ECDH(), sender)
        prk_key = hmac_sha256(self.auth, shared)
        ikm = hmac_sha256(prk_key, b"WebPush: info\x00" + self.public + keyid + b"\x01")
        prk = hmac_sha256(salt, ikm)
        cek = hmac_sha256(prk, b"Content-Encoding: aes128gcm\x00\x01")[:16]
        nonce = hmac_sha256(prk, b"Content-Encoding: nonce\x00\x01")[:12]
        plain = AESGCM(cek).decrypt(nonce, record, None)
        stripped = plain.rstrip(b"\x00")
        if not stripped or stripped[-1] != 2:
            raise ValueError("no last-record delimiter")
        return stripped[:-1]


def check_vapid(header, origin, expected_key):
    m = re.fullmatch(r"vapid t=([A-Za-z0-9_\-.]+), k=([A-Za-z0-9_\-=]+)", header or "")
    if not m:
        raise ValueError("Authorization is not 'vapid t=..., k=...': %r" % header)
    token, k = m.group(1), m.group(2)
    if expected_key and k.rstrip("=") != expected_key.rstrip("="):
        raise ValueError("k= is not the configured VAPID public key")
    if k.endswith("="):
        raise ValueError("k= carries padding")
    public = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b64url_decode(k))
    parts = token.split(".")
    if len(parts) != 3:
        raise ValueError("token is not a JWT")
    head = json.loads(b64url_decode(parts[0]))
    claims = json.loads(b64url_decode(parts[1]))
    sig = b64url_decode(parts[2])
    if head != {"typ": "JWT", "alg": "ES256"}:
        raise ValueError("JWT header %r" % head)
    if len(sig) != 64:
        raise ValueError("signature is %d bytes, want raw r||s of 64" % len(sig))
    der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
    try:
        public.verify(der, (parts[0] + "." + parts[1]).encode(), ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        raise ValueError("VAPID signature does not verify")
    if claims.get("aud") != origin:
        raise ValueError("aud %r, want %r" % (claims.get("aud"), origin))
    now = time.time()
    exp = claims.get("exp")
    if not isinstance(exp, int) or not now < exp <= now + 24 * 3600:
        raise ValueError("exp %r out of range" % exp)
    return claims


def main():
    ap = testpeer.arguments()
    ap.add_argument("--out", required=True)
    ap.add_argument("--subs", required=True)
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--vapid-key", default="")
    ap.add_argument("--script", action="append", default=[])
    args = ap.parse_args()

    subs = [Subscription(i) for i in range(args.count)]
    by_path = {s.path: s for s in subs}
    for item in args.script:
        index, spec = item.split("=", 1)
        for step in spec.split(","):
            status, _, retry = step.partition(":")
            subs[int(index)].script.append((int(status), retry or None))

    out_lock = threading.Lock()
    out = open(args.out, "a", buffering=1)
    scheme = "https" if args.cert else "http"

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            sys.stderr.write("push_service: " + (fmt % a) + "\n")

        def reply(self, status, text, retry=None):
            headers = {"Retry-After": retry} if retry is not None else None
            testpeer.answer(self, status, text.encode(), headers=headers)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            record = {"path": self.path, "method": "POST", "body_len": len(body),
                      "headers": {k.lower(): v for k, v in self.headers.items()}}
            sub = by_path.get(self.path)
            if sub is None:
                record["error"] = "unknown subscription"
                self.write(record)
                return self.reply(404, "no such subscription")
            record["index"] = sub.index
            origin = "%s://%s" % (scheme, self.headers.get("Host", ""))
            try:
                record["vapid"] = check_vapid(self.headers.get("Authorization"), origin, args.vapid_key)
                if self.headers.get("Content-Encoding") != "aes128gcm":
                    raise ValueError("Content-Encoding %r" % self.headers.get("Content-Encoding"))
                record["payload"] = sub.decrypt(body).decode("utf-8", "replace")
            except Exception as e:  # recorded and answered, never fatal
                record["error"] = "%s: %s" % (type(e).__name__, e)
                self.write(record)
                return self.reply(400, record["error"])
            status, retry = sub.next_reply()
            record["status"] = status
            self.write(record)
            self.reply(status, "scripted %d" % status, retry)

        def write(self, record):
            with out_lock:
                out.write(json.dumps(record) + "\n")

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    def ready(port):
        base = "%s://127.0.0.1:%d" % (scheme, port)
        with open(args.subs + ".tmp", "w") as f:
            json.dump([{"endpoint": base + s.path, "p256dh": b64url(s.public), "auth": b64url(s.auth)}
                       for s in subs], f)
        os.rename(args.subs + ".tmp", args.subs)

    testpeer.serve_http(args, Handler, ready, tls)


if __name__ == "__main__":
    main()
