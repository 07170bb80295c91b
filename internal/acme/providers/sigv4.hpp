#pragma once
// AWS Signature Version 4 for requests with headers: the canonical request, the text to
// sign and the "Authorization" header value.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyr::acme::providers {

struct AWSCredentials {
  std::string accessKeyID;
  std::string secretAccessKey;
  std::string sessionToken;  // empty for long-term keys
};

struct SigV4Request {
  std::string method;
  std::string path;                                        // raw, not yet encoded; "" means "/"
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values
  // Signed headers, names in any case; must hold "host" and "x-amz-date".
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;
};

struct SigV4Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the header value
};

// `amzDate` is "YYYYMMDDTHHMMSSZ"; its first eight characters date the credential scope.
SigV4Signature SignV4(const AWSCredentials& credentials, std::string_view region, std::string_view service,
                      std::string_view amzDate, const SigV4Request& request);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point t);

// AWS URI encoding: unreserved characters stay, everything else becomes %XX (upper-case);
// "/" stays when `keepSlash`.
std::string AWSURIEncode(std::string_view s, bool keepSlash);

// The canonical query text ("a=1&b=2", encoded, sorted by name then value).
std::string AWSCanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

}  // namespace vyr::acme::providers
