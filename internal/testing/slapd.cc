#include "testing/slapd.h"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

namespace bc::testing {

namespace {

constexpr char kSchemaDir[] = "/etc/ldap/schema";
constexpr char kModuleDir[] = "/usr/lib/ldap";

std::string Person(const std::string& dn, const std::string& uid, const std::string& mail = "") {
  std::string e = fmt::format("dn: {}\nobjectClass: inetOrgPerson\nuid: {}\ncn: {}\nsn: {}\nuserPassword: {}-pw\n",
                              dn, uid, uid, uid, uid);
  if (!mail.empty()) e += "mail: " + mail + "\n";
  return e + "\n";
}

}  // namespace

Slapd::Slapd(const CertAuthority& ca, Options o) {
  const std::string slapd = FindProgram("slapd");
  if (slapd.empty()) {
    why_ = "slapd is not installed";
    return;
  }
  const std::string& d = dir_.path();
  mkdir((d + "/db").c_str(), 0700);
  std::string conf = fmt::format(
      "include {0}/core.schema\ninclude {0}/cosine.schema\ninclude {0}/inetorgperson.schema\n"
      "modulepath {1}\nmoduleload back_mdb\nmoduleload memberof\n"
      "pidfile {2}/slapd.pid\nargsfile {2}/slapd.args\n",
      kSchemaDir, kModuleDir, d);
  if (o.tls) {
    auto kp = ca.Issue({o.cert_name}, std::time(nullptr) - 3600, std::time(nullptr) + 3600);
    conf += fmt::format("TLSCACertificateFile {}\nTLSCertificateFile {}\nTLSCertificateKeyFile {}\n",
                        dir_.Write("ca.pem", ca.cert_pem()), dir_.Write("cert.pem", kp.cert_pem),
                        dir_.Write("key.pem", kp.key_pem, 0600));
  }
  conf += fmt::format(
      "database mdb\nmaxsize 16777216\nsuffix \"{}\"\nrootdn \"{}\"\nrootpw {}\ndirectory {}/db\n"
      "overlay memberof\n"
      "access to attrs=userPassword by anonymous auth by * none\n"
      "access to * by users read by * none\n",
      kSuffix, kAdminDN, kAdminPassword, d);
  const std::string conf_path = dir_.Write("slapd.conf", conf);

  // The ports are picked before slapd binds them; another process may take
  // one in between, so a failed start is tried again with fresh ones.
  for (int attempt = 0; attempt < 3 && ldap_port_ == 0; ++attempt) {
    const int plain = FreePort();
    const int tls = o.tls ? FreePort() : 0;
    std::string urls = fmt::format("ldap://127.0.0.1:{}/", plain);
    if (o.tls) urls += fmt::format(" ldaps://127.0.0.1:{}/", tls);
    if (!daemon_.Start({slapd, "-f", conf_path, "-h", urls, "-d", "0"}, d + "/slapd.log")) {
      why_ = "slapd did not start";
      return;
    }
    if (WaitUntil([&] { return !daemon_.Running() || (TcpOpen(plain) && (!o.tls || TcpOpen(tls))); }) &&
        daemon_.Running()) {
      ldap_port_ = plain;
      ldaps_port_ = tls;
    } else {
      daemon_.Stop();
    }
  }
  if (ldap_port_ == 0) {
    why_ = "slapd did not start: " + ReadFile(d + "/slapd.log");
    return;
  }
  if (!Add(fmt::format("dn: {}\nobjectClass: dcObject\nobjectClass: organization\no: Brindlecot test\ndc: brindlecot\n",
                       kSuffix))) {
    ldap_port_ = 0;
  }
}

bool Slapd::Add(const std::string& ldif) {
  static int n = 0;
  const std::string file = dir_.Write(fmt::format("add-{}.ldif", ++n), ldif);
  const std::string log = dir_.path() + "/ldapadd.log";
  Daemon tool;
  if (!tool.Start({"ldapadd", "-x", "-H", fmt::format("ldap://127.0.0.1:{}", ldap_port_), "-D", kAdminDN, "-w",
                   kAdminPassword, "-f", file},
                  log, {{"LDAPNOINIT", "1"}})) {
    why_ = "ldapadd is not installed";
    return false;
  }
  if (tool.WaitExit(std::chrono::seconds(30)) != 0) {
    why_ = "ldapadd failed: " + ReadFile(log);
    return false;
  }
  return true;
}

bool Slapd::AddSampleDirectory() {
  const std::string people = kPeople;
  std::string ldif = fmt::format(
      "dn: ou=services,{0}\nobjectClass: organizationalUnit\nou: services\n\n"
      "dn: {1}\nobjectClass: organizationalRole\nobjectClass: simpleSecurityObject\ncn: svc\n"
      "userPassword: {2}\n\n"
      "dn: {3}\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=contractors,{3}\nobjectClass: organizationalUnit\nou: contractors\n\n",
      kSuffix, kServiceDN, kServicePassword, people);
  ldif += Person("uid=alice," + people, "alice", "alice@corp.test");
  ldif += Person("uid=bob," + people, "bob");
  ldif += Person("uid=carol," + people, "carol");
  ldif += Person("uid=o\\28ne\\29*," + people, "o(ne)*");
  ldif += Person("uid=zo\xc3\xab," + people, "zo\xc3\xab");
  ldif += Person("uid=dup," + people, "dup");
  ldif += Person("uid=dup,ou=contractors," + people, "dup");
  ldif += fmt::format("dn: ou=groups,{}\nobjectClass: organizationalUnit\nou: groups\n\n", kSuffix);
  ldif += fmt::format("dn: {}\nobjectClass: groupOfNames\ncn: operators\nmember: uid=alice,{}\nmember: uid=bob,{}\n\n",
                      kOperators, people, people);
  ldif += fmt::format("dn: {}\nobjectClass: groupOfNames\ncn: admins\nmember: uid=alice,{}\n\n", kAdmins, people);
  return Add(ldif);
}

}  // namespace bc::testing
