/*
 * Implements the UTF-8 helpers by stepping code point by code point with ICU's U8_NEXT (through
 * next) and U8_PREV, where a negative value marks an ill-formed sequence. to_lower and to_upper
 * map case through an ICU UnicodeString with the root locale, and caseless_key builds on to_lower.
 * hex_digit_value and ascii_lower work byte by byte only.
 */
#include "platform/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

// ICU's UTF-8 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace zelva::platform {
namespace {

// Decodes the code point at `i`, advancing `i`; returns a negative value for ill-formed input.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // U8_NEXT reads at index i below the given length, moves i past the sequence it read, and sets c
  // negative when that sequence is ill-formed.
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  int32_t begin = 0;
  int32_t end = static_cast<int32_t>(s.size());
  while (begin < end) {
    int32_t i = begin;
    UChar32 c = next(s, i);
    // Stops at an ill-formed sequence as well as at non-white space, so ill-formed bytes are never
    // trimmed away.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    U8_PREV(p, begin, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    // Only the step matters here, not the decoded value, so an ill-formed sequence still counts
    // once.
    next(s, i);
    ++n;
  }
  return n;
}

bool holds_control_character(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    const UChar32 c = next(s, i);
    // C0 controls, DEL with the C1 controls, bidi embeddings and overrides, then isolates; the c
    // >= 0 test keeps ill-formed input (negative c) out of the first range.
    if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069)) {
      return true;
    }
  }
  return false;
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  int32_t i = 0;
  // Stops after n code points or at the end of s, so i never passes the end; n of 0 gives an empty
  // view.
  for (std::size_t k = 0; k < n && i < static_cast<int32_t>(s.size()); ++k) next(s, i);
  return s.substr(0, static_cast<std::size_t>(i));
}

std::string shown_value(std::string_view value) { return std::string(first_code_points(value, kShownValueChars)); }

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t start = i;
    UChar32 c = next(s, i);
    if (c < 0) {
      // The UTF-8 bytes of U+FFFD, written once for each ill-formed sequence that next steps over.
      out += "\xEF\xBF\xBD";
    } else {
      // A well-formed code point is copied as its original bytes.
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the mapping free of any language's special rules.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string caseless_key(std::string_view s) {
  static constexpr std::string_view kFinalSigma = "\u03C2";
  static constexpr std::string_view kSigma = "\u03C3";
  std::string out = to_lower(s);
  // Both are two bytes, and a well-formed text holds no other match of them.
  for (auto at = out.find(kFinalSigma); at != std::string::npos; at = out.find(kFinalSigma, at + kSigma.size())) {
    out.replace(at, kFinalSigma.size(), kSigma);
  }
  return out;
}

std::string to_upper(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zelva::platform
