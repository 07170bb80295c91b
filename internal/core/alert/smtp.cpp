/*
 * Delivers one mail by speaking SMTP over a blocking socket, with OpenSSL for the encrypted part.
 * SendSMTP sets the order: Dial connects, Conversation takes over the socket, Hello reads the
 * server's extensions, then come STARTTLS if offered, the login if a user is set, the envelope and
 * the data. Each step waits for its reply, and an unexpected code ends the conversation with the
 * server's own text as the error. Conversation hides whether bytes travel in clear or through TLS,
 * so the steps after startTLS use the same calls.
 */
#include "internal/core/alert/smtp.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "internal/fsutil/fs.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::alert {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Drains OpenSSL's per-thread error queue, so an old entry can't turn up in a later message. The
// queue can be empty after a failure, for instance when the socket timed out; then the text is
// "tls failure".
std::string OpenSSLText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "tls failure" : out;
}

bool IsLoopbackHost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Tries the resolved addresses in order and returns the first that connects, as a blocking socket
// the caller must close. The timeout applies to each address, so with three silent ones and 10 s
// the call can take 30 s, besides the name lookup. The error names the last recorded failure.
errs::Result<int> Dial(const std::string& host, std::int64_t port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return errs::New("dial tcp " + host + ":" + service + ": " + ::gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking for the connect only: connect then returns EINPROGRESS, and poll can limit the
    // wait.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count() * 1000));
      // A poll timeout doesn't set errno, so it is set by hand for the shared error path below.
      if (rc == 0) {
        errno = ETIMEDOUT;
        rc = -1;
      } else if (rc > 0) {
        // Writable means that the attempt has ended, not that it worked. A refused connection gets
        // here as well, and SO_ERROR tells the two apart.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        errno = soerr;
        rc = soerr == 0 ? 0 : -1;
      }
    }
    // The socket goes back to blocking mode, because the send and receive timeouts set by
    // Conversation have no effect on a non-blocking one.
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ::freeaddrinfo(res);
      return fd;
    }
    // Read errno before close, which may overwrite it.
    last = fsutil::ErrnoText(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return errs::New("dial tcp " + host + ":" + service + ": " + last);
}

