/*
 * Two loopback HTTP servers for tests. EventServerThread runs the program's EventHttpServer on its
 * own thread and counts handler calls in a shared State, so its destructor can wait for them.
 * LoopbackServer::Core runs an Asio accept loop on one thread, which hands plain descriptors
 * through a locked queue to worker threads. Each worker reads one request with Beast through
 * DeadlineStream and passes it to the handler with a ReplyWriter, which writes the reply straight
 * to the descriptor.
 */
#include "support/loopback_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/loopback_listener.h"

namespace zelva::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// A request must arrive whole within this long of the worker taking its
// connection; the connection is closed otherwise (a client that connects and
// sends nothing must not hold a worker for ever).
constexpr std::chrono::seconds kRequestDeadline{10};
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Wait before accepting again after a failed accept (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{50};

bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()), beast::string_view(b.data(), b.size()));
}

// Beast's synchronous reads over a plain descriptor, failing with `timed_out`
// once the deadline has passed.
class DeadlineStream {
 public:
  DeadlineStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads only into the first non-empty buffer of the sequence; Beast accepts a short read and
  // calls again. A sequence with only empty buffers returns 0 at once.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, ErrorCode& ec) {
    ec = {};
    asio::mutable_buffer target;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      target = *it;
      if (target.size() > 0) break;
    }
    if (target.size() == 0) return 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return 0;
      }
      pollfd p{fd_, POLLIN, 0};
      // Polls in slices of at most 1000 ms. An interrupted or empty slice loops back to the
      // deadline check.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000)));
      if (ready < 0 && errno != EINTR) {
        ec = ErrorCode(errno, boost::system::system_category());
        return 0;
      }
      if (ready <= 0) continue;
      // MSG_DONTWAIT keeps a stale readiness report from blocking past the deadline; EAGAIN just
      // loops.
      const ssize_t n = ::recv(fd_, target.data(), target.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = ErrorCode(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    ErrorCode ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_;
};

// For example, 404 gives "HTTP/1.1 404 Not Found" followed by CRLF; the phrase comes from Beast's
// table.
std::string status_line(int status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

}  // namespace

// ---- EventServerThread ----

struct EventServerThread::State {
  std::mutex mu;
  std::condition_variable cv;
  // The number of calls now inside answer, changed under mu; cv wakes the destructor as it drops.
  // closed, once set, makes every later call answer 503 without reaching answer.
  std::size_t running = 0;
  bool closed = false;
};

Result<std::unique_ptr<EventServerThread>> EventServerThread::start(platform::EventHttpServer::Handler answer,
                                                                    std::uint16_t port,
                                                                    platform::EventServerLimits limits) {
  auto state = std::make_shared<State>();
  platform::EventHttpServer::Handlers handlers;
  // Every request passes through this wrapper. The closed check and the count happen under one
  // lock, so a call either sees closed or is counted before the destructor starts to wait.
  handlers.answer = [state, answer = std::move(answer)](platform::ServerRequest request) {
    {
      std::lock_guard lock(state->mu);
      if (state->closed) return platform::ServerReply{503, "", {}, ""};
      ++state->running;
    }
    struct Done {
      State& s;
      ~Done() {
        {
          std::lock_guard lock(s.mu);
          --s.running;
        }
        s.cv.notify_all();
      }
    } done{*state};
    return answer(std::move(request));
  };
  ZELVA_ASSIGN(auto server, platform::EventHttpServer::bind(port, limits, std::move(handlers)));
  std::unique_ptr<EventServerThread> out(new EventServerThread());
  out->state_ = std::move(state);
  out->server_ = std::move(server);
  // The thread holds a raw pointer to the object; the destructor joins it before the object goes.
  out->thread_ = std::thread([self = out.get()] { self->server_->serve(); });
  while (!out->server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out;
}

// The order matters. Serving is stopped and joined first; then the gate closes and the destructor
// waits for the count to reach zero, so no call into answer outlives the object.
EventServerThread::~EventServerThread() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  state_->cv.wait(lock, [this] { return state_->running == 0; });
}

std::uint16_t EventServerThread::port() const { return server_->port(); }

std::string EventServerThread::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

// ---- LoopbackRequest and ReplyWriter ----

std::string LoopbackRequest::path() const { return target.substr(0, target.find('?')); }

// Scans in the order received and returns the first match, so the earlier of two duplicates wins.
// An absent header and an empty value both give "".
std::string LoopbackRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return {};
}

// Returns true only when every byte went out. A partial send keeps the rest, EINTR retries, and
// EAGAIN waits up to 1 s for room. MSG_NOSIGNAL turns a closed peer into an error instead of
// SIGPIPE.
bool ReplyWriter::send_all(std::string_view bytes) {
  if (dropped_) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      (void)::poll(&p, 1, 1'000);
      continue;
    }
    return false;
  }
  return true;
}

