/*
 * Carries out HTTP exchanges over libcurl for the client's request methods, which differ in
 * headers, body and treatment of the answer. They all go through `exchange`, which takes a pair of
 * libcurl handles from a shared pool, sets the options and drives the transfer in a loop that a
 * finished context can interrupt. The callbacks collect the answer in a `Transfer`, or feed a list
 * reader as bytes arrive. The callers then turn a status outside 200-299 into an error, except
 * `send`, which hands the answer back whatever its status. `AnswerDecodes` is a counting gate that
 * limits how many answers are parsed at once.
 */
#include "internal/drivers/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/drivers/http/answer_text.hpp"
#include "internal/drivers/http/decode.hpp"
#include "internal/drivers/http/node_errors.hpp"
#include "internal/json/array_stream.hpp"
#include "internal/json/limited.hpp"
#include "internal/lifecycle/context.hpp"
#include "internal/text/base64.hpp"

namespace vyr::drivers::http {
namespace {

constexpr long kExchangeTimeoutMs = 10'000;
constexpr long kConnectTimeoutMs = 3'000;
constexpr long kMaxRedirects = 10;
// Upper bound of one wait for socket activity; cancellation wakes the wait earlier.
constexpr int kPollSliceMs = 1000;

// Concurrent first exchanges wait here until one of them has initialised libcurl; later calls pass
// straight through.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer has seen so far; the libcurl callbacks fill it.
struct Transfer {
  // Borrowed from the caller of `exchange`, which does not return before the transfer is over.
  const lifecycle::Context* ctx = nullptr;
  bool followsRedirects = false;
  // A list read: a success answer's body goes here instead of into `body`.
  json::ArrayStream* list = nullptr;
  std::string body;
  // Tells a stop caused by the size cap, which still counts as an answer, from other write errors.
  bool capped = false;
  // The head of the answer that ends the exchange has arrived; failures after it are read
  // failures, not an unreachable node.
  bool headDone = false;
  long blockStatus = 0;
  bool blockHasLocation = false;
  // Header fields of the current answer block (the last one is the final answer's).
  std::multimap<std::string, std::string, std::less<>> headers;
};

// Header lines reach `onHeader` with their line ending, so the back also loses CR and LF: "
// /x\r\n" becomes "/x".
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Returning fewer bytes than were offered makes libcurl end the transfer with CURLE_WRITE_ERROR;
// `exchange` then finds the reason in the list reader or in `capped`. An error answer to a list
// read is collected in `body`, so that its text can be quoted.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (t->list != nullptr && t->headDone && t->blockStatus >= 200 && t->blockStatus <= 299) {
    // A failed element stops the transfer; the stream keeps the reason.
    return t->list->feed(std::string_view(data, len)).ok() ? len : 0;
  }
  // `body` never grows past the cap, so this cannot wrap below zero. With 10 bytes of room and a
  // chunk of 16, the first 10 are kept and the transfer stops; a body of exactly the cap passes
  // uncut.
  const std::size_t room = kMaxAnswerBytes - t->body.size();
  if (len > room) {
    // Anything beyond the cap is neither read nor reported: stop the transfer here.
    t->body.append(data, room);
    t->capped = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// One exchange may bring several blocks (a 100, a redirect, then the answer), and the state kept
// here describes the latest.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A status line opens a new block, so whatever an earlier redirect or interim answer left must
    // go, or its fields would mix with those of the final answer.
    t->blockHasLocation = false;
    t->blockStatus = 0;
    t->headers.clear();
    const auto sp = line.find(' ');
    // Takes the digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2 200"
    // gives 200. Without a space the status stays 0, which counts as informational below.
    if (sp != std::string_view::npos) {
      long status = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->blockStatus = status;
    }
  } else if (line == "\r\n" || line == "\n") {
    // A blank line ends a block, but only a final one sets `headDone`. After a 100, or a redirect
    // that will be followed, the node may still fail to answer, and that must be reported as
    // unreachable.
    const bool informational = t->blockStatus < 200;
    const bool followed = t->followsRedirects && isRedirectStatus(t->blockStatus) && t->blockHasLocation;
    if (!informational && !followed) t->headDone = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trimBlanks(line.substr(0, colon)));
    // Lower case makes lookups by `Answer::header` independent of how the peer spells a name.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location") t->blockHasLocation = true;
    t->headers.emplace(std::move(name), std::string(trimBlanks(line.substr(colon + 1))));
  }
  return len;
}

