#pragma once
// The one HTTP client of the tests: small, blocking, over loopback (libcurl, no proxy, no
// "Expect: 100-continue" stall).

#include <strings.h>
#include <map>
#include <string>

namespace vyr::tests {

struct HeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const { return ::strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct HTTPReply {
  long status = 0;  // 0: no answer (connection failed or closed)
  std::map<std::string, std::string, HeaderNameLess> headers;
  std::string body;
  std::string error;            // the client's reason when there was no answer
  std::string peerCertificate;  // over TLS: the PEM of the certificate the server presented
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// What a few tests need beyond method, URL, body and headers.
struct HTTPOptions {
  std::string sourceAddress;  // the local address the connection is bound to; empty: any
  bool pathAsIs = false;      // send "/../" and "//" as written instead of resolving them
  long timeoutSeconds = 30;
  // Connect to this address whatever host the URL names (the URL's name still goes out as
  // SNI and Host); empty: resolve the name.
  std::string connectTo;
  // Over TLS: the only certificates the server's may chain to; empty: the system's.
  std::string caFile;
};

HTTPReply HTTPCall(const std::string& method, const std::string& url, const std::string& body = "",
                   const std::map<std::string, std::string>& headers = {}, const HTTPOptions& options = {});

// The standard output of `command` (run through /bin/sh), trailing newline removed.
std::string CommandOutput(const std::string& command);

}  // namespace vyr::tests