// One SMTP conversation over a socket that may switch to TLS.
class Conversation {
 public:
  // Takes ownership of fd. The timeouts limit each wait on the socket and not the whole
  // conversation; they hold under TLS too, since OpenSSL uses the same socket.
  Conversation(int fd, const SMTPOptions& o) : fd_(fd), opts_(o) {
    timeval tv{static_cast<time_t>(o.stepTimeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Conversation() {
    // The closing TLS message needs the open socket, so it goes before close.
    if (ssl_) SSL_shutdown(ssl_.get());
    ::close(fd_);
  }
  bool tls() const { return ssl_ != nullptr; }

  // Loops because send may take only part of the data; the part already sent is cut off the front.
  errs::Error write(std::string_view s) {
    while (!s.empty()) {
      long n = 0;
      if (ssl_) {
        size_t w = 0;
        n = SSL_write_ex(ssl_.get(), s.data(), s.size(), &w) == 1 ? static_cast<long>(w) : -1;
        if (n < 0) return errs::New("write: " + OpenSSLText());
      } else {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error; without it, SIGPIPE
        // would by default end the process.
        n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          // On a blocking socket EAGAIN means that the send timeout has run out.
          return errs::New(std::string("write: ") + (errno == EAGAIN ? "i/o timeout" : fsutil::ErrnoText(errno)));
        }
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // One reply: its code and the text lines (without code and separator).
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string text() const {
      std::string out = std::to_string(code);
      for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? " " : "\n") + lines[i];
      return out;
    }
  };

  // Collects lines until one has a space, or nothing, after its code. "250-SIZE 1000" followed by
  // "250 HELP" gives code 250 with the lines "SIZE 1000" and "HELP".
  errs::Result<Reply> reply() {
    Reply r;
    for (;;) {
      auto line = readLine();
      VYR_TRY(line);
      if (line->size() < 3) return errs::New("short response: " + *line);
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        char ch = (*line)[i];
        if (ch < '0' || ch > '9') return errs::New("invalid response: " + *line);
        code = code * 10 + (ch - '0');
      }
      r.code = code;
      r.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      if (line->size() == 3 || (*line)[3] == ' ') return r;
      if ((*line)[3] != '-') return errs::New("invalid response: " + *line);
      // Bounds the memory used for a server that keeps sending continuation lines.
      if (r.lines.size() > 512) return errs::New("response too long");
    }
  }

  // Sends a command and expects a reply code in [lo, hi].
  errs::Result<Reply> command(std::string_view line, int lo, int hi) {
    VYR_TRY(write(std::string(line) + "\r\n"));
    return expect(lo, hi);
  }
  // Used alone for the greeting, which the server sends without a command. On a mismatch the whole
  // reply becomes the error text, and that is what the operator reads after a test alert.
  errs::Result<Reply> expect(int lo, int hi) {
    auto r = reply();
    VYR_TRY(r);
    if (r->code < lo || r->code > hi) return errs::New(r->text());
    return r;
  }

  // Sets up certificate and name checks before the handshake, so SSL_connect fails on a mismatch
  // and nothing more is sent over that connection.
  errs::Error startTLS(const std::string& host) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return errs::New(OpenSSLText());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1) return errs::New(OpenSSLText());
    if (!opts_.caFile.empty() && SSL_CTX_load_verify_locations(ctx_.get(), opts_.caFile.c_str(), nullptr) != 1) {
      return errs::New("load " + opts_.caFile + ": " + OpenSSLText());
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return errs::New(OpenSSLText());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    // This succeeds only for an IP literal, and the certificate must then list that address.
    // Otherwise host is a name: it is sent as SNI, which carries no addresses, and checked against
    // the certificate.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
      SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
      // "*.example.org" still matches, a partial pattern such as "mail*.example.org" doesn't.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) != 1) return errs::New(OpenSSLText());
    }
    SSL_set_fd(ssl_.get(), fd_);
    if (SSL_connect(ssl_.get()) != 1) {
      // A failed certificate check gives the more useful text, such as an expired certificate, so
      // it is preferred over the error queue.
      const long verify = SSL_get_verify_result(ssl_.get());
      std::string text = verify != X509_V_OK ? std::string("tls: ") + X509_verify_cert_error_string(verify)
                                             : "tls: " + OpenSSLText();
      // Without the reset, tls() would report true and the destructor would try to shut down a
      // session that never came up.
      ssl_.reset();
      return errs::New(text);
    }
    // Drops bytes that arrived in clear behind the STARTTLS reply. Left in the buffer, they would
    // be read as if they had come through TLS.
    buf_.clear();
    return {};
  }

 private:
  // One recv may bring several lines or half of one, so the rest stays in buf_ for the next call.
  // The line is returned without its "\n" or "\r\n".
  errs::Result<std::string> readLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Reached only while no line end is buffered, so it limits one unfinished line and not a
      // whole reply.
      if (buf_.size() > 64 * 1024) return errs::New("response line too long");
      char tmp[4096];
      long n = 0;
      if (ssl_) {
        size_t r = 0;
        n = SSL_read_ex(ssl_.get(), tmp, sizeof tmp, &r) == 1 ? static_cast<long>(r) : -1;
        if (n < 0) return errs::New("read: " + OpenSSLText());
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errs::New(std::string("read: ") + (errno == EAGAIN ? "i/o timeout" : fsutil::ErrnoText(errno)));
        }
      }
      // Concerns the plain socket; under TLS a closed connection has already returned as a read
      // error above.
      if (n == 0) return errs::New("unexpected EOF");
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  int fd_;
  SMTPOptions opts_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
  std::string buf_;
};

// The extensions of an EHLO reply, keyword (upper case) → parameters.
struct Extensions {
  std::vector<std::pair<std::string, std::string>> list;
  // nullopt means not offered, an empty string means offered without parameters, as with STARTTLS.
  // Keywords are stored in upper case, so kw must be too.
  std::optional<std::string> find(std::string_view kw) const {
    for (const auto& [k, v] : list)
      if (k == kw) return v;
    return std::nullopt;
  }
};

