/*
 * Converts text to and from application/x-www-form-urlencoded form, one name or value at a time,
 * and builds or splits whole name=value lists on top of that. Decoding ends by repairing UTF-8, so
 * every parsed field comes back as valid UTF-8.
 */
#include "identity/form_encoding.h"

#include "platform/text.h"

namespace zelva::identity {
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The byte is read as unsigned so that bytes above 0x7F shift into the 0–15 range and never
    // index kHex with a negative value; 0xC3 becomes "%C3".
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

std::string form_encode(const FormFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && platform::hex_digit_value(text[i + 1]) >= 0 &&
               platform::hex_digit_value(text[i + 2]) >= 0) {
      // Two hex digits make one byte: "%2F" gives 2*16+15 = 47, which is '/'. The index then skips
      // both digits.
      out += static_cast<char>(platform::hex_digit_value(text[i + 1]) * 16 + platform::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return platform::to_valid_utf8(out);
}

FormFields parse_form(std::string_view query) {
  FormFields fields;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // With no '&' left, this is the last piece and the loop ends. Empty pieces, such as the one in
    // "a=1&&b=2", are skipped below.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(form_decode(piece), "");
    } else {
      fields.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return fields;
}

}  // namespace zelva::identity