// A non-zero result aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which `exchange` treats as
// a cancellation.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

// Lets a cancellation on another thread wake the transfer's wait; the pointer is cleared
// under the lock before the multi handle goes away.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Replaces every occurrence of `from` in `s` by `to`.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` matches at every position, so the loop below would not end; this happens for a
  // client without a base URL.
  if (from.empty() || from == to) return;
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// What a node's refusal must not repeat: its own credentials, also as the basic header sends them.
std::vector<std::string> CredentialTexts(const std::string& user, const std::string& password) {
  // Both forms are needed because a node may echo the header as received or the password it
  // decoded from it.
  if (user.empty() && password.empty()) return {};
  return {password, text::EncodeBase64(user + ":" + password)};
}

}  // namespace

namespace detail {

// Transfer handles kept between exchanges: the multi handle holds the node's open
// connections, so requests in a row reuse one instead of connecting anew. Each exchange
// takes a pair of its own, so concurrent requests never share one.
struct TransferHandles {
  struct Pair {
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<CURLM, MultiDeleter> multi;
  };
  // More idle pairs than this are closed: they would only hold connections open.
  static constexpr std::size_t kMaxIdle = 4;

  // Hands out the pair given back last, or a new one made outside the lock. Either handle of a new
  // pair is null when libcurl cannot create it, so the caller must check.
  Pair take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Pair p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    return Pair{std::unique_ptr<CURL, EasyDeleter>(curl_easy_init()),
                std::unique_ptr<CURLM, MultiDeleter>(curl_multi_init())};
  }
  // Back after a clean exchange, its options cleared (its connections stay open).
  void give(Pair p) {
    // The options still point at locals of the finished exchange (error buffer, `Transfer`, header
    // list), so they are cleared before another thread can take the pair. When four pairs are
    // already idle, this one is destroyed and its connections close.
    curl_easy_reset(p.easy.get());
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(p));
  }

  std::mutex mu;  // guards idle
  std::vector<Pair> idle;
};

}  // namespace detail

// `decodes` is kept as a plain pointer and not owned, so it must outlive the client and its
// copies.
HTTPClient::HTTPClient(std::string_view endpointURL, std::string_view userName, std::string_view password,
                       bool tlsVerify, AnswerDecodes* decodes)
    : base_(TrimTrailingSlashes(endpointURL)),
      user_(userName),
      password_(password),
      tlsVerify_(tlsVerify),
      decodes_(decodes),
      handles_(std::make_shared<detail::TransferHandles>()) {}

