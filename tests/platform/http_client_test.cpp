// The HTTP client against a loopback peer: the three kinds of outcome, bad
// statuses, streamed lines and the loopback-only rule for plain http.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_model_server.h"
#include "platform/http_status.h"
#include "support/free_port.h"

namespace zelva::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::FakeReply;

HttpClient client(std::chrono::milliseconds timeout = 5000ms) {
  auto c = HttpClient::create({.timeout = timeout});
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(c).value();
}

TEST(HttpClient, LoopbackHostsAreTheOnlyPlainHttpTargets) {
  struct Case {
    const char* host;
    bool loopback;
  };
  for (const Case& c : std::vector<Case>{{"localhost", true},
                                         {"LOCALHOST", true},
                                         {"127.0.0.1", true},
                                         {"127.255.0.9", true},
                                         {"[::1]", true},
                                         {"::1", true},
                                         {"128.0.0.1", false},
                                         {"10.0.0.1", false},
                                         {"localhost.example.com", false},
                                         {"example.com", false},
                                         {"[::2]", false}}) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  }
  auto c = client();
  auto r = c.get("http://example.com/api/version");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "plain http is allowed only to loopback addresses, not to example.com");
  r = c.get("ftp://127.0.0.1/file");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("unsupported URL scheme"), std::string::npos) << r.error();
}

TEST(HttpClient, RefusedConnectionIsNoReply) {
  auto c = client();
  auto r = c.get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/api/version");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
}

TEST(HttpClient, TimeOutBeforeTheStatusIsNoReplyAndInTheBodyIsABodyError) {
  FakeModelServer fake;
  auto c = client(300ms);

  FakeReply hang;
  hang.delay_before_headers = 5s;
  fake.script("/api/version", hang);
  auto r = c.get(fake.url() + "/api/version");
  fake.release_delays();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("imed out"), std::string::npos) << r.error();

  FakeReply stall;
  stall.delay_in_body = 5s;
  fake.script("/api/version", stall);
  r = c.get(fake.url() + "/api/version");
  fake.release_delays();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->body_error.has_value());
  EXPECT_NE(r->body_error->find("imed out"), std::string::npos) << *r->body_error;

  FakeReply cut;
  cut.close_mid_body = true;
  fake.script("/api/version", cut);
  r = c.get(fake.url() + "/api/version");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->body_error.has_value());

  // The same client carries on normally afterwards.
  r = c.get(fake.url() + "/api/version");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->body_error.has_value());
  EXPECT_EQ(r->body, R"({"version":"0.6.5"})");
  EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json; charset=utf-8");
}

TEST(HttpClient, BadStatusIsAReplyWhoseBodyIsReadOnlyOnRequest) {
  FakeModelServer fake;
  auto c = client();
  FakeReply missing;
  missing.status = 404;
  missing.body = R"({"error":"gone"})";
  fake.script("/api/version", missing, 2);

  auto r = c.get(fake.url() + "/api/version");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->status_text(), "404 Not Found");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_error.has_value());

  HttpRequest req;
  req.url = fake.url() + "/api/version";
  req.read_error_body = true;
  r = c.send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"error":"gone"})");
}

TEST(HttpClient, StatusTextsComeFromTheTable) {
  EXPECT_EQ(status_with_reason(200), "200 OK");
  EXPECT_EQ(status_with_reason(500), "500 Internal Server Error");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_reason(599), "599");
}

TEST(HttpClient, StreamedBodyArrivesLineByLineAndTheHandlerMayStopIt) {
  FakeModelServer fake;
  auto c = client();
  FakeReply stream;
  stream.lines = std::vector<std::string>{"one", "", "three", "four"};
  stream.unterminated_tail = "tail without line feed";
  fake.script("/api/pull", stream, 2);

  std::vector<std::string> seen;
  auto r = c.post_json(fake.url() + "/api/pull", R"({"name":"m","stream":true})", [&](std::string_view line) {
    seen.emplace_back(line);
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "three", "four"}));
  EXPECT_EQ(r->tail, "tail without line feed");
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->stopped_by_handler);

  seen.clear();
  r = c.post_json(fake.url() + "/api/pull", R"({"name":"m","stream":true})", [&](std::string_view line) {
    seen.emplace_back(line);
    return line != "three";
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->stopped_by_handler);
  EXPECT_FALSE(r->body_error.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "", "three"}));
}

TEST(HttpClient, PostSendsTheBodyAndContentType) {
  FakeModelServer fake;
  auto c = client();
  auto r = c.post_json(fake.url() + "/api/embeddings", R"({"model":"nomic-embed-text","prompt":"x"})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].method, "POST");
  EXPECT_EQ(fake.requests()[0].body, R"({"model":"nomic-embed-text","prompt":"x"})");
  EXPECT_EQ(fake.requests()[0].content_type, "application/json");
}

}  // namespace
}  // namespace zelva::platform
