/*
 * Calls the identity provider's token endpoint for the two grants. Both public functions build
 * their form fields and pass them to `post_form`, which sends one POST and returns the status,
 * reason and body. Each caller then turns transport errors and non-2xx answers into texts with its
 * own secrets masked by `redacted`. It reads the body strictly, strips the reader's input excerpt
 * with `without_excerpt`, and takes out the ID token. Nothing is shared between calls, and each
 * POST makes its own HTTP client.
 */
#include "identity/token_endpoint.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "identity/form_encoding.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"

namespace zelva::identity {
namespace {

using nlohmann::json;

// `text` with every occurrence of the given secrets (as sent, and form-encoded)
// replaced, so that an endpoint echoing the request cannot leak them.
std::string redacted(std::string text, std::initializer_list<const std::string*> secrets) {
  for (const std::string* secret : secrets) {
    // Secrets shorter than four bytes are skipped. An empty one would match at every position of
    // the text.
    if (secret->size() < 4) continue;
    // Both the raw value and its form-encoded spelling are searched, since an echoed request body
    // holds the encoded one.
    for (const std::string& form : {*secret, form_encode(*secret)}) {
      for (auto pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos)) {
        text.replace(pos, form.size(), "[redacted]");
        // This steps over the 10 characters of "[redacted]", so the search goes on after the
        // inserted text. For example, "a SECRET b" becomes "a [redacted] b", and the next find
        // starts at the space.
        pos += 10;
      }
    }
  }
  return text;
}

// The JSON reader's description without the excerpt of the input it quotes
// ("; last read: '…'"), which could hold part of a token.
std::string without_excerpt(std::string description) {
  // Everything from the marker on is dropped. A description without the marker comes back whole.
  auto at = description.find("; last read: ");
  if (at != std::string::npos) description.resize(at);
  return description;
}

struct Reply {
  int status = 0;
  std::string status_text;
  std::string body;
};

// POSTs `fields` form-encoded to the token endpoint. Errors: "http client: {}", "token POST: {}".
Result<Reply> post_form(const std::string& url, const FormFields& fields, std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  auto client = platform::HttpClient::create(options);
  if (!client.ok()) return fail("http client: " + client.error());
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form_encode(fields);
  // Bodies of non-2xx answers are still read, so the callers' error texts can quote them.
  request.read_error_body = true;
  auto res = client->send(request);
  if (!res.ok()) return fail("token POST: " + res.error());
  Reply reply{res->status, res->status_text(), std::move(res->body)};
  // A body that failed to read is an error only on a success status, where the token would be. On
  // an error status the body is reported as empty.
  if (res->body_error) {
    if (res->success()) return fail("token POST: " + *res->body_error);
    reply.body.clear();  // an unreadable error body counts as empty
  }
  return reply;
}

}  // namespace

Result<OAuthTokens> exchange_code(const IdentityConfig& config, const std::string& code,
                                  const std::string& code_verifier, const std::string& redirect_uri) {
  auto reply = post_form(config.token_endpoint,
                         {{"grant_type", "authorization_code"},
                          {"client_id", config.client_id},
                          {"client_secret", config.client_secret},
                          {"code", code},
                          {"redirect_uri", redirect_uri},
                          {"code_verifier", code_verifier}},
                         config.exchange_timeout);
  // This request sends the client secret, the code and the verifier, so exactly those three are
  // masked in a transport error.
  if (!reply.ok()) return fail(redacted(reply.error(), {&config.client_secret, &code, &code_verifier}));
  // Any status outside 200–299 fails, quoting the reply body after the same masking.
  if (reply->status < 200 || reply->status > 299) {
    return fail("token endpoint returned " + reply->status_text + ": " +
                redacted(reply->body, {&config.client_secret, &code, &code_verifier}));
  }
  auto parsed = platform::read_json_strict<json>(reply->body);
  if (!parsed.ok()) return fail("token JSON: " + without_excerpt(parsed.error()));
  const json& body = *parsed;
  // The answer must be an object with a string `id_token`. A `refresh_token` of any other type is
  // dropped rather than refused.
  if (!body.is_object() || !body.contains("id_token") || !body.at("id_token").is_string()) {
    return fail("token response missing id_token");
  }
  OAuthTokens tokens;
  tokens.id_token = body.at("id_token").get<std::string>();
  if (body.contains("refresh_token") && body.at("refresh_token").is_string()) {
    tokens.refresh_token = body.at("refresh_token").get<std::string>();
  }
  return tokens;
}

Result<std::string> refresh_id_token(const IdentityConfig& config, const std::string& refresh_token) {
  auto reply = post_form(config.token_endpoint,
                         {{"grant_type", "refresh_token"},
                          {"client_id", config.client_id},
                          {"client_secret", config.client_secret},
                          {"refresh_token", refresh_token}},
                         config.refresh_timeout);
  // Only the client secret and the refresh token are sent here, so only they are masked.
  if (!reply.ok()) return fail(redacted(reply.error(), {&config.client_secret, &refresh_token}));
  if (reply->status < 200 || reply->status > 299) {
    return fail("refresh returned " + reply->status_text + ": " +
                redacted(reply->body, {&config.client_secret, &refresh_token}));
  }
  auto parsed = platform::read_json_strict<json>(reply->body);
  if (!parsed.ok()) return fail("refresh JSON: " + without_excerpt(parsed.error()));
  const json& body = *parsed;
  if (!body.is_object()) return fail("refresh JSON: expected an object, found " + platform::json_type_name(body));
  // `access_token` is never kept, but a present value that is neither a string nor null makes the
  // whole answer fail.
  if (body.contains("access_token")) {
    const json& access = body.at("access_token");
    if (!access.is_null() && !access.is_string()) {
      return fail("refresh JSON: invalid type for `access_token`: expected a string, found " +
                  platform::json_type_name(access));
    }
  }
  if (!body.contains("id_token")) return fail("refresh JSON: missing field `id_token`");
  const json& id_token = body.at("id_token");
  if (!id_token.is_string()) {
    return fail("refresh JSON: invalid type for `id_token`: expected a string, found " +
                platform::json_type_name(id_token));
  }
  return id_token.get<std::string>();
}

}  // namespace zelva::identity
