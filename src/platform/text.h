// Text helpers shared by every layer: UTF-8 validity and Unicode-aware trimming.
#pragma once

#include <string>
#include <string_view>

namespace zelva::platform {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` without leading and trailing code points that have the Unicode
// White_Space property. Ill-formed bytes are kept as they are.
std::string_view trim(std::string_view s);

// Number of Unicode code points in a well-formed UTF-8 text (each ill-formed
// byte counts as one).
std::size_t count_code_points(std::string_view s);

// The first `n` code points of `s` (all of it when shorter).
std::string_view first_code_points(std::string_view s, std::size_t n);

// True when `s` holds a character that is not shown itself but acts on the
// text around it: a C0 control (U+0000 to U+001F), DEL (U+007F), a C1
// control (U+0080 to U+009F), or a bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069). Ill-formed bytes are none of
// these.
bool holds_control_character(std::string_view s);

// The refusal of a name that holds such a character, after the words naming
// what was refused ("name", "nabha name"): the one text every door gives.
inline constexpr std::string_view kControlCharactersRefused =
    "cannot contain control characters (such as NUL, BEL, tab or line breaks) or text direction overrides";

// How many characters of a refused value an error text shows at most.
inline constexpr std::size_t kShownValueChars = 80;

// The first kShownValueChars code points of `value`: what an error text shows
// of a value it refuses, however long the value was.
std::string shown_value(std::string_view value);

// `s` with ill-formed sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// `s` converted to lower case by Unicode's full (locale-independent) rules;
// ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view s);

// A key that two texts share whenever they are equal once lower-cased, by
// `to_lower` or code point by code point (which differ only in the final
// sigma and in ill-formed bytes): `to_lower(s)` with every final sigma
// written as a plain sigma. Texts of one key need not be equal; a lookup
// through the key compares the texts it finds by its own rule.
std::string caseless_key(std::string_view s);

// `s` converted to upper case by Unicode's full (locale-independent) rules;
// ill-formed sequences become U+FFFD.
std::string to_upper(std::string_view s);

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

// `s` with ASCII letters lower-cased; every other byte unchanged (for
// protocol tokens such as header names, schemes and host names).
std::string ascii_lower(std::string_view s);

}  // namespace zelva::platform
