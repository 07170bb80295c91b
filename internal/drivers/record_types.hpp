#pragma once
// The closed vocabulary of record types VYR writes, with their texts as nodes and payloads
// carry them. A node holds other types too; those are read as text and never written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::drivers {

enum class RecordType { A, AAAA, CNAME };

struct RecordTypeRow {
  RecordType type;
  std::string_view text;
};

inline constexpr RecordTypeRow kRecordTypes[] = {
    {RecordType::A, "A"},
    {RecordType::AAAA, "AAAA"},
    {RecordType::CNAME, "CNAME"},
};

constexpr std::string_view TextOf(RecordType type) {
  for (const auto& row : kRecordTypes)
    if (row.type == type) return row.text;
  return {};
}

// The type of an exact text; none for any other text, which the caller refuses in its own words.
constexpr std::optional<RecordType> DecodeRecordType(std::string_view text) {
  for (const auto& row : kRecordTypes)
    if (row.text == text) return row.type;
  return std::nullopt;
}

// Every type's text in table order: what a driver that writes them all reports in its probe.
inline std::vector<std::string> RecordTypeTexts() {
  std::vector<std::string> out;
  for (const auto& row : kRecordTypes) out.emplace_back(row.text);
  return out;
}

}  // namespace vyr::drivers
