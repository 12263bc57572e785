#include "testing/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

extern char** environ;

namespace bc::testing {

// ---- TempDir ---------------------------------------------------------------

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bcplug.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const {
  std::string p = path_ + "/" + name;
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

// ---- Daemon ----------------------------------------------------------------

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return "";
}

bool Daemon::Start(const std::vector<std::string>& argv, const std::string& log_path,
                   const std::map<std::string, std::string>& env) {
  Stop();
  if (argv.empty()) return false;
  std::string prog = FindProgram(argv[0]);
  if (prog.empty()) return false;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env.count(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // fork and exec rather than posix_spawn: the child asks to be killed when
  // the test process dies, so no peer outlives a crashed or killed test.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) ::_exit(127);
    ::dup2(in, 0);
    if (!log_path.empty()) {
      int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out < 0) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(prog.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  pid_ = pid;
  exit_status_ = -1;
  return true;
}

bool Daemon::Running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return false;
}

int Daemon::WaitExit(std::chrono::milliseconds limit) {
  if (!WaitUntil([&] { return !Running(); }, limit)) {
    Stop();
    return -1;
  }
  return exit_status_;
}

void Daemon::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return ready();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Conn ------------------------------------------------------------------

size_t Conn::Read(char* buf, size_t n) {
  if (ssl_) {
    int r = SSL_read(ssl_, buf, static_cast<int>(n));
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

bool Conn::WriteAll(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    if (ssl_) {
      int r = SSL_write(ssl_, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 1 << 20)));
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    } else {
      ssize_t r = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      off += static_cast<size_t>(r);
    }
  }
  return true;
}

// ---- listening and connecting ----------------------------------------------

namespace {

int Listen(const std::string& host, int backlog, int& port) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr);
    len = sizeof *s6;
    family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &s4->sin_addr);
    len = sizeof *s4;
    family = AF_INET;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen failed on " + host);
  }
  socklen_t l = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

}  // namespace

bool TcpOpen(int port, const char* host) {
  sockaddr_storage ss{};
  socklen_t len;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, host, &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in;
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *in6;
  } else {
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

// ---- ScriptedPeer ----------------------------------------------------------

ScriptedPeer::ScriptedPeer(std::function<void(int)> serve, const char* host)
    : serve_(std::move(serve)) {
  listen_fd_ = Listen(host, 16, port_);
  thread_ = std::thread([this] {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      conn_fd_ = fd;
      serve_(fd);
      conn_fd_ = -1;
      ::close(fd);
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  int c = conn_fd_.load();
  if (c >= 0) ::shutdown(c, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::string ScriptedPeer::ReadN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string ScriptedPeer::ReadUntil(int fd, const std::string& until) {
  std::string out;
  char c;
  while (out.find(until) == std::string::npos) {
    ssize_t r = ::recv(fd, &c, 1, 0);
    if (r <= 0) break;
    out.push_back(c);
  }
  return out;
}

void ScriptedPeer::WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

// ---- TcpServer -------------------------------------------------------------

TcpServer::TcpServer(Handler handler, const std::string& host, SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls) {
  ::signal(SIGPIPE, SIG_IGN);  // peers that vanish must not end the test
  listen_fd_ = Listen(host, 128, port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    std::lock_guard lk(mu_);
    if (stop_) {
      ::close(fd);
      break;
    }
    open_.insert(fd);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([this, fd, done] {
      SSL* ssl = nullptr;
      bool ok = true;
      if (tls_) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, fd);
        ok = SSL_accept(ssl) == 1;
      }
      if (ok) {
        Conn c(fd, ssl, this);
        handler_(c);
      }
      if (ssl) {
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      std::lock_guard lk(mu_);
      open_.erase(fd);
      ::close(fd);
      done->store(true);
    }), done});
  }
}

void TcpServer::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [this] { return stop_.load(); });
}

TcpServer::~TcpServer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<Worker> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& w : threads) w.thread.join();
}

// ---- BlackholeListener -----------------------------------------------------

BlackholeListener::BlackholeListener() {
  listen_fd_ = Listen("127.0.0.1", 0, port_);
  // Fill the accept queue so that later connects stay pending.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port_));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    fillers_.push_back(fd);
  }
  ::usleep(20000);  // let the handshakes of the fillers settle
}

BlackholeListener::~BlackholeListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

// ---- certificates ----------------------------------------------------------