// Names are stored in lower case and compared exactly, so a `name` with a capital letter finds
// nothing.
std::string Answer::header(std::string_view name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Runs one exchange and blocks until it ends. Any status counts as a result; errors are failures
// to get an answer. Before the final head has arrived they are reported as an unreachable node,
// after it as the bare cause. With `list`, the body of a success answer goes to that reader and
// `Answer::body` stays empty.
errs::Result<Answer> HTTPClient::exchange(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                          const Query* query, std::optional<std::string_view> contentType,
                                          std::optional<std::string_view> body, bool acceptJSON,
                                          const Headers* extraHeaders, json::ArrayStream* list) const {
  globalInit();
  // A client without an endpoint (the ACME client's) is given whole URLs: their origin is
  // what could not be reached.
  const std::string reached = base_.empty() ? OriginOf(path) : base_;
  const std::string target = RedactURL(reached);
  auto unreachable = [&](std::string detail, errs::Error cause) {
    // The detail may quote the URL; it must not carry the endpoint's password.
    replaceAll(detail, reached, target);
    return Unreachable(target, detail, std::move(cause));
  };
  // A context that is already over ends the call before any handle is taken or connection opened.
  if (ctx.done()) {
    const errs::Error cause = ctx.err();
    return unreachable(cause.text(), cause);
  }

  std::string url = base_;
  url += path;
  if (query != nullptr && !query->empty()) {
    url += '?';
    url += EncodeQuery(*query);
  }

  // The pair belongs to this call. Every return that does not give it back destroys it, and the
  // connections it holds are closed with it.
  detail::TransferHandles::Pair handles = handles_->take();
  if (!handles.easy || !handles.multi) return errs::New("curl: cannot create a transfer handle");
  CURL* h = handles.easy.get();
  CURLM* multi = handles.multi.get();

  const bool isGet = method == "GET";
  const bool isHead = method == "HEAD";
  const std::string methodText(method);

  curl_slist* rawHeaders = nullptr;
  auto addHeader = [&rawHeaders](const std::string& line) { rawHeaders = curl_slist_append(rawHeaders, line.c_str()); };
  if (acceptJSON) addHeader("Accept: application/json");
  if (!user_.empty() || !password_.empty()) {
    addHeader("Authorization: Basic " + text::EncodeBase64(user_ + ":" + password_));
  }
  if (extraHeaders != nullptr) {
    for (const auto& [name, value] : *extraHeaders) addHeader(name + ": " + value);
  }
  // A POST, PUT or PATCH without a body is still sent as a write with an empty body, whereas a
  // DELETE without one carries none.
  const bool sendsBody = body.has_value() || method == "POST" || method == "PUT" || method == "PATCH";
  if (body.has_value() && contentType.has_value()) {
    addHeader("Content-Type: " + std::string(*contentType));
  } else if (sendsBody) {
    // libcurl would label a body form-encoded by itself; a bodyless write carries no type.
    addHeader("Content-Type:");
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  addHeader("Expect:");
  // libcurl does not copy the header list, so it has to stay alive until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(rawHeaders);

  Transfer t;
  t.ctx = &ctx;
  t.list = list;
  // Passing extra headers turns redirects off, even for GET and even when the list is empty.
  // `onHeader` reads this flag too, so it must agree with the FOLLOWLOCATION option set below.
  t.followsRedirects = (isGet || isHead) && extraHeaders == nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps a URL with another scheme, such as file:, from being opened; redirects get the same
  // limit below.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Nodes are reached directly: http_proxy and friends from the environment are ignored.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, tlsVerify_ ? 1L : 0L);
  // The value 2 demands that the certificate matches the host name; the peer check alone accepts
  // any certificate from a known CA.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, tlsVerify_ ? 2L : 0L);
  // The file joins the system CA directory, which libcurl keeps using beside it.
  const char* caFile = std::getenv(kCAFileVariable);
  if (tlsVerify_ && caFile != nullptr && caFile[0] != '\0') curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  // Progress reporting is off by default, and `onProgress` would then not be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (t.followsRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (isHead) {
    // HEAD needs this option rather than a custom method name, with which libcurl would wait for a
    // body that never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!isGet) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
  if (sendsBody) {
    const std::string_view bytes = body.value_or(std::string_view());
    // An empty non-null pointer, so that bodyless writes still send "Content-Length: 0".
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.empty() ? "" : bytes.data());
    // The explicit size lets a body contain zero bytes. libcurl keeps only the pointer to it, so
    // the caller's bytes must stay valid until the exchange ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  curl_multi_add_handle(multi, h);
  CURLcode result = CURLE_OK;
  bool finished = false;
  bool cancelled = false;
  {
    // Cancellation may come from another thread, and `curl_multi_wakeup` is the multi call meant
    // for that. The callback shares ownership of the waker, so the mutex it locks still exists
    // even if it runs late.
    auto registration = ctx.onDone([waker] {
      std::lock_guard<std::mutex> lock(waker->mu);
      if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
    });
    // Each round moves the transfer on, collects its result, checks for cancellation and then
    // waits for activity.
    while (true) {
      int running = 0;
      const CURLMcode mc = curl_multi_perform(multi, &running);
      int pending = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Tested before the context, so an answer that completed in the same round as a cancellation
      // is still returned.
      if (finished) break;
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        // Goes into the error buffer because the failure path below prefers that text to the
        // general one for the result code.
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        finished = true;
        break;
      }
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      int waitMs = kPollSliceMs;
      if (const auto deadline = ctx.deadline()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - lifecycle::Context::Clock::now()).count();
        // The cast cuts off fractions of a millisecond, so one is added to avoid spinning with
        // zero waits just before the deadline. With 250 ms left the wait is 251, with 5000 it is
        // 1000, and past the deadline it is 0.
        waitMs = static_cast<int>(std::clamp<long long>(left + 1, 0, kPollSliceMs));
      }
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Once the pointer is null, a late callback does nothing instead of touching a handle that is
    // in the pool or gone. The lock was declared after `registration`, so it is released before
    // the registration is destroyed.
    std::lock_guard<std::mutex> lock(waker->mu);
    waker->multi = nullptr;
  }
  // The handles must be separated before they are reused or cleaned up.
  curl_multi_remove_handle(multi, h);

  if (!cancelled && result == CURLE_ABORTED_BY_CALLBACK) cancelled = true;
  if (cancelled) {
    // The progress callback may have seen the end of the context first; the fallback text makes
    // sure that a cancellation is never returned as success.
    errs::Error cause = ctx.err();
    if (cause.ok()) cause = errs::New("context canceled");
    if (t.headDone) return cause;
    return unreachable(cause.text(), cause);
  }
  // The reader's own error says more than libcurl's write error, so it takes precedence.
  if (result == CURLE_WRITE_ERROR && list != nullptr && !list->failure().ok()) return list->failure();
  // A body cut at the cap passes as an answer, with the bytes read so far.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.capped)) {
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    replaceAll(detail, base_, target);
    if (t.headDone) return errs::New(detail);
    return unreachable(detail, errs::New(detail));
  }

  Answer answer;
  // Read while the pair still belongs to this call; once given back, another thread may be using
  // it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(t.body);
  answer.headers = std::move(t.headers);
  // Only a transfer that ran to its end leaves its connection fit for the next request.
  if (result == CURLE_OK) handles_->give(std::move(handles));
  return answer;
}

