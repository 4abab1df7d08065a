// The HTTP client against a loopback peer: the three kinds of outcome, bad
// statuses, streamed lines and the loopback-only rule for plain http.
#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "fakes/fake_model_server.h"
#include "fakes/silent_peer.h"
#include "platform/http_status.h"
#include "support/descriptor_shortage.h"
#include "support/free_port.h"

namespace zelva::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::FakeReply;

// Builds a client with the given time-out (5 s unless stated). A failed creation is recorded
// through EXPECT, because this helper returns a value and cannot use ASSERT.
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
  // "onnect" matches both "Connect" and "connect", whichever the refusal message uses.
  EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
}

// A connection the program cannot open for want of descriptors is its own
// shortage, said so while the peer is up, never a peer that cannot be reached;
// once descriptors are free again the same request is answered, and a peer
// that is not there is still told as such.
TEST(HttpClient, NoDescriptorLeftIsTheProgramsShortageNotAnAbsentPeer) {
  // While the shortage scope is open, the program has no descriptor to spare. in_force is asserted
  // so that the checks below are not passing by chance. The error must carry kind
  // kOutOfDescriptors and the shortage message, not a connect failure. After the scope closes, the
  // same client is answered, and a refused port again has kind kNone, so the shortage does not
  // stick to the client.
  FakeModelServer fake;
  auto c = client();
  {
    testing::DescriptorShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    auto r = c.get(fake.url() + "/api/version");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_kind(), ErrorKind::kOutOfDescriptors);
    EXPECT_EQ(r.error().rfind("cannot open a connection to 127.0.0.1: ZELVA has run out of file descriptors", 0), 0u)
        << r.error();
    EXPECT_EQ(r.error().find("Failed to connect"), std::string::npos) << r.error();
  }
  auto r = c.get(fake.url() + "/api/version");
  EXPECT_TRUE(r.ok()) << r.error();
  r = c.get("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/api/version");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_kind(), ErrorKind::kNone) << r.error();
}

// With a 300 ms time-out, three cases differ. A reply stalled before its headers fails the whole
// request. A reply stalled in its body, or cut mid-body, is still a reply with status 200, and
// only body_error is set. release_delays ends the fake's wait once the client has given up on it.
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
  // With nothing scripted, the fake answers "/api/version" with this JSON body and content type;
  // the final request shows the client still works after the failures above.
  EXPECT_EQ(r->body, R"({"version":"0.6.5"})");
  EXPECT_EQ(r->header("Content-Type").value_or(""), "application/json; charset=utf-8");
}

// The 404 is scripted for two requests. A plain get returns the status but leaves the body unread
// and body_error empty. status_text comes from the reason table. Setting read_error_body on an
// explicit request makes the client read the error body as well.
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
  // A code with no entry in the table yields only its number.
  EXPECT_EQ(status_with_reason(599), "599");
}

// The handler receives each line without its line feed, empty lines included. Bytes after the last
// line feed go to tail instead of the handler, and body stays empty. In the second run the handler
// returns false on "three", so "four" is never seen. The reply then has stopped_by_handler set,
// with no body error.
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

// A request whose cancel flag turns true ends there, whatever it waits for:
// a status that never comes, or the rest of a stalled body. It fails with
// kind kStopped, told apart from a time-out and from a handler that stopped
// a streamed body on purpose; a flag that stays false changes nothing.
TEST(HttpClient, ACancelledRequestFailsAsStopped) {
  // The time-out only bounds a broken test: the flag ends each request long before.
  auto c = client(2min);
  // Sets the flag only if reached() reports that the awaited point came. If that wait fails, the
  // flag stays false and the request runs on to the two-minute time-out.
  const auto cancel_once = [](std::atomic<bool>& flag, std::function<bool()> reached) {
    return std::thread([&flag, reached = std::move(reached)] {
      if (reached()) flag = true;
    });
  };
  {
    // The silent peer takes the request but never answers. The flag is raised once the peer has
    // seen the request line, so the client is waiting for a status when it is cancelled, and the
    // error must read exactly as the caller-cancel message.
    testing::SilentPeer peer;
    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.method = "POST";
    req.url = peer.url() + "/api/generate";
    req.body = "{}";
    req.cancel = &cancel;
    std::thread canceller = cancel_once(cancel, [&] { return peer.wait_for("POST /api/generate"); });
    auto r = c.send(req);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.is(ErrorKind::kStopped)) << r.error();
    EXPECT_EQ(r.error(), "cancelled by the caller before the reply ended");
  }
  FakeModelServer fake;
  {
    FakeReply stall;
    stall.delay_in_body = 1h;  // until the fake goes
    fake.script("/api/version", stall);
    std::atomic<bool> cancel{false};
    HttpRequest req;
    req.url = fake.url() + "/api/version";
    req.cancel = &cancel;
    // Raises the flag once the fake holds one reply inside its body delay. Unlike a time-out
    // there, which still yields a reply with body_error set, cancelling mid-body fails the whole
    // request as kStopped.
    std::thread canceller = cancel_once(cancel, [&] { return fake.wait_for_holding(1); });
    auto r = c.send(req);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.is(ErrorKind::kStopped)) << r.error();
    // Ends the hour-long delay now, so the fake's held reply does not outlast this case.
    fake.release_delays();
  }
  // A flag that stays false: the reply as usual, and a handler's stop is its own.
  const std::atomic<bool> never{false};
  // The same request is reused twice with a flag that never turns true. The first run must return
  // the usual reply. The second is turned into a streamed POST whose handler returns false on
  // "one". That stop must show up as stopped_by_handler on a reply, not as kStopped.
  HttpRequest req;
  req.url = fake.url() + "/api/version";
  req.cancel = &never;
  auto r = c.send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, R"({"version":"0.6.5"})");
  FakeReply stream;
  stream.lines = std::vector<std::string>{"one", "two"};
  fake.script("/api/pull", stream);
  req.method = "POST";
  req.url = fake.url() + "/api/pull";
  req.body = R"({"name":"m","stream":true})";
  req.on_line = [](std::string_view line) { return line != "one"; };
  r = c.send(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->stopped_by_handler);
}

