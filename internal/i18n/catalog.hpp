#pragma once
// The two message catalogues embedded in the executable (de.json, en.json): nested JSON
// objects whose leaves are texts. Parsed once on first use and read without locks afterwards.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/errs/result.hpp"
#include "internal/i18n/message.hpp"
#include "internal/json/reader.hpp"

namespace vyr::i18n {

// Language code (file name without ".json") → parsed catalogue.
using Catalogs = std::map<std::string, json::Value, std::less<>>;

struct CatalogFile {
  std::string_view name;
  std::string_view data;
};

// Parses every "*.json" file; a file that is not a JSON object fails with
// "<name> is not valid JSON: <cause>".
errs::Result<Catalogs> ParseCatalogs(std::span<const CatalogFile> files);

// The embedded catalogues. The first call parses them; a broken file stops the process
// ("i18n: <name> is not valid JSON: <cause>"), a build defect rather than a runtime failure.
const Catalogs& Loaded();

// The text under the dotted key: every step but the last must reach an object, the last a
// text; anything else (a missing member, an object, a path past a text) is nullptr.
const std::string* Lookup(const json::Value& catalog, std::string_view key);

// Translate over the given catalogues (the embedded ones are used by Translate of
// message.hpp); nested messages are translated from the same catalogues.
std::string Translate(const Catalogs& catalogs, std::string_view lang, std::string_view key, const ParamMap& params);

}  // namespace vyr::i18n
