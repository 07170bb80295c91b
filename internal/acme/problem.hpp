#pragma once
// RFC 7807 problem documents of ACME servers as error values: the type, the detail, the
// HTTP status and the subproblems per identifier, in one readable text.

#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/error.hpp"

namespace vyr::acme {

inline constexpr std::string_view kErrorNamespace = "urn:ietf:params:acme:error:";

struct Subproblem {
  std::string type;
  std::string detail;
  std::string identifier;  // the identifier's value ("example.org"), may be empty
};

class Problem final : public errs::ErrorValue {
 public:
  // "<detail> (<type without the ACME namespace>, HTTP <status>)", then
  // "; <identifier>: <detail> (<type>)" per subproblem; the status is left out when 0.
  std::string text() const override;
  // The type without the "urn:ietf:params:acme:error:" prefix ("badNonce").
  std::string shortType() const;

  std::string type;
  std::string detail;
  long status = 0;
  std::vector<Subproblem> subproblems;
};

// The problem document in `body` (status from the answer, 0 when the document is embedded
// in an object); a body that is no problem document still gives a Problem with the status
// and the shortened body as detail.
errs::Error ProblemFrom(long status, std::string_view body);

// The Problem in the chain of `err`, or nullptr.
const Problem* AsProblem(const errs::Error& err);
// `err` carries a problem of the given short type ("badNonce").
bool IsProblem(const errs::Error& err, std::string_view shortType);

}  // namespace vyr::acme
