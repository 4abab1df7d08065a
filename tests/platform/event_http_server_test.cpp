// The event server's end while handlers still answer: a handler may return
// before, while or after the server stops and goes, and nothing it held of
// its connection outlives the loop that owns the connection's socket (a
// sanitizer run reports any use of the loop's freed parts). A reply that its
// client does not take is cut at the write deadline.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/event_http_server.h"
#include "support/raw_client.h"
#include "support/temp_home.h"

namespace zelva::platform {
namespace {

// Far beyond any wait in these tests, even on a busy machine; only a hang reaches it.
constexpr std::chrono::seconds kHangGuard{120};

// Settles `ended` as the thread that holds it ends, once everything the
// thread ran has let go of what it held.
struct ThreadEnd {
  std::promise<void> ended;
  ~ThreadEnd() { ended.set_value(); }
};
thread_local std::optional<ThreadEnd> t_end;

// A handler that says when it has a request, and answers only when let go.
struct HeldHandler {
  explicit HeldHandler(std::shared_future<void> r) : released(std::move(r)) {}
  std::promise<std::shared_future<void>> entered;  // carries the end of the handler's thread
  std::shared_future<void> released;

  ServerReply answer(const ServerRequest& request) {
    t_end.emplace();
    entered.set_value(t_end->ended.get_future().share());
    released.wait();
    return ServerReply{200, "text/plain", {}, "answered " + request.target};
  }
};

// One request on a raw connection; false when it could not be sent.
bool send_request(zelva::testing::RawClient& client, const std::string& target) {
  return client.connected() &&
         client.send_text("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

// The order of the server's end and the handler's answer.
enum class Order {
  kServerGoneFirst,  // stopped and destroyed, then the handler returns
  kStoppedFirst,     // stopped, then the handler returns while the server is destroyed
  kAnsweredFirst,    // the handler returns and its reply is read, then the server ends
};

TEST(EventHttpServerEnd, AHandlerMayReturnBeforeWhileOrAfterTheServerGoes) {
  struct Case {
    const char* what;
    const char* target;  // "/quick" takes the quick lane, anything else the work lane
    Order order;
  };
  const Case cases[] = {
      {"work lane, server gone first", "/work", Order::kServerGoneFirst},
      {"quick lane, server gone first", "/quick", Order::kServerGoneFirst},
      {"work lane, stopped first", "/work", Order::kStoppedFirst},
      {"work lane, answered first", "/work", Order::kAnsweredFirst},
      {"quick lane, answered first", "/quick", Order::kAnsweredFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<void> release;
    auto handler = std::make_shared<HeldHandler>(release.get_future().share());
    auto entered = handler->entered.get_future();
    EventHttpServer::Handlers handlers;
    handlers.answer = [handler](const ServerRequest& request) { return handler->answer(request); };
    handlers.lane = [](const ServerRequest& request) {
      return request.target == "/quick" ? Lane::kQuick : Lane::kWork;
    };
    auto bound = EventHttpServer::bind(0, EventServerLimits{}, std::move(handlers));
    ASSERT_TRUE(bound.ok()) << bound.error();
    std::unique_ptr<EventHttpServer> server = std::move(bound).value();
    std::thread serving([&server] { server->serve(); });

    zelva::testing::RawClient client(server->port());
    ASSERT_TRUE(send_request(client, c.target));
    ASSERT_EQ(entered.wait_for(kHangGuard), std::future_status::ready);
    const std::shared_future<void> thread_ended = entered.get();
    std::weak_ptr<HeldHandler> watched = handler;
    handler.reset();  // the server's handlers hold the only copy now

    switch (c.order) {
      case Order::kServerGoneFirst:
        server->stop();
        serving.join();
        server.reset();
        release.set_value();
        EXPECT_EQ(client.read_all(), "") << "a stopped server writes no reply";
        break;
      case Order::kStoppedFirst:
        server->stop();
        serving.join();
        release.set_value();
        server.reset();
        EXPECT_EQ(client.read_all(), "");
        break;
      case Order::kAnsweredFirst: {
        release.set_value();
        const std::string reply = client.read_all();
        EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        EXPECT_NE(reply.find("answered " + std::string(c.target)), std::string::npos) << reply;
        server->stop();
        serving.join();
        server.reset();
        break;
      }
    }
    // The handler's thread ends once the server has gone, after its job let go
    // of the connection and the last of the server's parts (its handlers too).
    ASSERT_EQ(thread_ended.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(watched.expired());
  }
}

// A client that asks for a large reply and never reads it is cut off by the
// write deadline, so the reply does not stay in memory for as long as the
// client likes; a client that reads its reply gets it whole.
TEST(EventHttpServerWrite, AReplyItsClientDoesNotTakeIsCutAtTheWriteDeadline) {
  const std::string large(32u << 20, 'x');  // far more than the sockets' buffers hold
  const std::string small(1u << 20, 'y');
  EventHttpServer::Handlers handlers;
  handlers.answer = [&](const ServerRequest& request) {
    return ServerReply{200, "text/plain", {}, request.target == "/read" ? small : large};
  };
  handlers.lane = [](const ServerRequest&) { return Lane::kQuick; };
  EventServerLimits limits;
  limits.write_deadline = std::chrono::seconds(1);
  auto bound = EventHttpServer::bind(0, limits, std::move(handlers));
  ASSERT_TRUE(bound.ok()) << bound.error();
  std::unique_ptr<EventHttpServer> server = std::move(bound).value();
  std::thread serving([&server] { server->serve(); });

  zelva::testing::RawClient reader(server->port());
  ASSERT_TRUE(send_request(reader, "/read"));
  const std::string whole = reader.read_all();
  ASSERT_NE(whole.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, small.size());

  zelva::testing::RawClient idle(server->port());
  ASSERT_TRUE(send_request(idle, "/idle"));
  // Once the reply has started, a few bytes more that the server does not
  // read while it writes: a connection closed over them is reset, which the
  // client sees without reading its reply.
  pollfd started{idle.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
  ASSERT_TRUE(idle.send_text("unread"));
  pollfd cut{idle.fd(), 0, 0};  // POLLERR and POLLHUP only
  ASSERT_EQ(::poll(&cut, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1)
      << "the reply was never cut";
  EXPECT_NE(cut.revents & (POLLERR | POLLHUP), 0);
  EXPECT_LT(idle.read_all().size(), large.size());

  server->stop();
  serving.join();
}

// Peers that close right after sending cost the event loop nothing but the
// kernel's answer: they are closed at once, and the tables of /proc are not
// read for them (read whole on a busy machine, each read held the loop for
// tens of milliseconds). The tables here are named pipes that no one writes:
// a reader of them would wait for good, and the own caller after the crowd
// would never be answered.
TEST(EventHttpServerCallers, PeersThatCloseAtOnceDoNotHoldUpTheNextCaller) {
  zelva::testing::TempHome home;
  const std::filesystem::path tables = home.home() / "net";
  std::filesystem::create_directories(tables);
  for (const char* table : {"tcp", "tcp6"}) {
    ASSERT_EQ(::mkfifo((tables / table).c_str(), 0600), 0);
    std::filesystem::create_hard_link(tables / table, tables / (std::string(table) + ".pipe"));
  }
  EventHttpServer::Handlers handlers;
  handlers.answer = [](const ServerRequest& request) {
    return ServerReply{200, "text/plain", {}, "answered " + request.target};
  };
  handlers.lane = [](const ServerRequest&) { return Lane::kQuick; };
  handlers.own_user_only = EventHttpServer::OwnUserOnly{nullptr, nullptr, tables};
  auto bound = EventHttpServer::bind(0, EventServerLimits{}, std::move(handlers));
  ASSERT_TRUE(bound.ok()) << bound.error();
  std::unique_ptr<EventHttpServer> server = std::move(bound).value();
  std::thread serving([&server] { server->serve(); });

  for (int i = 0; i < 300; ++i) {
    zelva::testing::RawClient crowd(server->port());
    ASSERT_TRUE(send_request(crowd, "/crowd"));
  }  // each closes as it goes
  zelva::testing::RawClient own(server->port());
  ASSERT_TRUE(send_request(own, "/own"));
  pollfd answered{own.fd(), POLLIN, 0};
  const bool in_time = ::poll(&answered, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) == 1;
  EXPECT_TRUE(in_time) << "the own caller was never answered";
  for (const char* table : {"tcp", "tcp6"}) {
    // No reader has a table open: a writer finds none.
    const int writer = ::open((tables / (std::string(table) + ".pipe")).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_EQ(writer, -1) << table << " was read";
    if (writer >= 0) ::close(writer);
  }
  if (in_time) {
    EXPECT_NE(own.read_all().find("answered /own"), std::string::npos);
  } else {
    // Lets a loop stuck on a table go: plain files from now on, and the one it waits on opened.
    for (const char* table : {"tcp", "tcp6"}) {
      std::ofstream(tables / "plain");
      std::filesystem::rename(tables / "plain", tables / table);
      const int writer = ::open((tables / (std::string(table) + ".pipe")).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
  }
  server->stop();
  serving.join();
}

}  // namespace
}  // namespace zelva::platform