namespace {

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
              std::time_t nb, std::time_t na, bool ca, const std::vector<std::string>& names) {
  static std::atomic<long> serial{1000};
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++ + static_cast<long>(::getpid()) * 100000);
  ASN1_TIME_set(X509_getm_notBefore(x), nb);
  ASN1_TIME_set(X509_getm_notAfter(x), na);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_basic_constraints, "CA:FALSE");
    std::string san;
    for (const auto& n : names) {
      unsigned char buf[16];
      bool ip = ::inet_pton(AF_INET, n.c_str(), buf) == 1 || ::inet_pton(AF_INET6, n.c_str(), buf) == 1;
      if (!san.empty()) san += ",";
      san += (ip ? "IP:" : "DNS:") + n;
    }
    if (!san.empty()) AddExt(x, iss, NID_subject_alt_name, san);
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

CertAuthority::CertAuthority() {
  auto* k = NewKey();
  std::time_t now = std::time(nullptr);
  auto* c = NewCert(k, "Brindlecot Test CA", nullptr, nullptr, now - 86400, now + 3650L * 86400, true, {});
  key_ = k;
  cert_ = c;
  pem_ = CertPem(c);
}

CertAuthority::~CertAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

KeyPair CertAuthority::Issue(const std::vector<std::string>& names, std::time_t nb,
                             std::time_t na) const {
  EVP_PKEY* k = NewKey();
  X509* c = NewCert(k, names.empty() ? "server" : names[0], static_cast<X509*>(cert_),
                    static_cast<EVP_PKEY*>(key_), nb, na, false, names);
  KeyPair kp{CertPem(c), KeyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return kp;
}

KeyPair SelfSigned(const std::vector<std::string>& names, std::time_t nb, std::time_t na) {
  EVP_PKEY* k = NewKey();
  X509* c = NewCert(k, names.empty() ? "server" : names[0], nullptr, nullptr, nb, na, false, names);
  KeyPair kp{CertPem(c), KeyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return kp;
}

std::shared_ptr<SSL_CTX> ServerTLS(const KeyPair& kp) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(kp.cert_pem.data(), static_cast<int>(kp.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(kp.key_pem.data(), static_cast<int>(kp.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("bad server key pair");
  X509_free(cert);
  EVP_PKEY_free(key);
  static const unsigned char alpn[] = "\x08http/1.1";
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void*) -> int {
        if (SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, alpn, sizeof alpn - 1, in,
                                  inlen) == OPENSSL_NPN_NEGOTIATED)
          return SSL_TLSEXT_ERR_OK;
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);
  return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

// ---- HttpServer ------------------------------------------------------------

HttpServer::HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {
  server_ = std::make_unique<TcpServer>([this](Conn& c) { Serve(c); }, "127.0.0.1", tls_.get());
}

HttpServer::~HttpServer() { server_.reset(); }

std::string HttpServer::URL(const std::string& path) const {
  return fmt::format("{}://127.0.0.1:{}{}", tls_ ? "https" : "http", port(), path);
}

HttpRequest HttpServer::last() const {
  std::lock_guard lk(mu_);
  return last_;
}

namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

void HttpServer::Serve(Conn& c) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      size_t n = c.Read(chunk, sizeof chunk);
      if (n == 0) return;
      buf.append(chunk, n);
      if (buf.size() > (1 << 20)) return;
    }
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    buf.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    auto sp1 = request_line.find(' ');
    auto sp2 = request_line.rfind(' ');
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
        req.headers[Lower(line.substr(0, colon))] = v;
        req.header_names.push_back(line.substr(0, colon));
      }
      pos = e + 2;
    }
    size_t len = static_cast<size_t>(std::strtoull(req.Header("content-length").c_str(), nullptr, 10));
    while (buf.size() < len) {
      size_t n = c.Read(chunk, sizeof chunk);
      if (n == 0) return;
      buf.append(chunk, n);
    }
    req.body = buf.substr(0, len);
    buf.erase(0, len);
    ++requests_;
    {
      std::lock_guard lk(mu_);
      last_ = req;
    }
    HttpResponse resp = handler_(req);
    if (resp.delay.count() > 0) c.server().Sleep(resp.delay);
    if (c.server().stopping()) return;
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
    bool has_len = false;
    for (const auto& [k, v] : resp.headers) {
      out += k + ": " + v + "\r\n";
      if (Lower(k) == "content-length") has_len = true;
    }
    if (!has_len) out += fmt::format("Content-Length: {}\r\n", resp.body.size());
    out += "\r\n";
    if (req.method != "HEAD") out += resp.body;
    if (!c.WriteAll(out)) return;
    if (Lower(req.Header("connection")) == "close") return;
  }
}

}  // namespace bc::testing
