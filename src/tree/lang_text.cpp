#include "tree/lang_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>

#include "platform/text.h"

// ICU's UTF-8 and UTF-16 macros use C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace zelva::tree {
namespace {

// The quote pairs that `unquote` removes, tried in this order.
constexpr std::array<std::pair<UChar32, UChar32>, 6> kQuotePairs{{
    {0x0022, 0x0022},  // "
    {0x0027, 0x0027},  // '
    {0x0060, 0x0060},  // `
    {0x00AB, 0x00BB},  // « »
    {0x201C, 0x201D},  // “ ”
    {0x2018, 0x2019},  // ‘ ’
}};

// Appends the full lower-case form of one code point past ASCII as UTF-8.
void append_lower(UChar32 c, std::string& out) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (no Turkish dotless i).
  const int32_t n = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 16) {
    // No code point lower-cases to more than three; keep it as it is if ICU disagrees.
    char buf[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, c);
    out.append(buf, static_cast<std::size_t>(k));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 lc;
    U16_NEXT(dst, i, n, lc);
    char buf[4];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, lc);
    out.append(buf, static_cast<std::size_t>(k));
  }
}

// Lower-cases `text`; when `map` is given, fills it as LoweredText::source_at.
std::string lower_impl(std::string_view text, std::vector<std::ptrdiff_t>* map) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {  // ASCII, the common case, without a call per character
      const char c = static_cast<char>(p[i]);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
      if (map != nullptr) map->push_back(i);
      ++i;
      continue;
    }
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    const std::size_t before = out.size();
    if (c < 0) {
      // Ill-formed bytes: copied unchanged.
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      append_lower(c, out);
    }
    if (map != nullptr && out.size() > before) {
      map->push_back(start);
      map->insert(map->end(), out.size() - before - 1, -1);
    }
  }
  if (map != nullptr) map->push_back(len);
  return out;
}

// The first code point of `s` and its length in bytes (-1 when ill-formed).
UChar32 first_code_point(std::string_view s, int32_t& length) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  length = i;
  return c;
}

// The last code point of `s` and its length in bytes (-1 when ill-formed).
UChar32 last_code_point(std::string_view s, int32_t& length) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  auto i = static_cast<int32_t>(s.size());
  UChar32 c;
  U8_PREV(p, 0, i, c);
  length = static_cast<int32_t>(s.size()) - i;
  return c;
}

}  // namespace

std::string lower_case(std::string_view text) { return lower_impl(text, nullptr); }

LoweredText lower_case_mapped(std::string_view text) {
  LoweredText out;
  out.source_at.reserve(text.size() + 1);
  out.lower = lower_impl(text, &out.source_at);
  return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return lower_case(haystack).find(lower_case(needle)) != std::string::npos;
}

bool equals_ci(std::string_view a, std::string_view b) { return lower_case(a) == lower_case(b); }

std::string_view trim_start(std::string_view text) {
  // platform::trim cuts both ends; only the start is wanted, so trim a copy
  // and keep everything from where its result begins.
  const std::string_view both = platform::trim(text);
  if (both.empty()) return {};
  return text.substr(static_cast<std::size_t>(both.data() - text.data()));
}

std::optional<std::string> strip_prefix_ci(std::string_view text, std::string_view keyword) {
  const LoweredText t = lower_case_mapped(text);
  const std::string k = lower_case(keyword);
  if (!std::string_view(t.lower).starts_with(k)) return std::nullopt;
  const std::ptrdiff_t cut = t.source_at[k.size()];
  // The keyword must end where a typed code point ends, and text must follow it.
  if (cut < 0 || static_cast<std::size_t>(cut) >= text.size()) return std::nullopt;
  return std::string(trim_start(text.substr(static_cast<std::size_t>(cut))));
}

std::optional<std::pair<std::string, std::string>> split_last_keyword_ci(std::string_view text,
                                                                         std::string_view keyword) {
  const LoweredText t = lower_case_mapped(text);
  const std::string k = lower_case(keyword);
  if (k.empty() || k.size() > t.lower.size()) return std::nullopt;
  std::size_t from = t.lower.size() - k.size();
  while (true) {
    const std::size_t at = t.lower.rfind(k, from);
    if (at == std::string::npos) return std::nullopt;
    const std::ptrdiff_t begin = t.source_at[at];
    const std::ptrdiff_t end = t.source_at[at + k.size()];
    // A match that starts or ends inside one typed code point's lower-case
    // form is no occurrence of the keyword in the typed text.
    if (begin >= 0 && end >= 0) {
      return std::pair{std::string(text.substr(0, static_cast<std::size_t>(begin))),
                       std::string(text.substr(static_cast<std::size_t>(end)))};
    }
    if (at == 0) return std::nullopt;
    from = at - 1;
  }
}

std::optional<std::string> match_open_zelva(std::string_view line) {
  const LoweredText t = lower_case_mapped(line);
  constexpr std::string_view kWords = "open zelva";
  if (!std::string_view(t.lower).starts_with(kWords)) return std::nullopt;
  const std::ptrdiff_t cut = t.source_at[kWords.size()];
  if (cut < 0) return std::nullopt;
  const std::string_view rest = platform::trim(line.substr(static_cast<std::size_t>(cut)));
  if (rest.empty()) return std::nullopt;
  return unquote(rest);
}

std::string unquote(std::string_view text) {
  const std::string_view t = platform::trim(text);
  if (platform::count_code_points(t) < 2) return std::string(t);
  int32_t first_len = 0;
  int32_t last_len = 0;
  const UChar32 first = first_code_point(t, first_len);
  const UChar32 last = last_code_point(t, last_len);
  for (const auto& [open, close] : kQuotePairs) {
    if (first == open && last == close) {
      return std::string(
          t.substr(static_cast<std::size_t>(first_len), t.size() - static_cast<std::size_t>(first_len + last_len)));
    }
  }
  return std::string(t);
}

}  // namespace zelva::tree