// A server that refuses EHLO is greeted with HELO and gets an empty list. SendSMTP then uses no
// TLS, and fails if a user is set, since AUTH isn't listed.
errs::Result<Extensions> Hello(Conversation& c) {
  Extensions ext;
  auto ehlo = c.command("EHLO localhost", 250, 250);
  if (!ehlo.ok()) {
    VYR_TRY(c.command("HELO localhost", 250, 250));
    return ext;
  }
  for (std::size_t i = 1; i < ehlo->lines.size(); ++i) {
    std::string line = ehlo->lines[i];
    std::string kw = line.substr(0, line.find(' '));
    for (auto& ch : kw) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // "AUTH PLAIN LOGIN" is stored as "AUTH" with "PLAIN LOGIN".
    ext.list.emplace_back(kw, line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1));
  }
  return ext;
}

// Compares whole words without regard to case, so "plain" matches and "XPLAIN" doesn't.
bool OffersPlain(const std::string& mechanisms) {
  std::size_t pos = 0;
  while (pos <= mechanisms.size()) {
    std::size_t end = mechanisms.find(' ', pos);
    if (end == std::string::npos) end = mechanisms.size();
    std::string m = mechanisms.substr(pos, end - pos);
    for (auto& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (m == "PLAIN") return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

// A line with a single dot ends the mail in SMTP, so a dot at the start of a line is doubled and
// the receiver removes it again. Line ends become CRLF: "a\n.b" turns into "a\r\n..b\r\n".
std::string DotStuff(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 64);
  bool lineStart = true;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char ch = data[i];
    if (lineStart && ch == '.') out += '.';
    lineStart = false;
    if (ch == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;  // the \n below ends it
    if (ch == '\n') {
      out += "\r\n";
      lineStart = true;
      continue;
    }
    out += ch;
  }
  // The closing "." must stand on its own line, so an unfinished last line is ended here.
  if (!lineStart) out += "\r\n";
  return out;
}

errs::Error SendSMTP(const SMTPMessage& msg, const SMTPOptions& options) {
  auto fd = Dial(msg.host, msg.port, options.connectTimeout);
  VYR_TRY(fd);
  // From here on c owns the socket, so each early return below closes it.
  Conversation c(*fd, options);
  VYR_TRY(c.expect(220, 220));
  auto ext = Hello(c);
  VYR_TRY(ext);
  // Once TLS is offered, a failure ends the send; there is no falling back to clear text.
  if (ext->find("STARTTLS")) {
    auto go = c.command("STARTTLS", 220, 220);
    if (!go.ok()) return errs::Wrap("starttls", go.error());
    if (auto err = c.startTLS(msg.host); !err.ok()) return errs::Wrap("starttls", err);
    // The first list came in clear and may differ from what the server offers under TLS, often the
    // login methods, so it is replaced.
    ext = Hello(c);
    VYR_TRY(ext);
  }
  // An empty user skips the login, even if a password is stored.
  if (!msg.user.empty()) {
    auto mechanisms = ext->find("AUTH");
    if (!mechanisms || !OffersPlain(*mechanisms)) {
      return errs::Wrap("smtp-anmeldung", errs::New("the server offers no PLAIN authentication"));
    }
    // Credentials in clear only to the local host.
    if (!c.tls() && !IsLoopbackHost(msg.host)) {
      return errs::Wrap("smtp-anmeldung", errs::New("unencrypted connection"));
    }
    std::string plain;
    // PLAIN wants identity, user and password separated by NUL bytes, with the identity left empty
    // here: user "u" and password "p" give "\0u\0p".
    plain.push_back('\0');
    plain += msg.user;
    plain.push_back('\0');
    plain += msg.password;
    auto authed = c.command("AUTH PLAIN " + text::EncodeBase64(plain), 235, 235);
    if (!authed.ok()) return errs::Wrap("smtp-anmeldung", authed.error());
  }
  VYR_TRY(c.command("MAIL FROM:<" + msg.from + ">", 250, 250));
  // 251 means that the server will forward the mail. The first refused recipient ends the send
  // before DATA, so nobody receives it.
  for (const auto& rcpt : msg.to) VYR_TRY(c.command("RCPT TO:<" + rcpt + ">", 250, 251));
  VYR_TRY(c.command("DATA", 354, 354));
  VYR_TRY(c.write(DotStuff(msg.data)));
  // With this 250 the server has taken the mail. The answer to QUIT is ignored, because reporting
  // an error now would make the service send the event again.
  VYR_TRY(c.command(".", 250, 250));
  (void)c.command("QUIT", 221, 221);
  return {};
}

}  // namespace vyr::core::alert
