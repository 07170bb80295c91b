#pragma once
// The Data Plane API v3 models the fake holds request bodies against, read from the published
// schema kept in published_models.json (the one copy: member names, JSON types, enums,
// patterns, bounds, nullable and required members of every body VYR sends and every model it
// nests). The check follows the released API, which decodes a body into the client-native
// models and then validates them: a body of the wrong JSON shape is refused as its decoder
// refuses it (400), one that breaks a validation rule as its validator does (422), a member
// the models lack is dropped in silence and so is reported apart, and a value left at its zero
// value ("", 0, false) skips the checks of a member that is neither required nor nullable.
// Strict adds what newer releases refuse as they validate the request against the schema
// itself: every value is checked as given, null only where the schema allows it, and member
// names spelt only case-insensitively like the model's are refused instead of taken.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::fakes::dataplane {

struct ModelCheck {
  int status = 0;  // 0 = accepted, 400 = not of the model's shape, 422 = breaks a rule
  std::string message;
  std::vector<std::string> unknown;  // dotted paths of members the models lack
  // Dotted paths of members the model has but the API ignores in this request (a backend's
  // children without full_section=true).
  std::vector<std::string> ignored;
};

struct CheckOptions {
  bool strict = true;
  bool fullSection = false;  // the request's full_section query parameter
};

// The published schema as stored (its "source", "bodies", "full_section_members" and
// "schemas" members).
const nlohmann::json& PublishedModels();

// The schema of the body of `operation` ("POST /services/haproxy/configuration/backends", as
// the published paths name it); empty when the operation takes no JSON body.
std::string BodySchema(std::string_view operation);

// Checks `body` against the named schema of PublishedModels()["schemas"]. Member names read
// case-insensitively are renamed to the model's spelling in `body` when not strict, as the
// API's decoder takes them.
ModelCheck CheckModel(std::string_view schema, nlohmann::json& body, const CheckOptions& options = {});

// Removes the members at the given dotted paths, as the real API's decoder drops them.
void DropUnknown(nlohmann::json& body, const std::vector<std::string>& paths);

}  // namespace vyr::fakes::dataplane
