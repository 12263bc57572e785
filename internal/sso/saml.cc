#include "sso/saml.h"

#include <ctime>

// Lasso includes libxml2 inside an extern "C" block, and libxml2 pulls in
// ICU's C++ headers: take libxml2 in first, outside it.
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <lasso/lasso.h>
#include <lasso/xml/saml-2.0/saml2_assertion.h>
#include <lasso/xml/saml-2.0/saml2_attribute.h>
#include <lasso/xml/saml-2.0/saml2_attribute_statement.h>
#include <lasso/xml/saml-2.0/saml2_subject.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation.h>
#include <lasso/xml/saml-2.0/saml2_subject_confirmation_data.h>
#include <lasso/xml/saml-2.0/samlp2_authn_request.h>
#include <lasso/xml/saml-2.0/samlp2_response.h>
#include <lasso/saml-2.0/saml2_helper.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pugixml.hpp>

#include "base/base64.h"
#include "base/strings.h"
#include "base/url.h"
#include "crypto/openssl_error.h"
#include "net/httpclient.h"

namespace bc::sso {

namespace {

constexpr int64_t kLeewaySeconds = 60;

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BIOText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string KeyPEM(EVP_PKEY* key) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BIOText(b.get());
}

std::string CertPEM(X509* cert) {
  BIOPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), cert);
  return BIOText(b.get());
}

// The base64 DER of the certificate, as metadata carries it.
std::string CertBase64(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string out;
  out.resize(4 * ((raw.size() + 2) / 3) + 1);
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(len));
  return out;
}

struct KeyPair {
  PKeyPtr key;
  X509Ptr cert;
};

StatusOr<std::string> ReadFileText(const std::string& path) {
  std::unique_ptr<FILE, decltype(&fclose)> f(fopen(path.c_str(), "rb"), fclose);
  if (!f) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f.get())) > 0;) out.append(buf, n);
  return out;
}

StatusOr<KeyPair> LoadKeyPair(const std::string& cert_file, const std::string& key_file) {
  auto fail = [](const Error& e) { return Fail(Wrapf(e, "saml: load cert/key: {}", e.Message())); };
  auto cert_text = ReadFileText(cert_file);
  if (!cert_text) return fail(cert_text.error());
  auto key_text = ReadFileText(key_file);
  if (!key_text) return fail(key_text.error());
  KeyPair kp;
  BIOPtr kb(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  kp.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!kp.key) return fail(crypto::OpenSSLError("tls", "failed to find any PEM data in key input"));
  BIOPtr cb(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
  kp.cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!kp.cert) return fail(crypto::OpenSSLError("tls", "failed to find any PEM data in certificate input"));
  if (X509_check_private_key(kp.cert.get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return fail(Error::New("tls: private key does not match public key"));
  }
  return kp;
}

StatusOr<KeyPair> EphemeralKeyPair(const std::string& entity_id) {
  auto fail = [](std::string_view what) {
    Error cause = crypto::OpenSSLError(what, "failed");
    return Fail(Wrapf(cause, "saml: generate ephemeral cert: {}", cause.Message()));
  };
  KeyPair kp;
  kp.key.reset(EVP_RSA_gen(2048));
  if (!kp.key) return fail("generate RSA key");
  kp.cert.reset(X509_new());
  X509* c = kp.cert.get();
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("generate serial");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  // A common name holds at most 64 characters; a longer entity id is cut.
  std::string cn = entity_id.empty() ? "brindlecot-saml-sp" : entity_id.substr(0, 64);
  X509_NAME* name = X509_get_subject_name(c);
  bool ok = bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c)) && X509_set_version(c, 2) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Brindlecot"), -1, -1, 0) &&
            X509_set_issuer_name(c, name) && X509_gmtime_adj(X509_getm_notBefore(c), -60) &&
            X509_gmtime_adj(X509_getm_notAfter(c), 3650L * 24 * 3600) && X509_set_pubkey(c, kp.key.get());
  if (!ok) return fail("create certificate");
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, c, c, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_basic_constraints, "critical,CA:FALSE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return fail("create certificate");
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(c, kp.key.get(), EVP_sha256()) <= 0) return fail("create certificate");
  return kp;
}