// The fake records every request it receives, so the method, body and content type that post_json
// sent can be read back.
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

// The 302 is scripted for every request to "/api/tags". A default client returns the 302 itself,
// and its Location header can be looked up in lower case. The following client also sends only one
// request, the second the fake sees in total. It never makes the hop to the relative Location over
// plain http; it returns an error instead.
TEST(HttpClient, RedirectsAreNotFollowedUnlessAllowedAndThenOnlyToHttps) {
  FakeModelServer fake;
  FakeReply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/api/version"}};
  fake.script("/api/tags", moved, -1);

  auto c = client();
  auto r = c.get(fake.url() + "/api/tags");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location").value_or(""), "/api/version");
  EXPECT_EQ(fake.requests().size(), 1u);

  auto following = HttpClient::create({.timeout = 5000ms, .max_redirects = 5});
  ASSERT_TRUE(following.ok());
  r = following->get(fake.url() + "/api/tags");
  ASSERT_FALSE(r.ok());  // the hop would be plain http
  EXPECT_EQ(fake.requests().size(), 2u);
}

// A self-signed certificate for "localhost", made in memory.
struct SelfSigned {
  // A P-256 key, and a version-3 certificate (stored value 2) with serial 1. The certificate is
  // valid from now for one hour, has the subject CN=localhost, names itself as issuer and is
  // signed with its own key. Only the key is checked for failure, by the test; the destructor
  // frees both objects.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A TLS server on a free loopback port with `identity`'s certificate: it
// answers "secret" to every request that comes through a completed handshake.
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& identity) {
    SSL_CTX_use_certificate(context_.native_handle(), identity.cert);
    SSL_CTX_use_PrivateKey(context_.native_handle(), identity.key);
    const tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~TlsServer() {
    ioc_.stop();
    thread_.join();
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  using Stream = boost::asio::ssl::stream<tcp::socket>;

  // Each accepted socket becomes a shared TLS stream, kept alive by the handlers that capture it.
  // The chain runs handshake, then a read up to the blank line, then a write of the fixed reply.
  // Any error along the way just drops that connection.
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<Stream>(std::move(socket), context_);
      stream->async_handshake(Stream::server, [this, stream](const boost::system::error_code& hec) {
        if (hec) return;
        auto request = std::make_shared<boost::asio::streambuf>();
        boost::asio::async_read_until(
            *stream, *request, "\r\n\r\n", [stream, request](const boost::system::error_code& rec, std::size_t) {
              if (rec) return;
              static constexpr std::string_view kReply =
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
              boost::asio::async_write(*stream, boost::asio::buffer(kReply.data(), kReply.size()),
                                       [stream](const boost::system::error_code&, std::size_t) {});
            });
      });
      // Accepting again at once keeps the server open to the next client, whatever happens to this
      // connection.
      accept();
    });
  }

  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_server};
  // A concurrency hint of 1 matches the single thread that runs this context.
  boost::asio::io_context ioc_{1};
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// The server's certificate is self-signed, so the client's verification must fail during the
// handshake. The error must mention the certificate, and the "secret" reply is never read.
TEST(HttpClient, TlsCertificatesAreAlwaysVerified) {
  SelfSigned identity;
  ASSERT_NE(identity.key, nullptr);
  TlsServer server(identity);

  auto c = client();
  auto r = c.get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(r.ok()) << "a self-signed certificate must not be accepted";
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace zelva::platform
