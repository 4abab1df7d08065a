/*
 * Tests the loopback sign-in callback server through real HTTP requests. It covers query parsing,
 * the 404 for other paths, holding the browser's answer until finish, and the failure page when
 * the server is dropped. It also covers timeouts, refusing another user's connection, and refusing
 * to share the port. Each browse call runs a blocking GET on its own thread, so a test can first
 * wait on the server and then inspect the page the request eventually received.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "identity/callback_pages.h"
#include "identity/callback_server.h"
#include "support/http_exchange.h"
#include "support/other_user.h"

namespace zelva::identity {
namespace {

// A status of 0 and an empty body stand for a request that got no HTTP answer at all.
struct Answer {
  int status = 0;
  std::string body;
};

// Requests `target` from the server in the background (the callback's answer
// is held until the flow decides).
std::future<Answer> browse(const CallbackServer& server, std::string target) {
  // Only the port is captured, so the background task never touches the server object, which a
  // test may destroy while the request is pending.
  int port = server.port();
  return std::async(std::launch::async, [port, target] {
    auto res =
        zelva::testing::http_get(zelva::testing::loopback_url(port, target), {.timeout = std::chrono::seconds(20)});
    return res.ok() ? Answer{res->status, res->body} : Answer{};
  });
}

std::unique_ptr<CallbackServer> start_server() {
  auto server = CallbackServer::start();
  EXPECT_TRUE(server.ok()) << server.error();
  return std::move(server).value();
}

TEST(CallbackQuery, ReadsCodeStateAndErrorLastOneWinning) {
  // Traced: code=a and then code=b leaves "b", s%2Bt decodes to "s+t", a bare error key gives an
  // empty error, and the fragment is ignored.
  auto q = read_callback_query("/callback?code=a&state=s%2Bt&x=1&code=b&error&y#frag");
  EXPECT_EQ(q.code, "b");
  EXPECT_EQ(q.state, "s+t");
  EXPECT_EQ(q.error, "");
  EXPECT_FALSE(read_callback_query("/callback").code.has_value());
}

TEST(CallbackServer, BindsLoopbackAndAnswersOtherPathsWith404) {
  auto server = start_server();
  ASSERT_TRUE(server);
  EXPECT_GT(server->port(), 0);
  EXPECT_EQ(server->redirect_uri(), "http://127.0.0.1:" + std::to_string(server->port()) + "/callback");
  auto icon = browse(*server, "/favicon.ico").get();
  EXPECT_EQ(icon.status, 404);
  EXPECT_EQ(icon.body, "not the callback");
  // The server takes any path beginning with /callback as the callback, so /callbacks/extra is
  // accepted with its query.
  auto page = browse(*server, "/callbacks/extra?code=c&state=s");  // a prefix counts
  auto got = server->wait_for_callback(std::chrono::seconds(10));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->code, "c");
  EXPECT_EQ(got->state, "s");
  // The browser has no answer until the flow has checked everything.
  EXPECT_EQ(page.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  server->finish(true);
  auto answer = page.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kSignedInPage);
  EXPECT_EQ(kSignedInPage.size(), 725u);
}

TEST(CallbackServer, CallbackValueErrorsAndTheFailurePage) {
  struct Case {
    const char* target;
    const char* error;
  };
  // Each case uses its own server and its own background request.
  for (const Case& c :
       {Case{"/callback?error=access_denied&code=x&state=y", "Google returned error: access_denied"},
        Case{"/callback", "callback missing 'code'"}, Case{"/callback?code=&x=1", "callback missing 'state'"}}) {
    SCOPED_TRACE(c.target);
    auto server = start_server();
    auto page = browse(*server, c.target);
    auto got = server->wait_for_callback(std::chrono::seconds(10));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    server.reset();  // ending without finish(true) answers the failure page
    auto answer = page.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, kSignInFailedPage);
    // The error text from the query reaches the caller but is not echoed into the page.
    EXPECT_EQ(answer.body.find("access_denied"), std::string::npos);
  }
}

TEST(CallbackServer, TimesOutWithoutACallback) {
  auto server = start_server();
  auto icon = browse(*server, "/favicon.ico");
  // The wait is 300 ms, yet the message names 60 seconds: the text is fixed and does not follow
  // the limit passed.
  auto got = server->wait_for_callback(std::chrono::milliseconds(300));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Sign-in timed out after 60 seconds");
  // The favicon request is still answered with 404 after the wait has timed out.
  EXPECT_EQ(icon.get().status, 404);
}

TEST(CallbackServer, AnotherUsersProgramNeitherEndsNorAnswersTheSignIn) {
  if (!zelva::testing::can_act_as_other_user()) GTEST_SKIP() << "acting as another user needs root";
  auto server = start_server();
  const auto port = static_cast<std::uint16_t>(server->port());
  ::testing::internal::CaptureStderr();
  auto theirs = zelva::testing::exchange_as_other_user(
      port, "GET /callback?code=theirs&state=s HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  // The foreign request gets a 403 and a closed connection, yet it does not end the wait: the
  // owner's callback sent afterwards is still accepted.
  EXPECT_TRUE(theirs->closed_by_server);
  EXPECT_EQ(theirs->received.rfind("HTTP/1.1 403", 0), 0u) << theirs->received;
  EXPECT_NE(err.find("[ZELVA-SERVER] sign-in callback: refused a connection from user 65534"), std::string::npos)
      << err;

  // The person's own browser is the callback.
  auto page = browse(*server, "/callback?code=mine&state=s");
  auto got = server->wait_for_callback(std::chrono::seconds(10));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->code, "mine");
  server->finish(true);
  EXPECT_EQ(page.get().status, 200);
}

TEST(CallbackServer, PortIsNotSharedWithAnotherListener) {
  auto server = start_server();
  // A listener that asks for SO_REUSEPORT (and SO_REUSEADDR) on the same port.
  const int intruder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(intruder, 0);
  const int yes = 1;
  ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes), 0);
  ASSERT_EQ(::setsockopt(intruder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(intruder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(intruder, 1) == 0;
  ::close(intruder);
  // The bind must fail even with both reuse options set, which shows the server's socket does not
  // allow port sharing.
  EXPECT_FALSE(bound);
}

}  // namespace
}  // namespace zelva::identity