// Relative-reference resolution of a path without dots against `base`: the
// base's last segment is replaced.
std::string Resolve(const std::string& base, std::string_view rel) {
  auto parts = SplitURL(base);
  if (!parts) return std::string(rel);
  std::string prefix = base.substr(0, base.size() - parts->rest.size());
  std::string path = parts->rest.substr(0, parts->rest.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  path = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  return prefix + path + std::string(rel);
}

std::string SPMetadata(const std::string& entity_id, const std::string& acs, const std::string& slo,
                       const std::string& cert_b64) {
  std::string key_info =
      "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" + cert_b64 +
      "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<md:EntityDescriptor xmlns:md=\"urn:oasis:names:tc:SAML:2.0:metadata\" "
         "xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" entityID=\"" + XMLEscape(entity_id) + "\">\n"
         "  <md:SPSSODescriptor AuthnRequestsSigned=\"false\" WantAssertionsSigned=\"true\" "
         "protocolSupportEnumeration=\"urn:oasis:names:tc:SAML:2.0:protocol\">\n"
         "    <md:KeyDescriptor use=\"signing\">" + key_info + "</md:KeyDescriptor>\n"
         "    <md:KeyDescriptor use=\"encryption\">" + key_info + "</md:KeyDescriptor>\n"
         "    <md:SingleLogoutService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
         "Location=\"" + XMLEscape(slo) + "\"/>\n"
         "    <md:NameIDFormat>urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified</md:NameIDFormat>\n"
         "    <md:AssertionConsumerService Binding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\" "
         "Location=\"" + XMLEscape(acs) + "\" index=\"1\" isDefault=\"true\"/>\n"
         "  </md:SPSSODescriptor>\n"
         "</md:EntityDescriptor>\n";
}

void InitLassoOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    lasso_init();
    // Lasso reports every malformed message it is handed on standard error;
    // the refusal is logged by the caller, once, in its own words.
    g_log_set_handler("Lasso", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

std::string LassoText(lasso_error_t rc) {
  const char* s = lasso_strerror(rc);
  return s ? s : "error " + std::to_string(rc);
}

// SAML times (xs:dateTime in UTC) as seconds since the epoch.
std::optional<int64_t> ParseSAMLTime(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::tm tm{};
  std::string s(t);
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  if (*end == '.') {
    ++end;
    while (*end >= '0' && *end <= '9') ++end;
  }
  if (*end != 'Z' && *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

// The local name of an element ("saml:Assertion" gives "Assertion").
std::string_view Local(const char* name) {
  std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node Child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && Local(c.name()) == local) return c;
  }
  return {};
}

std::string NodeText(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

}  // namespace

struct SAMLServiceProvider::Lasso {
  LassoServer* server = nullptr;
  ~Lasso() {
    if (server) lasso_server_destroy(server);
  }
};

SAMLServiceProvider::~SAMLServiceProvider() = default;

std::string XMLEscape(std::string_view s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string SAMLRootAddress(const std::string& acs_url) {
  auto parts = SplitURL(acs_url);
  if (!parts) return acs_url;
  const size_t path_end = parts->rest.find_first_of("?#");
  const std::string path = parts->rest.substr(0, path_end);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return acs_url;
  return acs_url.substr(0, acs_url.size() - parts->rest.size()) + path.substr(0, slash);
}

StatusOr<std::unique_ptr<SAMLServiceProvider>> SAMLServiceProvider::New(const Context& ctx,
                                                                        SAMLSettings settings) {
  InitLassoOnce();
  KeyPair kp;
  if (!settings.cert_file.empty() && !settings.key_file.empty()) {
    auto loaded = LoadKeyPair(settings.cert_file, settings.key_file);
    if (!loaded) return Fail(loaded.error());
    kp = std::move(*loaded);
  } else {
    auto made = EphemeralKeyPair(settings.entity_id);
    if (!made) return Fail(made.error());
    kp = std::move(*made);
  }
  if (EVP_PKEY_get_base_id(kp.key.get()) != EVP_PKEY_RSA) return Fail(Error::New("saml: SP key must be RSA"));

  auto acs_parts = SplitURL(settings.acs_url);
  if (!acs_parts || acs_parts->host.empty()) {
    return Fail(Errorf("saml: parse ACS URL \"{}\": not an absolute URL", settings.acs_url));
  }
  const std::string root = SAMLRootAddress(settings.acs_url);
  auto md_parts = SplitURL(settings.idp_metadata_url);
  if (!md_parts || md_parts->host.empty()) {
    return Fail(Errorf("saml: parse IdP metadata URL \"{}\": not an absolute URL", settings.idp_metadata_url));
  }
  net::HttpRequest req;
  req.url = settings.idp_metadata_url;
  req.timeout = settings.metadata_timeout;
  req.keep_limit = 4 << 20;
  req.stop_at_limit = true;
  req.user_agent = "brindlecot-control";
  auto resp = net::HttpDo(ctx, req);
  Error fetch_err = Error::New("");
  bool fetched = false;
  if (resp.err) {
    fetch_err = *resp.err;
  } else if (resp.body_err) {
    fetch_err = *resp.body_err;
  } else if (resp.status != 200) {
    fetch_err = Errorf("answered {}", resp.status);
  } else {
    fetched = true;
  }
  if (!fetched) {
    return Fail(Wrapf(fetch_err, "saml: fetch IdP metadata from {}: {}", URLForLog(settings.idp_metadata_url),
                      fetch_err.Message()));
  }

  std::unique_ptr<SAMLServiceProvider> sp(new SAMLServiceProvider());
  sp->settings_ = settings;
  sp->entity_id_ = settings.entity_id.empty() ? root : settings.entity_id;
  sp->acs_ = Resolve(root, "saml/acs");
  sp->cert_pem_ = CertPEM(kp.cert.get());
  sp->metadata_ = SPMetadata(sp->entity_id_, sp->acs_, Resolve(root, "saml/slo"), CertBase64(kp.cert.get()));

  auto create_failed = [](std::string why) {
    return Fail(Error::New("saml: create middleware: " + why));
  };
  sp->lasso_ = std::make_unique<Lasso>();
  const std::string key_pem = KeyPEM(kp.key.get());
  sp->lasso_->server =
      lasso_server_new_from_buffers(sp->metadata_.c_str(), key_pem.c_str(), nullptr, sp->cert_pem_.c_str());
  if (!sp->lasso_->server) return create_failed("service provider rejected");
  LassoProvider* idp =
      lasso_provider_new_from_buffer(LASSO_PROVIDER_ROLE_IDP, resp.body.c_str(), nullptr, nullptr);
  if (!idp || !idp->ProviderID) {
    if (idp) lasso_node_destroy(LASSO_NODE(idp));
    return create_failed("IdP metadata is not SAML 2.0 identity provider metadata");
  }
  sp->idp_entity_id_ = idp->ProviderID;
  if (lasso_error_t rc = lasso_server_add_provider2(sp->lasso_->server, idp); rc != 0) {
    return create_failed(LassoText(rc));
  }
  return sp;
}

StatusOr<SAMLLoginRequest> SAMLServiceProvider::StartLogin() {
  std::lock_guard lk(mu_);
  std::unique_ptr<LassoLogin, void (*)(LassoLogin*)> login(lasso_login_new(lasso_->server), lasso_login_destroy);
  if (!login) return Fail(Error::New("saml: cannot start a sign-in"));
  LassoProfile* profile = LASSO_PROFILE(login.get());
  lasso_error_t rc = 0;
  bool redirect = true;
  for (LassoHttpMethod method : {LASSO_HTTP_METHOD_REDIRECT, LASSO_HTTP_METHOD_POST}) {
    redirect = method == LASSO_HTTP_METHOD_REDIRECT;
    rc = lasso_login_init_authn_request(login.get(), idp_entity_id_.c_str(), method);
    if (rc != 0) continue;
    LassoSamlp2AuthnRequest* req = LASSO_SAMLP2_AUTHN_REQUEST(profile->request);
    g_free(req->ProtocolBinding);
    req->ProtocolBinding = g_strdup(LASSO_SAML2_METADATA_BINDING_POST);
    if (req->NameIDPolicy) {
      g_free(req->NameIDPolicy->Format);
      req->NameIDPolicy->Format = g_strdup(LASSO_SAML2_NAME_IDENTIFIER_FORMAT_UNSPECIFIED);
      req->NameIDPolicy->AllowCreate = TRUE;
    }
    lasso_profile_set_signature_hint(profile, LASSO_PROFILE_SIGNATURE_HINT_FORBID);
    rc = lasso_login_build_authn_request_msg(login.get());
    if (rc == 0) break;
  }
  if (rc != 0 || !profile->msg_url) return Fail(Error::New("saml: build authentication request: " + LassoText(rc)));
  SAMLLoginRequest out;
  out.url = profile->msg_url;
  out.request_id = LASSO_SAMLP2_REQUEST_ABSTRACT(profile->request)->ID;
  if (!redirect) out.form["SAMLRequest"] = profile->msg_body ? profile->msg_body : "";
  requests_.Add(out.request_id, kRequestLifetime);
  return out;
}

StatusOr<SAMLAssertion> SAMLServiceProvider::Consume(const std::string& saml_response) {
  auto refuse = [](std::string why) { return Fail(Error::New("saml: response refused: " + why)); };
  if (saml_response.empty()) return refuse("no SAMLResponse");
  std::string assertion_xml, in_response_to, destination, response_issuer;
  bool response_signed_ok = false;
  {
    std::lock_guard lk(mu_);
    std::unique_ptr<LassoLogin, void (*)(LassoLogin*)> login(lasso_login_new(lasso_->server),
                                                             lasso_login_destroy);
    if (!login) return refuse("cannot process");
    LassoProfile* profile = LASSO_PROFILE(login.get());
    // Signatures must be there and verify; Lasso's default lets an
    // unsigned response through.
    lasso_profile_set_signature_verify_hint(profile, LASSO_PROFILE_SIGNATURE_VERIFY_HINT_FORCE);
    lasso_error_t rc = lasso_login_process_authn_response_msg(login.get(), const_cast<char*>(saml_response.c_str()));
    if (rc != 0) return refuse(LassoText(rc));
    if (!profile->response || !LASSO_IS_SAMLP2_RESPONSE(profile->response)) return refuse("not a SAML 2.0 response");
    LassoSamlp2StatusResponse* sr = LASSO_SAMLP2_STATUS_RESPONSE(profile->response);
    in_response_to = sr->InResponseTo ? sr->InResponseTo : "";
    destination = sr->Destination ? sr->Destination : "";
    response_issuer = sr->Issuer && sr->Issuer->content ? sr->Issuer->content : "";
    response_signed_ok = profile->signature_status == 0;
    LassoNode* a = lasso_login_get_assertion(login.get());
    if (!a || !LASSO_IS_SAML2_ASSERTION(a)) {
      if (a) g_object_unref(a);
      return refuse("no assertion");
    }
    gchar* xml = lasso_node_export_to_xml(a);
    g_object_unref(a);
    if (xml) {
      assertion_xml = xml;
      g_free(xml);
    }
  }
  (void)response_signed_ok;

  pugi::xml_document doc;
  if (!doc.load_buffer(assertion_xml.data(), assertion_xml.size())) return refuse("assertion does not parse");
  pugi::xml_node as = doc.document_element();
  if (Local(as.name()) != "Assertion") return refuse("no assertion");
  // The assertion must carry the identity provider's signature; Lasso has
  // checked it, and refuses an invalid one, but an absent one is not an
  // error to it.
  if (!Child(as, "Signature") && !response_signed_ok) return refuse("assertion is not signed");
  if (NodeText(Child(as, "Issuer")) != idp_entity_id_) return refuse("wrong issuer");
  if (!response_issuer.empty() && response_issuer != idp_entity_id_) return refuse("wrong issuer");
  if (!destination.empty() && destination != acs_) return refuse("wrong destination");

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  pugi::xml_node conditions = Child(as, "Conditions");
  if (!conditions) return refuse("assertion has no conditions");
  bool audience_ok = false;
  for (pugi::xml_node ar : conditions.children()) {
    if (Local(ar.name()) != "AudienceRestriction") continue;
    for (pugi::xml_node au : ar.children()) {
      if (Local(au.name()) == "Audience" && NodeText(au) == entity_id_) audience_ok = true;
    }
  }
  if (!audience_ok) return refuse("wrong audience");
  auto check_window = [&](pugi::xml_node n) -> std::optional<std::string> {
    if (auto nb = n.attribute("NotBefore"); nb) {
      auto t = ParseSAMLTime(nb.value());
      if (!t || now + kLeewaySeconds < *t) return "assertion is not valid yet";
    }
    if (auto na = n.attribute("NotOnOrAfter"); na) {
      auto t = ParseSAMLTime(na.value());
      if (!t || now - kLeewaySeconds >= *t) return "assertion is expired";
    }
    return std::nullopt;
  };
  if (auto why = check_window(conditions)) return refuse(*why);

  pugi::xml_node subject = Child(as, "Subject");
  bool bearer_ok = false;
  std::string confirm_irt;
  for (pugi::xml_node sc : subject.children()) {
    if (Local(sc.name()) != "SubjectConfirmation" ||
        std::string_view(sc.attribute("Method").value()) != "urn:oasis:names:tc:SAML:2.0:cm:bearer") {
      continue;
    }
    pugi::xml_node data = Child(sc, "SubjectConfirmationData");
    if (!data) continue;
    if (std::string_view(data.attribute("Recipient").value()) != acs_) return refuse("wrong recipient");
    if (!data.attribute("NotOnOrAfter")) return refuse("confirmation without expiry");
    if (auto why = check_window(data)) return refuse(*why);
    confirm_irt = data.attribute("InResponseTo").value();
    bearer_ok = true;
    break;
  }
  if (!bearer_ok) return refuse("no bearer confirmation");
  if (in_response_to.empty()) return refuse("unsolicited response");
  if (!confirm_irt.empty() && confirm_irt != in_response_to) return refuse("InResponseTo mismatch");
  // Each request is answered once: a replayed response finds it gone.
  if (!requests_.Take(in_response_to)) return refuse("response to an unknown or answered request");

  SAMLAssertion out;
  out.subject = NodeText(Child(subject, "NameID"));
  for (pugi::xml_node st : as.children()) {
    if (Local(st.name()) != "AttributeStatement") continue;
    for (pugi::xml_node at : st.children()) {
      if (Local(at.name()) != "Attribute") continue;
      std::string key = at.attribute("FriendlyName").value();
      if (key.empty()) key = at.attribute("Name").value();
      auto& values = out.attributes[key];
      for (pugi::xml_node v : at.children()) {
        if (Local(v.name()) == "AttributeValue") values.push_back(NodeText(v));
      }
    }
  }
  return out;
}

StatusOr<SAMLClaims> SAMLServiceProvider::Claims(const SAMLAssertion& a) const {
  static const char* kEmail[] = {"email", "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress",
                                 "mail", "emailaddress", "Email", "urn:oid:0.9.2342.19200300.100.1.3"};
  static const char* kRole[] = {"role", "roles", "groups",
                                "http://schemas.microsoft.com/ws/2008/06/identity/claims/groups",
                                "http://schemas.microsoft.com/ws/2008/06/identity/claims/role",
                                "http://schemas.xmlsoap.org/claims/Group"};
  SAMLClaims out;
  for (const char* name : kEmail) {
    auto it = a.attributes.find(name);
    if (it != a.attributes.end() && !it->second.empty() && !it->second.front().empty()) {
      out.email = it->second.front();
      break;
    }
  }
  out.role = "viewer";
  if (!settings_.admin_group.empty()) {
    for (const char* name : kRole) {
      auto it = a.attributes.find(name);
      if (it == a.attributes.end()) continue;
      for (const auto& v : it->second) {
        if (v == settings_.admin_group) out.role = "admin";
      }
    }
  }
  out.identity = !a.subject.empty() ? a.subject : out.email;
  if (out.identity.empty()) return Fail(Error::New("saml: could not determine user identity from assertion"));
  return out;
}

}  // namespace bc::sso
