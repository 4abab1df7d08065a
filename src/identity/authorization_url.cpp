/*
 * Builds the sign-in address by adding a form-encoded query to the configured endpoint. It first
 * checks the endpoint with libcurl's URL parser.
 */
#include "identity/authorization_url.h"

#include <curl/curl.h>

#include <memory>

#include "identity/form_encoding.h"

namespace zelva::identity {
namespace {

// Checks that `address` is an absolute http or https URL with a host.
Status parse_endpoint(const std::string& address) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return fail("out of memory");
  // With no flags, curl supplies no default scheme, so a relative or scheme-less endpoint fails
  // here.
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  char* scheme = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  // The scheme is copied before curl_free releases curl's string.
  std::string s = scheme;
  curl_free(scheme);
  if (s != "https" && s != "http") return fail("Unsupported URL scheme");
  return ok();
}

}  // namespace

Result<std::string> authorization_url(const IdentityConfig& config, const std::string& redirect_uri,
                                      const std::string& code_challenge, const std::string& state) {
  ZELVA_TRY(parse_endpoint(config.auth_endpoint));
  std::string base = config.auth_endpoint;
  auto hash = base.find('#');
  // The fragment is cut off, since anything after '#' would hide the added query.
  if (hash != std::string::npos) base.resize(hash);
  char joiner = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  std::string query = form_encode(FormFields{
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", redirect_uri},
      {"scope", "openid email profile"},
      {"code_challenge", code_challenge},
      {"code_challenge_method", "S256"},
      {"state", state},
      {"access_type", "offline"},
      {"prompt", "select_account"},
  });
  // '\0' marks the case that needs no separator.
  if (joiner != '\0') base += joiner;
  return base + query;
}

}  // namespace zelva::identity
