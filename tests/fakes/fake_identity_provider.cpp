/*
 * A loopback HTTP server answers two routes. The authorize GET records a one-time code with the
 * PKCE challenge, the redirect URI and the current claims, then redirects back. The token POST
 * exchanges such a code, or an issued refresh token, for tokens. Setters guarded by mu_ change the
 * account claims, force a fixed token reply, delay or hold token answers, and revoke refresh
 * tokens, and token_requests returns every token form received. FakeBrowser fetches an authorize
 * URL on its own thread, can rewrite the callback location before fetching it, and page joins that
 * thread before returning the result.
 */
#include "fakes/fake_identity_provider.h"

#include <stdexcept>
#include <string_view>

#include "fakes/id_tokens.h"
#include "identity/form_encoding.h"
#include "identity/pkce.h"
#include "support/http_exchange.h"
#include "support/loopback_server.h"

namespace zelva::testing {
namespace {

// A key that appears more than once in the form keeps its last value.
std::map<std::string, std::string> fields_of(std::string_view form) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : identity::parse_form(form)) out[k] = v;
  return out;
}

platform::ServerReply answer_json(int status, const nlohmann::json& body) {
  return platform::ServerReply{status, "application/json", {}, body.dump()};
}

}  // namespace

FakeIdentityProvider::FakeIdentityProvider() {
  auto server = EventServerThread::start([this](const platform::ServerRequest& req) {
    // The target is split at its first '?'; if there is none, the query is empty. Every other
    // method or path gets a 404.
    const auto question = req.target.find('?');
    const std::string path = req.target.substr(0, question);
    const std::string query = question == std::string::npos ? std::string() : req.target.substr(question + 1);
    if (req.method == "GET" && path == "/o/oauth2/v2/auth") return authorize(query);
    if (req.method == "POST" && path == "/token") return token(req.body);
    return platform::ServerReply{404, "", {}, ""};
  });
  // Fails construction by throwing when the server cannot start.
  if (!server.ok()) throw std::runtime_error("fake identity provider: bind failed: " + server.error());
  server_ = std::move(server).value();
  port_ = server_->port();
}

platform::ServerReply FakeIdentityProvider::authorize(const std::string& query) {
  auto params = fields_of(query);
  std::lock_guard lock(mu_);
  // counter_ is shared with refresh tokens: the first code is "code-1", and a refresh token issued
  // next is "rt-2".
  std::string code = "code-" + std::to_string(++counter_);
  // Claims are captured now, so a later set_account does not change what this code yields. A
  // missing parameter is read as an empty string.
  codes_[code] = Code{params["code_challenge"], params["redirect_uri"], current_claims()};
  std::string location = params["redirect_uri"] + "?state=" + identity::form_encode(params["state"]) + "&code=" + code +
                         "&scope=email+openid";
  return platform::ServerReply{302, "", {{"Location", location}}, ""};
}

platform::ServerReply FakeIdentityProvider::token(const std::string& body) {
  auto fields = fields_of(body);
  // The request is recorded before any delay or hold, so token_requests shows it even while its
  // answer waits. The delay is slept without holding the lock.
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(fields);
    delay = delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::unique_lock lock(mu_);
  // Blocks until held_ is cleared. A forced reply is checked next, ahead of the client
  // credentials, so it replaces every answer.
  released_.wait(lock, [this] { return !held_; });
  if (forced_) return platform::ServerReply{forced_->first, "application/json", {}, forced_->second};
  if (fields["client_id"] != kClientId || fields["client_secret"] != kClientSecret) {
    return answer_json(401, {{"error", "invalid_client"}});
  }
  if (fields["grant_type"] == "authorization_code") {
    auto it = codes_.find(fields["code"]);
    // The code must exist, carry the same redirect URI, and match the S256 hash of the verifier.
    if (it == codes_.end() || it->second.redirect_uri != fields["redirect_uri"] ||
        identity::code_challenge_s256(fields["code_verifier"]) != it->second.challenge) {
      return answer_json(400, {{"error", "invalid_grant"}});
    }
    nlohmann::json claims = it->second.claims;
    // Erasing the code makes it single-use.
    codes_.erase(it);
    nlohmann::json reply = {{"access_token", "at-x"}, {"token_type", "Bearer"}, {"id_token", make_id_token(claims)}};
    if (issue_refresh_) {
      std::string rt = "rt-" + std::to_string(++counter_);
      refresh_tokens_[rt] = claims;
      reply["refresh_token"] = rt;
    }
    return answer_json(200, reply);
  }
  if (fields["grant_type"] == "refresh_token") {
    auto it = refresh_tokens_.find(fields["refresh_token"]);
    if (it == refresh_tokens_.end()) return answer_json(400, {{"error", "invalid_grant"}});
    nlohmann::json claims = it->second;
    // Refresh reuses the stored claims with a fresh exp. The refresh token is not consumed and
    // stays valid until revoke_refresh_tokens.
    claims["exp"] = good_claims(kClientId, kIssuer, "x", "x")["exp"];
    return answer_json(200, {{"access_token", "at-y"}, {"id_token", make_id_token(claims)}});
  }
  return answer_json(400, {{"error", "unsupported_grant_type"}});
}