bool ReplyWriter::start(int status, std::string_view content_type, const HeaderList& headers,
                        std::optional<std::size_t> length) {
  // started_ is set before the head is sent, so a head that fails still counts as started, and
  // serve adds no 500 after it.
  if (started_) return false;
  started_ = true;
  chunked_ = !length.has_value();
  std::string head = status_line(status);
  if (!content_type.empty()) head += "Content-Type: " + std::string(content_type) + "\r\n";
  for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
  // For example, start(200, "text/plain", {}, 5) sends the 200 line, then Content-Type,
  // Content-Length: 5, Connection: close and a blank line.
  head +=
      chunked_ ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(*length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  return send_all(head);
}

bool ReplyWriter::send(int status, std::string_view content_type, std::string_view body, const HeaderList& headers) {
  return start(status, content_type, headers, body.size()) && send_all(body);
}

bool ReplyWriter::write(std::string_view bytes) {
  if (!started_ || finished_) return false;
  if (!chunked_) return send_all(bytes);
  if (bytes.empty()) return true;  // an empty chunk would end the body
  char size[32];
  // The chunk size goes in hex: 300 bytes give "12c" followed by CRLF, then the bytes and a
  // closing CRLF.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return send_all(std::string_view(size, static_cast<std::size_t>(n))) && send_all(bytes) && send_all("\r\n");
}

bool ReplyWriter::finish() {
  if (!chunked_ || finished_) return false;
  finished_ = true;
  return send_all("0\r\n\r\n");
}

// Shuts down both directions but leaves the descriptor open for the worker to close. Later sends
// return false, and open_chunked turns false.
void ReplyWriter::drop() {
  if (dropped_) return;
  dropped_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- LoopbackServer ----

struct LoopbackServer::Core {
  explicit Core(Handler h) : handler(std::move(h)) {}

  // Queues the next accept after each connection. A failed accept, such as one out of descriptors,
  // retries after kAcceptRetry, unless the accept was cancelled or the acceptor is closed.
  void accept() {
    acceptor.async_accept([this](const ErrorCode& ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](const ErrorCode& wait_ec) {
          if (!wait_ec) accept();
        });
        return;
      }
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The connection leaves Asio as a plain descriptor; from here on, only workers and the
      // destructor use it, through system calls.
      const int fd = socket.release(ignored);
      if (fd >= 0) {
        platform::close_on_exec(fd);
        // Blocking writes: a reply is sent whole unless the client goes.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::lock_guard lock(mu);
        if (stopping) {
          ::close(fd);
        } else {
          waiting.push_back(fd);
          cv.notify_one();
        }
      }
      accept();
    });
  }

  // Takes queued connections in order. active lets the destructor shut down a connection
  // mid-reply, but only this worker closes the descriptor, after serve returns.
  void work() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !waiting.empty(); });
        if (stopping) return;
        fd = waiting.front();
        waiting.pop_front();
        active.insert(fd);
      }
      serve(fd);
      {
        std::lock_guard lock(mu);
        active.erase(fd);
      }
      ::close(fd);
    }
  }

  void serve(int fd) {
    DeadlineStream stream(fd, Clock::now() + kRequestDeadline);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ReplyWriter writer(fd);
    ErrorCode ec;
    // The head is read alone first, so a client that sent "Expect: 100-continue" gets the interim
    // reply before it sends its body.
    http::read_header(stream, buffer, parser, ec);
    if (!ec && !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (::send(fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL) < 0) return;
    }
    if (!ec && !parser.is_done()) http::read(stream, buffer, parser, ec);
    if (ec) {
      // Only parse errors in Beast's HTTP category get an empty 400, with bad_target standing for
      // that category; a head over kHeaderLimit is one example. end_of_stream, partial_message,
      // timeouts and socket errors close the connection without a reply.
      if (ec.category() == ErrorCode(http::error::bad_target).category() && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        writer.send(400, "", "");
      }
      return;
    }
    const auto& message = parser.get();
    LoopbackRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    // A handler that throws after its reply started leaves that reply cut short.
    try {
      handler(request, writer);
    } catch (...) {
      if (!writer.started()) writer.send(500, "", "");
      return;
    }
    if (!writer.started()) writer.send(500, "", "");
    if (writer.open_chunked()) writer.finish();
  }

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  Handler handler;
  std::uint16_t port = 0;
  std::thread loop;
  std::vector<std::thread> workers;

  // These guard waiting, active and stopping, which the accept loop, the workers and the
  // destructor all share.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> waiting;  // accepted connections no worker has taken yet
  std::set<int> active;     // connections being answered
  bool stopping = false;
};

LoopbackServer::LoopbackServer(std::unique_ptr<Core> core) : core_(std::move(core)) {}

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::start(std::uint16_t port, std::size_t workers,
                                                              Handler handler) {
  auto core = std::make_unique<Core>(std::move(handler));
  ZELVA_TRY(platform::listen_on_loopback(core->acceptor, port));
  ErrorCode ec;
  core->port = core->acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec.message());
  // The threads hold this raw pointer. The Core keeps its heap address when its unique_ptr moves
  // into the server, and the destructor joins every thread.
  Core* c = core.get();
  c->accept();
  c->loop = std::thread([c] { c->ioc.run(); });
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) c->workers.emplace_back([c] { c->work(); });
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(core)));
}

// The loop thread is joined first, so no accept callback can queue a connection afterwards. Then,
// under the lock, queued connections are closed and active ones are shut down, which unblocks a
// read or write in serve. notify_all then wakes idle workers so they see stopping.
LoopbackServer::~LoopbackServer() {
  core_->ioc.stop();
  if (core_->loop.joinable()) core_->loop.join();
  ErrorCode ignored;
  core_->acceptor.close(ignored);
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
    for (int fd : core_->waiting) ::close(fd);
    core_->waiting.clear();
    for (int fd : core_->active) ::shutdown(fd, SHUT_RDWR);
  }
  core_->cv.notify_all();
  for (auto& worker : core_->workers) worker.join();
}

std::uint16_t LoopbackServer::port() const { return core_->port; }

}  // namespace zelva::testing
