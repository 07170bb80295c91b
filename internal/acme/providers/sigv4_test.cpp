/*
 * Checks the signer against published examples with fixed credentials and a fixed time, so each
 * run must give the same bytes. The first test compares every intermediate text, which shows the
 * step where a mismatch begins. The later ones compare mainly the signature, then the encoding
 * helpers on their own.
 */
#include "internal/acme/providers/sigv4.hpp"

#include <gtest/gtest.h>

namespace vyr::acme::providers {
namespace {

// The credentials of the AWS SigV4 test suite and the IAM example of the AWS documentation.
const AWSCredentials kSuite{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// The header names go in with capitals and must come out in lower case. The empty line after "/"
// is the empty query, and the last line is the hash of the empty payload.
TEST(SigV4, GetVanillaOfTheTestSuite) {
  SigV4Request req;
  req.method = "GET";
  req.path = "/";
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  const SigV4Signature s = SignV4(kSuite, "us-east-1", "service", "20150830T123600Z", req);
  EXPECT_EQ(s.canonicalRequest,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(s.stringToSign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(
      s.authorization,
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
      "SignedHeaders=host;x-amz-date, Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, QueryIsSortedByName) {
  SigV4Request req;
  req.method = "GET";
  req.path = "/";
  // Given in reverse on purpose: the expected signature is reached only if Param1 is put first.
  req.query = {{"Param2", "value2"}, {"Param1", "value1"}};
  req.headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  EXPECT_EQ(SignV4(kSuite, "us-east-1", "service", "20150830T123600Z", req).signature,
            "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500");
}

TEST(SigV4, IAMListUsersExampleOfTheDocumentation) {
  SigV4Request req;
  req.method = "GET";
  req.path = "/";
  req.query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
                 {"Host", "iam.amazonaws.com"},
                 {"X-Amz-Date", "20150830T123600Z"}};
  const SigV4Signature s = SignV4(kSuite, "us-east-1", "iam", "20150830T123600Z", req);
  EXPECT_EQ(s.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
  // The comma at the end makes sure that the list stops after x-amz-date.
  EXPECT_NE(s.authorization.find("SignedHeaders=content-type;host;x-amz-date,"), std::string::npos);
}

TEST(SigV4, URIEncodingAndDate) {
  // Without keepSlash the "/" becomes %2F; "*" is encoded too, while "~" stays.
  EXPECT_EQ(AWSURIEncode("a b/c*~", false), "a%20b%2Fc%2A~");
  EXPECT_EQ(AWSURIEncode("/2013-04-01/hostedzone/Z1/rrset/", true), "/2013-04-01/hostedzone/Z1/rrset/");
  EXPECT_EQ(AWSCanonicalQuery({{"name", "_acme-challenge.example.com"}, {"maxitems", "1"}}),
            "maxitems=1&name=_acme-challenge.example.com");
  EXPECT_EQ(AmzDate(std::chrono::system_clock::from_time_t(1440938160)), "20150830T123600Z");
}

}  // namespace
}  // namespace vyr::acme::providers