FakeIdentityProvider::~FakeIdentityProvider() {
  // Held token handlers are released before the server is reset, so none stays blocked on
  // released_.
  release_token_answers();
  server_.reset();
}

std::string FakeIdentityProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Every endpoint points at this server, and the issuer and client credentials match what token
// checks.
identity::IdentityConfig FakeIdentityProvider::config() const {
  identity::IdentityConfig c;
  c.client_id = kClientId;
  c.client_secret = kClientSecret;
  c.auth_endpoint = base_url() + "/o/oauth2/v2/auth";
  c.token_endpoint = base_url() + "/token";
  c.issuers = {kIssuer};
  c.dev_emails = {"dev@example.com"};
  c.callback_wait = std::chrono::seconds(10);
  c.exchange_timeout = std::chrono::seconds(5);
  c.refresh_timeout = std::chrono::seconds(5);
  return c;
}

nlohmann::json FakeIdentityProvider::current_claims() const {
  nlohmann::json claims = good_claims(kClientId, kIssuer, sub_, email_);
  // A null value in extra_ removes that claim; any other value overrides or adds it.
  for (auto& [k, v] : extra_.items()) {
    if (v.is_null()) {
      claims.erase(k);
    } else {
      claims[k] = v;
    }
  }
  return claims;
}

void FakeIdentityProvider::set_account(const std::string& sub, const std::string& email, nlohmann::json extra) {
  std::lock_guard lock(mu_);
  sub_ = sub;
  email_ = email;
  // An extra that is not an object is replaced by an empty object, so current_claims can iterate
  // it.
  extra_ = extra.is_object() ? std::move(extra) : nlohmann::json::object();
}

void FakeIdentityProvider::set_issue_refresh_token(bool on) {
  std::lock_guard lock(mu_);
  issue_refresh_ = on;
}

void FakeIdentityProvider::force_token_answer(int status, std::string body) {
  std::lock_guard lock(mu_);
  forced_ = {status, std::move(body)};
}

void FakeIdentityProvider::set_token_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void FakeIdentityProvider::hold_token_answers() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeIdentityProvider::release_token_answers() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

void FakeIdentityProvider::revoke_refresh_tokens() {
  std::lock_guard lock(mu_);
  refresh_tokens_.clear();
}

std::vector<std::map<std::string, std::string>> FakeIdentityProvider::token_requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

FakeBrowser::~FakeBrowser() {
  if (visit_.joinable()) visit_.join();
}

Status FakeBrowser::open(const std::string& url) {
  // Joins any earlier visit first, because assigning to a joinable std::thread terminates the
  // program.
  if (visit_.joinable()) visit_.join();
  visit_ = std::thread([this, url] {
    // The provider's redirect is read, not followed: the callback address
    // may be rewritten first.
    auto redirect = http_get(url, {.timeout = std::chrono::seconds(30)});
    // On any failure the thread returns and leaves page_ unchanged.
    if (!redirect.ok()) return;
    auto location = redirect->header("Location");
    if (!location) return;
    std::string callback = *location;
    if (rewrite_) callback = rewrite_(callback);
    auto page = http_get(callback, {.timeout = std::chrono::seconds(30)});
    if (page.ok()) page_ = {page->status, page->body};
  });
  return ok();
}

std::pair<int, std::string> FakeBrowser::page() {
  // Joins the visit so that page_ is read only after the thread has written it.
  if (visit_.joinable()) visit_.join();
  return page_;
}

}  // namespace zelva::testing
