/*
 * Fetches the certificate chain a TLS server presents and turns it into a pin.
 * FetchTargetCertificate dials the host, collects the chain in an unverified handshake, checks
 * that it is complete and hands it as PEM text to Pin, which can also be called directly with text
 * from elsewhere. The socket is non-blocking, so connecting and handshaking wait in WaitFor, both
 * against one deadline.
 */
#include "internal/core/certificates/pinning.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/core/certificates/openssl_handles.hpp"
#include "internal/crypto/openssl_error.hpp"
#include "internal/i18n/error.hpp"
#include "internal/logging/logger.hpp"
#include "internal/text/base64.hpp"

namespace vyr::core::certificates {
namespace {

using Steady = std::chrono::steady_clock;

// Sole owner of a descriptor, closed on destruction; -1 means none, which is also what a failed
// socket call leaves here.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // The swap hands the old descriptor to the other object, whose destructor closes it.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

std::string SystemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int RemainingMs(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  // A passed deadline must give 0, since poll takes a negative timeout as waiting without end.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until the socket is readable or writable as asked; false at the deadline.
bool WaitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    // Errors and hang-ups also count as ready here, so the caller still has to ask the socket or
    // OpenSSL what happened.
    if (n > 0) return true;
    if (n == 0) return false;
    // After a signal the loop polls again with the time that is left, so interruptions do not
    // stretch the deadline.
    if (errno != EINTR) return false;
  }
}

// A non-blocking connection to one of the host's addresses, tried in turn.
errs::Result<Socket> Dial(const std::string& host, int port, const std::string& target, Steady::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return errs::Newf("dial tcp {}: lookup {}: {}", target, host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string last = "no address";
  for (const addrinfo* a = found; a; a = a->ai_next) {
    Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (s.fd() < 0) {
      last = "socket: " + SystemText(errno);
      continue;
    }
    if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) return s;
    if (errno != EINPROGRESS) {
      last = "connect: " + SystemText(errno);
      continue;
    }
    // The deadline is shared by all addresses, so once it has passed there is no time to try the
    // next one.
    if (!WaitFor(s.fd(), POLLOUT, deadline)) return errs::Newf("dial tcp {}: i/o timeout", target);
    // Writable only says that the connect has finished; SO_ERROR says whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr == 0) return s;
    last = "connect: " + SystemText(soErr);
  }
  return errs::Newf("dial tcp {}: {}", target, last);
}

bool IsIPLiteral(const std::string& host) {
  addrinfo hints{};
  // Numeric parsing only: a name fails here at once, without a DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// The TLS handshake without verification; the peer's chain as presented, leaf first.
errs::Result<std::vector<ParsedCertificate>> Handshake(int fd, const std::string& host, Steady::time_point deadline) {
  detail::SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return errs::New("tls: " + crypto::OpenSSLErrorText());
  // Lets the handshake go on when the certificate does not verify, so that a self-signed one can
  // still be read and pinned.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  detail::SSLPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return errs::New("tls: " + crypto::OpenSSLErrorText());
  // Names are sent as the server name; addresses are not (as TLS clients usually do).
  if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  for (;;) {
    // SSL_get_error also looks at this thread's error queue; a stale entry would make a plain wait
    // for data look like a failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int why = SSL_get_error(ssl.get(), rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      // The handshake can need either direction at any step, so each round waits for the one
      // OpenSSL asked for.
      if (!WaitFor(fd, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return errs::New("i/o timeout");
      continue;
    }
    std::string text = crypto::OpenSSLErrorText();
    if (text.empty()) text = why == SSL_ERROR_SYSCALL ? (errno ? SystemText(errno) : "EOF") : "handshake failure";
    return errs::New("tls: " + text);
  }
  std::vector<ParsedCertificate> chain;
  if (STACK_OF(X509)* presented = SSL_get_peer_cert_chain(ssl.get())) {
    for (int i = 0; i < sk_X509_num(presented); ++i) {
      X509* c = sk_X509_value(presented, i);
      // The stack and its certificates belong to the SSL object. The extra reference lets each one
      // outlive it, and X509_free on the handle gives that reference back.
      X509_up_ref(c);
      chain.emplace_back(std::shared_ptr<X509>(c, X509_free));
    }
  }
  SSL_shutdown(ssl.get());
  return chain;
}

std::string PEMOf(const std::vector<ParsedCertificate>& chain) {
  std::string out;
  for (const auto& c : chain) {
    const std::string b64 = text::EncodeBase64(c.DER());
    out += "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold 64 characters: 100 characters of base64 become one line of 64 and one of 36.
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    out += "-----END CERTIFICATE-----\n";
  }
  return out;
}

// Signed by its own key and allowed to sign certificates (RFC 5280's demands on an issuer).
bool OwnIssuer(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // X509_verify can return a negative value on error as well as 0, hence the comparison with 1.
  // The key is borrowed from the certificate and not freed.
  if (!key || X509_verify(cert, key) != 1) {
    ERR_clear_error();
    return false;
  }
  const std::uint32_t flags = X509_get_extension_flags(cert);
  const bool hasConstraints = (flags & EXFLAG_BCONS) != 0;
  // Version 3 certificates must carry basic constraints; older versions cannot, so for them a
  // valid own signature is enough.
  if (X509_get_version(cert) == X509_VERSION_3 && !hasConstraints) return false;
  if (hasConstraints && (flags & EXFLAG_CA) == 0) return false;
  // Key usage restricts only when present: without the extension, signing certificates counts as
  // allowed.
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_KEY_CERT_SIGN) == 0) return false;
  return true;
}

}  // namespace

