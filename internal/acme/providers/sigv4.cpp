/*
 * Turns a request into an AWS Signature Version 4 in three steps: a canonical text of the request,
 * a text to sign that holds its hash, and an HMAC under a key derived from the secret. The helpers
 * bring headers, path and query into the one form that the server rebuilds on its side. All
 * functions work on their arguments alone and keep no state. The caller must send the same
 * headers, path, query and payload that it had signed.
 */
#include "internal/acme/providers/sigv4.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/crypto/digest.hpp"
#include "internal/text/base64.hpp"

namespace vyr::acme::providers {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed, with runs of blanks folded to one, as the canonical headers want.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered here and written before the next other character. So leading
      // and trailing blanks vanish, and "  a  b " becomes "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string AWSURIEncode(std::string_view s, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: the shift below then gives an index from 0 to 15 even above 0x7F.
  // The UTF-8 bytes C3 A9 become "%C3%A9".
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string AWSCanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(AWSURIEncode(k, false), AWSURIEncode(v, false));
  // Sorted after encoding, since the order is defined on the encoded text. A parameter without a
  // value still gets its "=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The session token in `credentials` is not read here; a caller with temporary keys adds it to the
// request headers. `amzDate` must equal the "x-amz-date" header.
SigV4Signature SignV4(const AWSCredentials& credentials, std::string_view region, std::string_view service,
                      std::string_view amzDate, const SigV4Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) headers.emplace_back(lower(name), canonicalValue(value));
  std::sort(headers.begin(), headers.end());
  std::string canonicalHeaders;
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    // Each header line ends in a newline and the format below adds one more, which gives the blank
    // line required before the list of signed names.
    canonicalHeaders += name + ":" + value + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += name;
  }

  SigV4Signature s;
  const std::string path = request.path.empty() ? std::string("/") : AWSURIEncode(request.path, true);
  s.canonicalRequest = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, path, AWSCanonicalQuery(request.query),
                                   canonicalHeaders, signedHeaders, crypto::Sha256Hex(request.payload));
  const std::string_view date = amzDate.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  s.stringToSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, crypto::Sha256Hex(s.canonicalRequest));

  // Each step keys the next with date, region, service and a fixed ending, so the final key is
  // valid for this one scope only.
  std::string key = crypto::HmacSha256("AWS4" + credentials.secretAccessKey, date);
  key = crypto::HmacSha256(key, region);
  key = crypto::HmacSha256(key, service);
  key = crypto::HmacSha256(key, "aws4_request");
  s.signature = text::EncodeHex(crypto::HmacSha256(key, s.stringToSign));
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                credentials.accessKeyID, scope, signedHeaders, s.signature);
  return s;
}

}  // namespace vyr::acme::providers
