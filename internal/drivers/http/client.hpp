#pragma once
// The HTTP client every driver talks to its node through: it joins the node's base URL with
// a path and query, sends JSON or raw bodies with basic authentication, reads a bounded
// answer and turns failures into the node errors of node_errors.hpp.
//
// Limits: 10 s for the whole exchange, 3 s to connect, answers cut at 4 MiB (list reads: up to
// 256 MiB of text, read element by element as it arrives). Proxies from the
// environment are never used (nodes are reached directly). GET follows up to 10 redirects;
// writes never follow one: a 3xx answer to a write is an HTTPError, so a write can never turn
// into a GET that looks like success. The caller's context ends a transfer at once.
// A client and its copies keep their connections to the node open between requests
// (keep-alive); a connection whose transfer failed or was cancelled is closed.
//
// TLS peers are verified against the system CAs and, when the environment variable
// VYR_CA_FILE names a PEM file, also against the CAs in that file (a private CA).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/drivers/http/url.hpp"
#include "internal/errs/error.hpp"
#include "internal/errs/result.hpp"

namespace vyr::lifecycle {
class Context;
}
namespace vyr::json {
class ArrayStream;
}

namespace vyr::drivers::http {

namespace detail {
struct TransferHandles;
}
class AnswerDecodes;

inline constexpr std::size_t kMaxAnswerBytes = 4 * 1024 * 1024;
// The text of one list answer: a node's lists grow with the fleet (a backend list is about a
// kilobyte per backend), so they are read as they arrive, never held whole.
inline constexpr std::size_t kMaxListBytes = 256 * 1024 * 1024;
// Elements of one list answer, however small each is, so that what a caller keeps of them stays
// bounded: a large fleet's longest list (the rewrites of 10,000 hosts at 20 proxy addresses,
// 200,000) fits.
inline constexpr std::size_t kMaxListElements = 262144;
// Names a PEM file of extra CAs that TLS peers may be signed by.
inline constexpr const char* kCAFileVariable = "VYR_CA_FILE";

// A whole answer, whatever its status.
struct Answer {
  long status = 0;
  // The header fields of the final answer, names in lower case.
  std::multimap<std::string, std::string, std::less<>> headers;
  std::string body;

  // The first value of a header field (`name` in lower case), or "" when absent.
  std::string header(std::string_view name) const;
};

// Request headers as name and value, sent in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

class HTTPClient {
 public:
  // `endpointURL` loses every trailing "/". With an empty user name and password no
  // "Authorization" header is sent; otherwise basic authentication from both. Decoded answers
  // count with those of the other clients that share `decodes` (none: not counted).
  HTTPClient(std::string_view endpointURL, std::string_view userName, std::string_view password, bool tlsVerify,
             AnswerDecodes* decodes = nullptr);

  // Sends `jsonBody` (already encoded JSON text, or none) with "Accept: application/json"
  // and decodes a non-empty success answer into `result` when one is given.
  errs::Error request(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                      const Query* query = nullptr, std::optional<std::string_view> jsonBody = std::nullopt,
                      nlohmann::json* result = nullptr) const;

  // Receives one element of a list answer, decoded; an error it returns ends the read with it.
  using ListElement = std::function<errs::Error(nlohmann::json&& element)>;

  // GET of a list: the elements of the answer's top-level array reach `each` one at a time
  // as they arrive, each under the value budget of a whole answer (kMaxAnswerValues) and
  // 4 MiB of text, the list under kMaxListBytes. Gives an empty array after an array;
  // another top-level value (null, an object) is decoded whole under the 4 MiB cap and
  // given back, an empty answer as null.
  errs::Result<nlohmann::json> requestList(const lifecycle::Context& ctx, std::string_view path, const Query* query,
                                           const ListElement& each) const;

  // As request, with the body of a success answer returned undecoded instead: for callers
  // that read it only where it helps, so that an unreadable body does not fail the request.
  errs::Result<std::string> requestText(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                        std::optional<std::string_view> jsonBody) const;

  // Sends `body` as it is, with "Content-Type: <contentType>" when there is a body, and
  // returns the answer bytes (at most 4 MiB) undecoded.
  errs::Result<std::string> rawRequest(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                       const Query* query, std::string_view contentType,
                                       std::optional<std::string_view> body) const;

  // Sends `body` (with "Content-Type: <contentType>" when both are given) and returns the
  // answer with its status and header fields, also when the status is outside 200-299; for
  // peers whose answers carry URLs and state in headers. With an empty base URL, `path` is
  // the whole URL.
  errs::Result<Answer> send(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                            std::optional<std::string_view> contentType, std::optional<std::string_view> body) const;

  // As send, with `headers` added (a token of the receiver's own); never follows a redirect,
  // so the headers cannot reach another host.
  errs::Result<Answer> send(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                            std::optional<std::string_view> contentType, std::optional<std::string_view> body,
                            const Headers& headers) const;

  // As rawRequest, with `headers` added (a peer's own authentication scheme). These requests
  // never follow a redirect, GET included: the headers carry credentials that must not reach
  // another host.
  errs::Result<std::string> rawRequest(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                       const Query* query, std::string_view contentType,
                                       std::optional<std::string_view> body, const Headers& headers) const;

  // The base URL (trailing slashes removed).
  const std::string& base() const { return base_; }
  // What this client's decoded answers count with (nullptr: nothing).
  AnswerDecodes* decodes() const { return decodes_; }

 private:
  errs::Result<Answer> exchange(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                const Query* query, std::optional<std::string_view> contentType,
                                std::optional<std::string_view> body, bool acceptJSON,
                                const Headers* extraHeaders = nullptr, json::ArrayStream* list = nullptr) const;

  std::string base_;
  std::string user_;
  std::string password_;
  bool tlsVerify_;
  AnswerDecodes* decodes_;
  // Idle transfer handles, which hold the open connections; shared by the client's copies.
  std::shared_ptr<detail::TransferHandles> handles_;
};

}  // namespace vyr::drivers::http
