// application/x-www-form-urlencoded: the form of the authorization address's
// query, the token requests' bodies and the callback's query.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelva::identity {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// Encodes one name or value: ASCII letters, digits and "*-._" stay, a space
// becomes "+", every other byte becomes "%XX".
std::string form_encode(std::string_view text);

// "name=value" pairs in the given order, joined by "&".
std::string form_encode(const FormFields& fields);

// Decodes one name or value: "+" is a space, "%XX" is a byte (a "%" not
// followed by two hexadecimal digits stays as it is), and ill-formed UTF-8 in
// the result becomes U+FFFD.
std::string form_decode(std::string_view text);

// Splits a query at "&", skipping empty pieces; each piece is split at its
// first "=" (none: an empty value) and both halves are decoded.
FormFields parse_form(std::string_view query);

}  // namespace zelva::identity
