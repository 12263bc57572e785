#!/usr/bin/python3
"""A small OpenID Connect provider for tests, on loopback.

Serves the discovery document, an authorization endpoint that signs in the
scripted user at once and sends the browser back with a code, a token
endpoint (client secret by HTTP basic auth or form post, PKCE S256, codes good
once) and the key set. POST /_control scripts it:
  {"user": {...claims...}}          claims of the next ID tokens (sub, email, ...)
  {"tweak": {...}}                  one-shot change of the next ID token:
      "unsigned": true, "iss": ..., "aud": ..., "exp_offset": -600,
      "nonce": ..., "stray_key": true (signed by a key outside the set)
  {"rotate": true}                  a new signing key with a new kid; the old
                                    one leaves the key set
  {"jwks_body": "..."}              serve this text as the key set
GET /_stats answers {"jwks_fetches": n, "token_requests": n}.
Uses Debian's python3-jwt and python3-cryptography.
"""
import base64
import hashlib
import json
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

import jwt
from cryptography.hazmat.primitives.asymmetric import rsa

import testpeer


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_key():
    return {"kid": "k-" + secrets.token_hex(4),
            "key": rsa.generate_private_key(public_exponent=65537, key_size=2048)}


def jwk(k):
    pub = k["key"].public_key().public_numbers()
    n = pub.n.to_bytes((pub.n.bit_length() + 7) // 8, "big")
    e = pub.e.to_bytes((pub.e.bit_length() + 7) // 8, "big")
    return {"kty": "RSA", "use": "sig", "alg": "RS256", "kid": k["kid"], "n": b64url(n), "e": b64url(e)}


class State:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.args = args
        self.issuer = ""
        self.key = new_key()
        self.stray = new_key()
        self.user = {"sub": "user-1", "email": "user1@example.com", "name": "User One"}
        self.tweak = {}
        self.codes = {}
        self.jwks_body = None
        self.jwks_fetches = 0
        self.token_requests = 0


class Handler(BaseHTTPRequestHandler):
    st = None

    def log_message(self, fmt, *a):
        pass

    def answer(self, code, body=None, headers=None, ctype="application/json"):
        if body is None:
            return testpeer.answer(self, code, headers=headers)
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        testpeer.answer(self, code, data, ctype, headers)

    def do_GET(self):
        st = self.st
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/.well-known/openid-configuration":
            iss = st.issuer
            return self.answer(200, {
                "issuer": iss, "authorization_endpoint": iss + "/authorize",
                "token_endpoint": iss + "/token", "jwks_uri": iss + "/jwks",
                "response_types_supported": ["code"], "subject_types_supported": ["public"],
                "id_token_signing_alg_values_supported": ["RS256"],
                "token_endpoint_auth_methods_supported": [st.args.auth_method],
                "code_challenge_methods_supported": ["S256"]})
        if url.path == "/jwks":
            with st.lock:
                st.jwks_fetches += 1
                body = st.jwks_body if st.jwks_body is not None else json.dumps({"keys": [jwk(st.key)]})
            return self.answer(200, body)
        if url.path == "/_stats":
            with st.lock:
                return self.answer(200, {"jwks_fetches": st.jwks_fetches, "token_requests": st.token_requests})
        if url.path == "/authorize":
            if q.get("client_id") != st.args.client_id or q.get("redirect_uri") != st.args.redirect_uri:
                return self.answer(400, {"error": "invalid_request"})
            if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256" \
                    or not q.get("code_challenge") or "openid" not in q.get("scope", "").split():
                return self.answer(400, {"error": "invalid_request"})
            code = secrets.token_urlsafe(16)
            with st.lock:
                st.codes[code] = {"nonce": q.get("nonce"), "challenge": q["code_challenge"],
                                  "redirect_uri": q["redirect_uri"], "user": dict(st.user)}
            back = q["redirect_uri"] + "?" + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
            return self.answer(302, None, {"Location": back})
        return self.answer(404, {"error": "not found"})

    def do_POST(self):
        st = self.st
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n).decode()
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/_control":
            cmd = json.loads(raw)
            with st.lock:
                if "user" in cmd:
                    st.user = cmd["user"]
                if "tweak" in cmd:
                    st.tweak = cmd["tweak"]
                if cmd.get("rotate"):
                    st.key = new_key()
                if "jwks_body" in cmd:
                    st.jwks_body = cmd["jwks_body"]
            return self.answer(200, {"ok": True})
        if url.path != "/token":
            return self.answer(404, {"error": "not found"})
        form = dict(urllib.parse.parse_qsl(raw))
        with st.lock:
            st.token_requests += 1
        client_id, secret = form.get("client_id"), form.get("client_secret")
        auth = self.headers.get("Authorization", "")
        if st.args.auth_method == "client_secret_basic":
            if not auth.startswith("Basic "):
                return self.answer(401, {"error": "invalid_client"})
            user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            client_id, secret = urllib.parse.unquote_plus(user), urllib.parse.unquote_plus(pw)
        if client_id != st.args.client_id or secret != st.args.client_secret:
            return self.answer(401, {"error": "invalid_client"})
        with st.lock:
            grant = st.codes.pop(form.get("code", ""), None)
            tweak, st.tweak = st.tweak, {}
            key = st.stray if tweak.get("stray_key") else st.key
        if form.get("grant_type") != "authorization_code" or grant is None \
                or form.get("redirect_uri") != grant["redirect_uri"]:
            return self.answer(400, {"error": "invalid_grant"})
        verifier = form.get("code_verifier", "")
        if b64url(hashlib.sha256(verifier.encode()).digest()) != grant["challenge"]:
            return self.answer(400, {"error": "invalid_grant"})
        now = int(time.time())
        claims = {"iss": st.issuer, "aud": st.args.client_id, "iat": now,
                  "exp": now + 300 + tweak.get("exp_offset", 0)}
        if tweak.get("exp_offset"):
            claims["iat"] = claims["exp"] - 300
        if grant["nonce"]:
            claims["nonce"] = grant["nonce"]
        claims.update(grant["user"])
        for k in ("iss", "aud", "nonce"):
            if k in tweak:
                claims[k] = tweak[k]
        if tweak.get("unsigned"):
            token = b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode()) + "." + \
                b64url(json.dumps(claims).encode()) + "."
        else:
            token = jwt.encode(claims, key["key"], algorithm="RS256", headers={"kid": st.key["kid"]})
        return self.answer(200, {"access_token": secrets.token_urlsafe(16), "token_type": "Bearer",
                                 "expires_in": 300, "id_token": token})


def main():
    p = testpeer.arguments()
    p.add_argument("--client-id", required=True)
    p.add_argument("--client-secret", required=True)
    p.add_argument("--redirect-uri", required=True)
    p.add_argument("--auth-method", default="client_secret_basic")
    args = p.parse_args()
    st = State(args)
    Handler.st = st

    def ready(port):
        st.issuer = "http://127.0.0.1:%d" % port

    testpeer.serve_http(args, Handler, ready)


if __name__ == "__main__":
    main()
