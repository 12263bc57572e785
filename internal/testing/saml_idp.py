#!/usr/bin/python3
"""A small SAML 2.0 identity provider for tests, on loopback, built with
Lasso's python bindings (Debian's python3-lasso) and python3-cryptography.

GET  /metadata      the IdP's metadata (HTTP-Redirect single sign-on service)
GET  /sso?SAMLRequest=...   signs the scripted user in at once and answers a
                    self-submitting form that posts the signed response to
                    the service provider's consumer address
POST /_control      {"sp_metadata": "..."}  the service provider to serve
                    {"user": {"subject": ..., "attributes": {name: [values]}}}
                    {"tweak": {...}} one-shot change of the next response:
                      "unsigned": true, "audience": ..., "destination": ...,
                      "recipient": ..., "in_response_to": ..., "expired": true,
                      "not_yet": true, "stray_key": true (signed by a key the
                      metadata does not publish), "issuer": ...
"""
import base64
import datetime
import html
import json
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler

import lasso
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

import testpeer


def key_pair(cn):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()).decode()
    cert_pem = cert.public_bytes(serialization.Encoding.PEM).decode()
    cert_b64 = base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()
    return key_pem, cert_pem, cert_b64


def idp_metadata(entity, base, cert_b64):
    return """<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="%s">
  <md:IDPSSODescriptor WantAuthnRequestsSigned="false" protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>%s</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified</md:NameIDFormat>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="%s/sso"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
""" % (entity, cert_b64, base)


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.base = ""
        self.entity = ""
        self.real = key_pair("test-idp")
        self.stray = key_pair("stray-idp")
        self.metadata = ""
        self.sp_metadata = None
        self.user = {"subject": "alice", "attributes": {"email": ["alice@example.com"]}}
        self.tweak = {}

    def server(self, stray):
        key_pem, cert_pem, _ = self.stray if stray else self.real
        srv = lasso.Server.newFromBuffers(self.metadata, key_pem, None, cert_pem)
        srv.addProviderFromBuffer(lasso.PROVIDER_ROLE_SP, self.sp_metadata)
        return srv


def text_value(value):
    v = lasso.Saml2AttributeValue()
    node = lasso.MiscTextNode.newWithString(value)
    node.textChild = True
    v.any = (node,)
    return v


class Handler(BaseHTTPRequestHandler):
    st = None

    def log_message(self, fmt, *a):
        pass

    def answer(self, code, body, ctype="text/plain"):
        testpeer.answer(self, code, body.encode(), ctype)

    def do_GET(self):
        st = self.st
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/metadata":
            return self.answer(200, st.metadata, "application/samlmetadata+xml")
        if url.path != "/sso":
            return self.answer(404, "not found")
        with st.lock:
            tweak, st.tweak = st.tweak, {}
            user = st.user
            if st.sp_metadata is None:
                return self.answer(500, "no service provider")
            srv = st.server(tweak.get("stray_key"))
        try:
            body = self.respond(srv, url.query, tweak, user)
        except lasso.Error as e:
            return self.answer(400, "lasso: %s" % e)
        return self.answer(200, body, "text/html")

    def respond(self, srv, query, tweak, user):
        login = lasso.Login(srv)
        login.setSignatureVerifyHint(lasso.PROFILE_SIGNATURE_VERIFY_HINT_IGNORE)
        login.processAuthnRequestMsg(query)
        login.validateRequestMsg(True, True)
        if tweak.get("unsigned"):
            login.setSignatureHint(lasso.PROFILE_SIGNATURE_HINT_FORBID)
        now = datetime.datetime.utcnow()
        if tweak.get("expired"):
            now -= datetime.timedelta(hours=1)
        if tweak.get("not_yet"):
            now += datetime.timedelta(hours=1)
        login.buildAssertion(lasso.SAML2_AUTHN_CONTEXT_PASSWORD, iso(now), None,
                             iso(now - datetime.timedelta(minutes=1)), iso(now + datetime.timedelta(minutes=5)))
        a = login.assertion
        name_id = lasso.Saml2NameID()
        name_id.content = user.get("subject", "")
        name_id.format = lasso.SAML2_NAME_IDENTIFIER_FORMAT_UNSPECIFIED
        a.subject.nameID = name_id
        attrs = []
        for name, values in user.get("attributes", {}).items():
            at = lasso.Saml2Attribute()
            at.name = name
            at.nameFormat = lasso.SAML2_ATTRIBUTE_NAME_FORMAT_BASIC
            at.attributeValue = tuple(text_value(v) for v in values)
            attrs.append(at)
        if attrs:
            stmt = lasso.Saml2AttributeStatement()
            stmt.attribute = tuple(attrs)
            a.attributeStatement = (stmt,)
        if "audience" in tweak:
            a.conditions.audienceRestriction[0].audience = tweak["audience"]
        if "issuer" in tweak:
            a.issuer.content = tweak["issuer"]
        login.buildAuthnResponseMsg()
        action = login.msgUrl
        body = login.msgBody
        # Building the message sets the addresses from the service
        # provider's metadata; these change them afterwards and sign again.
        if "destination" in tweak or "recipient" in tweak or "in_response_to" in tweak:
            if "destination" in tweak:
                login.response.destination = tweak["destination"]
            if "recipient" in tweak:
                login.response.assertion[0].subject.subjectConfirmation.subjectConfirmationData.recipient = \
                    tweak["recipient"]
            if "in_response_to" in tweak:
                login.response.inResponseTo = tweak["in_response_to"]
                login.response.assertion[0].subject.subjectConfirmation.subjectConfirmationData.inResponseTo = \
                    tweak["in_response_to"]
            body = login.response.exportToBase64()
        if "tamper" in tweak:
            xml = base64.b64decode(body).decode()
            xml = xml.replace(tweak["tamper"][0], tweak["tamper"][1])
            body = base64.b64encode(xml.encode()).decode()
        return ('<html><body onload="document.forms[0].submit()"><form method="post" action="%s">'
                '<input type="hidden" name="SAMLResponse" value="%s"/></form></body></html>'
                % (html.escape(action, quote=True), html.escape(body, quote=True)))

    def do_POST(self):
        st = self.st
        n = int(self.headers.get("Content-Length", "0"))
        cmd = json.loads(self.rfile.read(n).decode())
        if urllib.parse.urlsplit(self.path).path != "/_control":
            return self.answer(404, "not found")
        with st.lock:
            if "sp_metadata" in cmd:
                st.sp_metadata = cmd["sp_metadata"]
            if "user" in cmd:
                st.user = cmd["user"]
            if "tweak" in cmd:
                st.tweak = cmd["tweak"]
        return self.answer(200, "ok")


def main():
    args = testpeer.arguments().parse_args()
    st = State()
    Handler.st = st

    def ready(port):
        st.base = "http://127.0.0.1:%d" % port
        st.entity = st.base + "/idp"
        st.metadata = idp_metadata(st.entity, st.base, st.real[2])

    testpeer.serve_http(args, Handler, ready)


if __name__ == "__main__":
    main()
