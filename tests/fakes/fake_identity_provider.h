// An in-process identity provider on a loopback port, speaking the real wire
// formats: the authorization endpoint (which "signs in" at once and redirects
// to the redirect URI with a code and the state), and the token endpoint with
// the authorization-code grant (PKCE S256 checked) and the refresh grant.
// Tests steer it: the account that signs in, forced answers, a delay.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "identity/identity_config.h"
#include "platform/event_http_server.h"
#include "platform/result.h"

namespace zelva::testing {

class EventServerThread;

class FakeIdentityProvider {
 public:
  static constexpr const char* kClientId = "test-client.apps.example";
  static constexpr const char* kClientSecret = "test-secret-7f3a";
  static constexpr const char* kIssuer = "https://accounts.google.com";

  FakeIdentityProvider();
  ~FakeIdentityProvider();

  int port() const { return port_; }
  std::string base_url() const;
  // A configuration pointing at this provider, with short limits for tests.
  identity::IdentityConfig config() const;

  // The account that signs in next: its claims (merged into valid ones).
  void set_account(const std::string& sub, const std::string& email, nlohmann::json extra_claims = {});
  // Whether the code exchange hands out a refresh token.
  void set_issue_refresh_token(bool on);
  // Forces the next token-endpoint answers (either grant) to this status and body.
  void force_token_answer(int status, std::string body);
  // Makes the token endpoint wait this long before answering.
  void set_token_delay(std::chrono::milliseconds delay);
  // While held, the token endpoint records each request, then keeps its
  // answer back until release_token_answers (or the provider's end).
  void hold_token_answers();
  void release_token_answers();
  // Revokes every refresh token handed out.
  void revoke_refresh_tokens();

  // Requests the token endpoint received, as form fields.
  std::vector<std::map<std::string, std::string>> token_requests() const;

 private:
  struct Code {
    std::string challenge;
    std::string redirect_uri;
    nlohmann::json claims;
  };
  nlohmann::json current_claims() const;
  platform::ServerReply authorize(const std::string& query);
  platform::ServerReply token(const std::string& body);

  std::unique_ptr<EventServerThread> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::string sub_ = "100200300";
  std::string email_ = "person@example.com";
  nlohmann::json extra_;
  bool issue_refresh_ = true;
  std::optional<std::pair<int, std::string>> forced_;
  std::chrono::milliseconds delay_{0};
  bool held_ = false;
  std::condition_variable released_;
  std::map<std::string, Code> codes_;
  std::map<std::string, nlohmann::json> refresh_tokens_;
  std::vector<std::map<std::string, std::string>> requests_;
  int counter_ = 0;
};

// A browser stand-in for the sign-in flow's opener: in the background it
// loads the authorization address, follows the redirect to the callback
// (optionally rewriting it) and keeps the page it was shown.
class FakeBrowser {
 public:
  ~FakeBrowser();
  // Rewrites the callback address before it is requested (e.g. to forge the state).
  void rewrite_callback(std::function<std::string(const std::string&)> fn) { rewrite_ = std::move(fn); }
  // Opens `url` and returns at once.
  Status open(const std::string& url);
  // Waits for the visit to end; the callback page's status and body.
  std::pair<int, std::string> page();

 private:
  std::function<std::string(const std::string&)> rewrite_;
  std::thread visit_;
  std::pair<int, std::string> page_{0, ""};
};

}  // namespace zelva::testing