errs::Result<nlohmann::json> DecodeAnswer(std::string_view body) {
  return json::Parse(body, json::ParseLimits{kMaxAnswerValues, json::ParseLimits::Top::Any});
}

// Zero or a negative count becomes 1, since with no slot `take` would wait forever.
AnswerDecodes::AnswerDecodes(std::ptrdiff_t atOnce) : free_(atOnce > 0 ? atOnce : 1) {}

void AnswerDecodes::take() {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is checked again after each wakeup, because another thread may have taken the
  // slot first.
  freed_.wait(lock, [&] { return free_ > 0; });
  --free_;
}

// Does not wait for a slot. After true the caller owes one `Release`; after false it owes none.
bool AnswerDecodes::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

void AnswerDecodes::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  // Notified after unlocking, so the woken thread does not run straight into a held mutex. One
  // slot came free, so one waiter is enough.
  freed_.notify_one();
}

// Waits for a free slot and holds it only while parsing; the decoded value no longer counts once
// it is returned.
errs::Result<nlohmann::json> AnswerDecodes::Decode(std::string_view body) {
  take();
  auto decoded = DecodeAnswer(body);
  Release();
  return decoded;
}

errs::Result<nlohmann::json> DecodeAnswer(std::string_view body, AnswerDecodes* decodes) {
  return decodes != nullptr ? decodes->Decode(body) : DecodeAnswer(body);
}

errs::Error HTTPClient::request(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                const Query* query, std::optional<std::string_view> jsonBody,
                                nlohmann::json* result) const {
  VYR_ASSIGN_OR_RETURN(auto answer,
                       exchange(ctx, method, path, query,
                                jsonBody ? std::optional<std::string_view>("application/json") : std::nullopt, jsonBody,
                                true));
  // Redirects that were not followed end up here as well, so a 302 answer to a POST is an error.
  if (answer.status < 200 || answer.status > 299) {
    return AnswerError(answer.status, std::string(path),
                       TruncatedAnswer(answer.body, CredentialTexts(user_, password_)));
  }
  // An empty success answer, such as a 204, leaves `result` as the caller set it.
  if (result != nullptr && !answer.body.empty()) {
    auto decoded = DecodeAnswer(answer.body, decodes_);
    if (!decoded) return InvalidJSON(path, decoded.error());
    *result = std::move(decoded).value();
  }
  return {};
}