errs::Result<domain::PinnedCertificate> Pin(std::string_view pem, Time fetchedAt) {
  auto leaf = ParseLeaf(pem);
  VYR_TRY(leaf);
  domain::PinnedCertificate pin;
  // The whole text is kept, so a chain stays together, while the fields below describe only the
  // certificate ParseLeaf returns.
  pin.PEM = std::string(pem);
  pin.CN = leaf->SubjectCN();
  pin.Issuer = leaf->IssuerCN();
  pin.SerialNumber = leaf->SerialNumber();
  pin.ValidUntil = leaf->NotAfter();
  pin.FetchedAt = fetchedAt;
  return pin;
}

errs::Result<domain::PinnedCertificate> Pin(std::string_view pem) { return Pin(pem, std::chrono::system_clock::now()); }

// An empty error means complete. A leaf that is its own issuer passes at once; otherwise the
// certificates presented after it act as the trusted store it must verify against. A leaf sent
// with its intermediate can pass without the root, while a leaf sent alone finds no issuer and is
// refused.
errs::Error ChainIsComplete(const std::vector<ParsedCertificate>& chain, Time now) {
  if (chain.empty()) return errs::New("no certificate");
  auto* first = const_cast<X509*>(chain.front().x509());
  if (OwnIssuer(first)) return {};
  const auto incomplete = [&] { return i18n::Err("errors.pin.incomplete_chain", "issuer", chain.front().IssuerCN()); };
  detail::StorePtr store(X509_STORE_new());
  // Declared after the store so that it is destroyed first, as it keeps a pointer to the store.
  detail::StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return incomplete();
  for (std::size_t i = 1; i < chain.size(); ++i) X509_STORE_add_cert(store.get(), const_cast<X509*>(chain[i].x509()));
  // Any presented certificate may anchor the chain; the leaf need not reach a root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), first, nullptr) != 1) return incomplete();
  // Validity dates are judged at the caller's time, not at whatever the clock says during
  // verification.
  X509_STORE_CTX_set_time(ctx.get(), 0, std::chrono::system_clock::to_time_t(now));
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  // A failed verification can leave entries in the thread's error queue, which later OpenSSL calls
  // would otherwise report as their own.
  ERR_clear_error();
  return ok ? errs::Error() : incomplete();
}

errs::Result<domain::PinnedCertificate> FetchTargetCertificate(const lifecycle::Context&, std::string_view hostText,
                                                               int port) {
  const std::string host(hostText);
  // A colon in the host means an IPv6 address; the brackets keep its colons apart from the one
  // before the port.
  const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                                 : host + ":" + std::to_string(port);
  // Fixed once as a point in time, so the connection attempts and the handshake draw on the same
  // allowance instead of each getting a full timeout.
  const auto deadline = Steady::now() + kFetchTimeout;
  // One refusal for every failure below TLS (closed port, plain-text service, no route, bad
  // name): telling them apart would map every port VYR reaches. The cause is for the log.
  const auto noTLS = [&](const errs::Error& cause) {
    logging::Default()->debug("certificate fetch failed", {{"target", target}, {"error", cause}});
    return i18n::Err("errors.pin.no_tls", "target", target);
  };
  auto socket = Dial(host, port, target, deadline);
  if (!socket) return noTLS(socket.error());
  auto chain = Handshake(socket->fd(), host, deadline);
  if (!chain) return noTLS(chain.error());
  if (chain->empty()) return i18n::Err("errors.pin.no_certificate", "target", target);
  // One reading serves both the validity check and FetchedAt, so the pin records the moment at
  // which its chain was judged.
  const Time now = std::chrono::system_clock::now();
  VYR_TRY(ChainIsComplete(*chain, now));
  return Pin(PEMOf(*chain), now);
}

}  // namespace vyr::core::certificates
