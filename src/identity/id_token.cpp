/*
 * Reads an ID token's payload and checks its claims; the header and signature are never looked at.
 * decode_id_token splits the token at its two dots, base64url-decodes the middle part and parses
 * it strictly. It then takes sub and email as required texts and name, picture and email_verified
 * as optional ones. Last it runs the issuer, audience and expiry checks in that order, and the
 * first check that fails ends the decode.
 */
#include "identity/id_token.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/base64url.h"
#include "platform/strict_json.h"

namespace zelva::identity {
namespace {

using nlohmann::json;

// A missing key and a value that is not a string both give nullopt, so a numeric "name" counts as
// absent.
std::optional<std::string> string_claim(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Status check_issuer(const json& payload, const IdentityConfig& config, IdTokenClaims& claims) {
  auto iss = string_claim(payload, "iss");
  if (!iss) return fail("id_token missing iss");
  // The issuer must match a configured entry exactly, including case; an empty list accepts no
  // issuer at all.
  if (std::find(config.issuers.begin(), config.issuers.end(), *iss) == config.issuers.end()) {
    return fail(fmt::format("id_token iss \"{}\" is not an accepted issuer", *iss));
  }
  claims.iss = *iss;
  return ok();
}

Status check_audience(const json& payload, const IdentityConfig& config, IdTokenClaims& claims) {
  auto it = payload.find("aud");
  if (it == payload.end()) return fail("id_token missing aud");
  if (it->is_string()) {
    claims.aud.push_back(it->get<std::string>());
  } else if (it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_string()) return fail("id_token aud is not a text or a list of texts");
      claims.aud.push_back(a.get<std::string>());
    }
  } else {
    return fail("id_token aud is not a text or a list of texts");
  }
  // An empty client id fails every token, even one whose aud list contains an empty string.
  if (config.client_id.empty() ||
      std::find(claims.aud.begin(), claims.aud.end(), config.client_id) == claims.aud.end()) {
    return fail("id_token aud does not name this application's client id");
  }
  return ok();
}

Status check_expiry(const json& payload, std::chrono::system_clock::time_point now, IdTokenClaims& claims) {
  if (!payload.contains("exp")) return fail("id_token missing exp");
  const json& value = payload.at("exp");
  // A value that is not a number, such as the text "123", is reported the same way as a missing
  // exp.
  if (!value.is_number()) return fail("id_token missing exp");
  double exp = value.get<double>();
  if (!std::isfinite(exp)) return fail("id_token missing exp");
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The test is written as !(exp > now) so that equality fails too. With now at 1000 s, exp 1000
  // is expired, while 1000.5 is accepted and stored as 1000.
  if (!(exp > static_cast<double>(now_s))) return fail("id_token expired (exp is not later than now)");
  // An expiry beyond the 64-bit range is kept as the latest time there is.
  constexpr double kBeyondRange = 9223372036854775808.0;  // 2^63
  claims.exp = exp >= kBeyondRange ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(exp);
  return ok();
}

}  // namespace

Result<IdTokenClaims> decode_id_token(std::string_view token, const IdentityConfig& config,
                                      std::chrono::system_clock::time_point now) {
  auto first = token.find('.');
  // The second dot is searched for only after a first one was found, which keeps first + 1 from
  // wrapping to 0. The token must contain exactly two dots, so both "a.b" and "a.b.c.d" fail.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return fail("ID token is not a valid JWT");
  }
  // Only the payload is decoded. For "h.p.s", first is 1 and second is 3, which selects the one
  // character at offset 2.
  auto bytes = platform::base64url_decode(token.substr(first + 1, second - first - 1));
  if (!bytes.ok()) return fail("decode payload: " + bytes.error());
  auto parsed = platform::read_json_strict<json>(*bytes);
  if (!parsed.ok()) return fail("parse payload: " + parsed.error());
  const json& payload = *parsed;

  IdTokenClaims claims;
  // A payload that is an array or a number is rejected here as missing sub, before any other
  // lookup is made on it.
  auto sub = payload.is_object() ? string_claim(payload, "sub") : std::nullopt;
  if (!sub) return fail("id_token missing sub");
  claims.sub = *sub;
  auto email = string_claim(payload, "email");
  if (!email) return fail("id_token missing email");
  claims.email = *email;
  claims.name = string_claim(payload, "name");
  claims.picture = string_claim(payload, "picture");
  // An email_verified that is not a boolean, such as the text "true", leaves the field unset
  // instead of failing the decode.
  if (auto it = payload.find("email_verified"); it != payload.end() && it->is_boolean()) {
    claims.email_verified = it->get<bool>();
  }
  ZELVA_TRY(check_issuer(payload, config, claims));
  ZELVA_TRY(check_audience(payload, config, claims));
  ZELVA_TRY(check_expiry(payload, now, claims));
  return claims;
}

}  // namespace zelva::identity