errs::Result<nlohmann::json> HTTPClient::requestList(const lifecycle::Context& ctx, std::string_view path,
                                                     const Query* query, const ListElement& each) const {
  // Keeps the error returned by `each` apart from the reader's own, because only the latter means
  // that the node sent unreadable JSON.
  errs::Error refused;
  json::ArrayStream stream({.maxElementValues = kMaxAnswerValues,
                            .maxElementBytes = kMaxAnswerBytes,
                            .maxBytes = kMaxListBytes,
                            .maxElements = kMaxListElements,
                            .maxOtherBytes = kMaxAnswerBytes},
                           [&](nlohmann::json&& element) {
                             refused = each(std::move(element));
                             return refused;
                           });
  auto answer = exchange(ctx, "GET", path, query, std::nullopt, std::nullopt, true, nullptr, &stream);
  if (!answer) {
    // A refusal by `each` also stops the reader, so it is checked first; otherwise the caller's
    // own error would be reported as invalid JSON.
    if (!refused.ok()) return refused;
    if (!stream.failure().ok()) return InvalidJSON(path, stream.failure());
    return answer.error();
  }
  if (answer->status < 200 || answer->status > 299) {
    return AnswerError(answer->status, std::string(path),
                       TruncatedAnswer(answer->body, CredentialTexts(user_, password_)));
  }
  // A success answer without a body gave the reader nothing to finish, and becomes null.
  if (stream.empty()) return nlohmann::json();
  // The end of the input is known only now, so a list that breaks off in the middle is found here.
  auto top = stream.finish();
  if (!top) return InvalidJSON(path, top.error());
  return std::move(top).value();
}

errs::Result<std::string> HTTPClient::requestText(const lifecycle::Context& ctx, std::string_view method,
                                                  std::string_view path,
                                                  std::optional<std::string_view> jsonBody) const {
  auto answer = exchange(ctx, method, path, nullptr,
                         jsonBody ? std::optional<std::string_view>("application/json") : std::nullopt, jsonBody, true);
  if (!answer) return answer.error();
  if (answer->status < 200 || answer->status > 299) {
    return AnswerError(answer->status, std::string(path),
                       TruncatedAnswer(answer->body, CredentialTexts(user_, password_)));
  }
  return std::move(answer->body);
}

errs::Result<std::string> HTTPClient::rawRequest(const lifecycle::Context& ctx, std::string_view method,
                                                 std::string_view path, const Query* query,
                                                 std::string_view contentType,
                                                 std::optional<std::string_view> body) const {
  // JSON is not requested in the Accept header here, since the answer is returned as raw bytes.
  VYR_ASSIGN_OR_RETURN(auto answer, exchange(ctx, method, path, query, contentType, body, false));
  if (answer.status < 200 || answer.status > 299) {
    return AnswerError(answer.status, std::string(path),
                       TruncatedAnswer(answer.body, CredentialTexts(user_, password_)));
  }
  return std::move(answer.body);
}

errs::Result<std::string> HTTPClient::rawRequest(const lifecycle::Context& ctx, std::string_view method,
                                                 std::string_view path, const Query* query,
                                                 std::string_view contentType, std::optional<std::string_view> body,
                                                 const Headers& headers) const {
  // Passing the address of `headers` is what turns redirects off in `exchange`.
  VYR_ASSIGN_OR_RETURN(auto answer, exchange(ctx, method, path, query, contentType, body, false, &headers));
  if (answer.status < 200 || answer.status > 299) {
    return AnswerError(answer.status, std::string(path),
                       TruncatedAnswer(answer.body, CredentialTexts(user_, password_)));
  }
  return std::move(answer.body);
}

}  // namespace vyr::drivers::http

namespace vyr::drivers::http {

errs::Result<Answer> HTTPClient::send(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                      std::optional<std::string_view> contentType,
                                      std::optional<std::string_view> body) const {
  // The status is not checked, so callers must look at it themselves; an error means that no
  // complete answer was obtained.
  return exchange(ctx, method, path, nullptr, contentType, body, false);
}

errs::Result<Answer> HTTPClient::send(const lifecycle::Context& ctx, std::string_view method, std::string_view path,
                                      std::optional<std::string_view> contentType, std::optional<std::string_view> body,
                                      const Headers& headers) const {
  return exchange(ctx, method, path, nullptr, contentType, body, false, &headers);
}

}  // namespace vyr::drivers::http
