/*
 * make_id_token serializes the JSON compactly and passes the text to make_id_token_text, which
 * wraps it between a fixed RS256 header and a fixed third part. good_claims builds a payload whose
 * expiry is measured from the wall clock at the moment of the call.
 */
#include "fakes/id_tokens.h"

#include "platform/base64url.h"

namespace zelva::testing {

std::string make_id_token_text(const std::string& payload) {
  // The third part is the encoded word itself, not a value computed over the first two parts.
  return platform::base64url_encode(std::string_view(R"({"alg":"RS256","typ":"JWT"})")) + "." +
         platform::base64url_encode(payload) + "." + platform::base64url_encode(std::string_view("signature"));
}

std::string make_id_token(const nlohmann::json& payload) { return make_id_token_text(payload.dump()); }

nlohmann::json good_claims(const std::string& client_id, const std::string& issuer, const std::string& sub,
                           const std::string& email) {
  // exp is whole seconds since the epoch, one hour ahead.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
                 .count();
  return {{"iss", issuer},          {"aud", client_id},      {"sub", sub}, {"email", email},
          {"email_verified", true}, {"name", "Test Person"}, {"exp", exp}};
}

}  // namespace zelva::testing
