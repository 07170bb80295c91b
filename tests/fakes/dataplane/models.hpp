#pragma once
// The Data Plane API v3 models the fake checks request bodies against: member names, JSON
// types, enums, patterns, bounds and required members of a backend, a server, a bind and the
// two HTTP rule kinds with the models they nest. A body of the wrong JSON shape is refused as
// the real API's decoder refuses it (400), a body that breaks a validation rule as its
// validator does (422). Members a model lacks are reported apart: the real API drops them in
// silence, which loses whatever they were meant to switch on.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::fakes::dataplane {

struct ModelCheck {
  int status = 0;  // 0 = accepted, 400 = not of the model's shape, 422 = breaks a rule
  std::string message;
  std::vector<std::string> unknown;  // dotted paths of members the model lacks
};

// `model` is "backend", "server", "bind", "http_request_rule" or "http_response_rule".
ModelCheck CheckModel(std::string_view model, const nlohmann::json& body);

// Removes the members CheckModel reports as unknown, as the real API's decoder does.
void DropUnknown(nlohmann::json& body, const std::vector<std::string>& unknown);

}  // namespace vyr::fakes::dataplane
