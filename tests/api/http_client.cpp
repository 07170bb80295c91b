/*
 * Sends one blocking request per call through a libcurl handle of its own and hands back
 * everything learned as a plain value. While the transfer runs, two callbacks fill the reply's
 * body and headers; the status and the server's certificate are read from the handle afterwards,
 * so both must be fetched before it is cleaned up. A separate helper runs a shell command and
 * collects what it prints.
 */
#include "tests/api/http_client.hpp"

#include <curl/curl.h>

#include <cstdio>

namespace vyr::tests {
namespace {

// The body arrives in pieces, so each is appended. libcurl takes any return value other than the
// size it offered as a failed write and aborts the transfer.
size_t collectBody(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

size_t collectHeader(char* p, size_t s, size_t n, void* u) {
  auto* reply = static_cast<HTTPReply*>(u);
  std::string line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    reply->headers[line.substr(0, colon)] = value;
  }
  return s * n;
}

// The first certificate of the chain the server presented, as PEM; "" without TLS.
std::string servedCertificate(CURL* c) {
  // The list belongs to the handle, so the PEM text is copied out. It is filled because HTTPCall
  // sets CURLOPT_CERTINFO before the transfer.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1)
    return "";
  for (curl_slist* field = info->certinfo[0]; field != nullptr; field = field->next) {
    const std::string text = field->data;
    if (text.starts_with("Cert:")) return text.substr(5);
  }
  return "";
}

}  // namespace

HTTPReply HTTPCall(const std::string& method, const std::string& url, const std::string& body,
                   const std::map<std::string, std::string>& headers, const HTTPOptions& options) {
  HTTPReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeoutSeconds);
  // The "host!" prefix tells libcurl that this is an address or host name, not the name of a
  // network interface.
  const std::string interface = "host!" + options.sourceAddress;
  if (!options.sourceAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, interface.c_str());
  if (options.pathAsIs) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_slist* connectTo = nullptr;
  if (!options.connectTo.empty()) {
    connectTo = curl_slist_append(nullptr, ("::" + options.connectTo + ":").c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  }
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // HEAD needs NOBODY: sent as a mere custom method, libcurl would wait for a body that never
  // comes.
  if (method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || (method != "GET" && method != "HEAD")) {
    // libcurl keeps only the pointer, so `body` must live until the transfer ends. The explicit
    // size lets archives with zero bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // A name with a colon and no value removes that header from the request.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  // libcurl adds a form content type to bodies unless told otherwise.
  if (!headers.count("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // On failure the status stays 0, though headers and body received before the error remain in the
  // reply.
  if (const CURLcode rc = curl_easy_perform(c); rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    r.peerCertificate = servedCertificate(c);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  // The lists are not copied by libcurl and may be freed only after the transfer; freeing a null
  // list does nothing.
  curl_slist_free_all(list);
  curl_slist_free_all(connectTo);
  curl_easy_cleanup(c);
  return r;
}

// A command that cannot be started and one that prints nothing both give "". The exit status is
// dropped, and all line ends at the end are removed, not just one.
std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace vyr::tests
