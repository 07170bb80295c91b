#pragma once
// Unicode-aware helpers over UTF-8 text. Invalid bytes are never an error: they count as one
// rune each and are kept as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vyr::text {

// Decodes one rune at s[i]; returns the rune (0xFFFD for an invalid byte) and sets `size`
// to the bytes consumed (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Invalid bytes replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

bool IsSpace(char32_t r);
bool IsPrint(char32_t r);    // letters, marks, numbers, punctuation, symbols and U+0020
bool IsGraphic(char32_t r);  // IsPrint plus the other space separators

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);  // simple per-rune mapping
std::string ToUpper(std::string_view s);
// Case-insensitive equality under simple case folding (Kelvin sign equals "k").
bool EqualFold(std::string_view a, std::string_view b);
// A key under which texts meet exactly when EqualFold holds between them (for look-ups).
std::string FoldKeyOf(std::string_view s);
// Number of runes (an invalid byte counts as one).
std::size_t RuneCount(std::string_view s);

}  // namespace vyr::text
