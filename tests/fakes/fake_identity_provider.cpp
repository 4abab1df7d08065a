#include "fakes/fake_identity_provider.h"

#include <httplib.h>

#include "fakes/id_tokens.h"
#include "identity/form_encoding.h"
#include "identity/pkce.h"

namespace zelva::testing {
namespace {

std::map<std::string, std::string> fields_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : identity::parse_form(body)) out[k] = v;
  return out;
}

void answer_json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// Splits "http://host:port/path?query" into the part a client connects to and the target.
std::pair<std::string, std::string> split_url(const std::string& url) {
  auto scheme_end = url.find("://");
  auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  if (path_start == std::string::npos) return {url, "/"};
  return {url.substr(0, path_start), url.substr(path_start)};
}

}  // namespace

FakeIdentityProvider::FakeIdentityProvider() : server_(std::make_unique<httplib::Server>()) {
  auto& svr = *server_;
  svr.Get("/o/oauth2/v2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    std::string code = "code-" + std::to_string(++counter_);
    codes_[code] = Code{req.get_param_value("code_challenge"), req.get_param_value("redirect_uri"), current_claims()};
    std::string location = req.get_param_value("redirect_uri") +
                           "?state=" + identity::form_encode(req.get_param_value("state")) + "&code=" + code +
                           "&scope=email+openid";
    res.status = 302;
    res.set_header("Location", location);
  });
  svr.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    auto fields = fields_of(req.body);
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(fields);
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::unique_lock lock(mu_);
    released_.wait(lock, [this] { return !held_; });
    if (forced_) {
      res.status = forced_->first;
      res.set_content(forced_->second, "application/json");
      return;
    }
    if (fields["client_id"] != kClientId || fields["client_secret"] != kClientSecret) {
      return answer_json(res, 401, {{"error", "invalid_client"}});
    }
    if (fields["grant_type"] == "authorization_code") {
      auto it = codes_.find(fields["code"]);
      if (it == codes_.end() || it->second.redirect_uri != fields["redirect_uri"] ||
          identity::code_challenge_s256(fields["code_verifier"]) != it->second.challenge) {
        return answer_json(res, 400, {{"error", "invalid_grant"}});
      }
      nlohmann::json claims = it->second.claims;
      codes_.erase(it);
      nlohmann::json body = {{"access_token", "at-x"}, {"token_type", "Bearer"}, {"id_token", make_id_token(claims)}};
      if (issue_refresh_) {
        std::string rt = "rt-" + std::to_string(++counter_);
        refresh_tokens_[rt] = claims;
        body["refresh_token"] = rt;
      }
      return answer_json(res, 200, body);
    }
    if (fields["grant_type"] == "refresh_token") {
      auto it = refresh_tokens_.find(fields["refresh_token"]);
      if (it == refresh_tokens_.end()) return answer_json(res, 400, {{"error", "invalid_grant"}});
      nlohmann::json claims = it->second;
      claims["exp"] = good_claims(kClientId, kIssuer, "x", "x")["exp"];
      return answer_json(res, 200, {{"access_token", "at-y"}, {"id_token", make_id_token(claims)}});
    }
    answer_json(res, 400, {{"error", "unsupported_grant_type"}});
  });
  port_ = svr.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIdentityProvider::~FakeIdentityProvider() {
  release_token_answers();
  server_->stop();
  thread_.join();
}

std::string FakeIdentityProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  if (visit_.joinable()) visit_.join();
  visit_ = std::thread([this, url] {
    auto [origin, target] = split_url(url);
    httplib::Client provider(origin);
    auto redirect = provider.Get(target);
    if (!redirect || !redirect->has_header("Location")) return;
    std::string callback = redirect->get_header_value("Location");
    if (rewrite_) callback = rewrite_(callback);
    auto [cb_origin, cb_target] = split_url(callback);
    httplib::Client app(cb_origin);
    app.set_read_timeout(std::chrono::seconds(30));
    auto page = app.Get(cb_target);
    if (page) page_ = {page->status, page->body};
  });
  return ok();
}

std::pair<int, std::string> FakeBrowser::page() {
  if (visit_.joinable()) visit_.join();
  return page_;
}

}  // namespace zelva::testing
