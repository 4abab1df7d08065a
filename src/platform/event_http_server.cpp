#include "platform/event_http_server.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <set>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/loopback_listener.h"
#include "platform/loopback_peer.h"
#include "platform/mutex.h"
#include "platform/open_file_limit.h"
#include "platform/peer_table_reader.h"
#include "platform/threads.h"

namespace zelva::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// What a handler holds until its reply is written; set on the handler's
// thread while it makes the reply.
using ReplyHolds = std::vector<std::shared_ptr<void>>;
thread_local ReplyHolds* t_reply_holds = nullptr;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Request line and headers together.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// How long the unread rest of a refused body is read and dropped, so that the
// client sees the refusal before the connection closes (closing with unread
// bytes resets it).
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainChunk = 16 * 1024;
// A handler thread that finds no work for this long ends.
constexpr std::chrono::seconds kIdleThreadEnd{30};
// Wait before accepting again after a failed accept (out of descriptors).
constexpr std::chrono::milliseconds kAcceptRetry{50};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Runs jobs each on a thread of its own, reusing threads that are free, at
// most `max` at once; later jobs wait for a free thread.
class HandlerThreads : public std::enable_shared_from_this<HandlerThreads> {
 public:
  HandlerThreads(std::string name, std::size_t max) : name_(std::move(name)), max_(max == 0 ? 1 : max) {}

  void submit(std::function<void()> job) {
    MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= max_) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    auto spawned = spawn_named_thread(name_, [self = shared_from_this()] { self->work(); });
    if (spawned.ok()) {
      spawned->detach();
      return;
    }
    lock.lock();
    --threads_;
    if (threads_ > 0) return;  // a running thread takes the job later
    // No thread at all: the job runs here rather than never.
    auto first = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    first();
  }

  // Lets idle threads end at once; jobs already queued still run.
  void stop() {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

 private:
  void work() {
    MutexLock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // what it holds goes outside the lock
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool woken =
          lock.wait_for(cv_, kIdleThreadEnd, [&]() REQUIRES(mu_) { return !jobs_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    --threads_;
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::size_t threads_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  const std::string name_;
  const std::size_t max_;
  bool stopping_ GUARDED_BY(mu_) = false;
};

class Session;

// Which reply a request gets.
enum class Answer {
  kAnswer,    // the handler's
  kBusy,      // the busy reply: no handler took it in time
  kRefused,   // the refusal of a caller of another user
  kShortage,  // the program is short of descriptors
};

// What becomes of a connection just accepted.
enum class Admission {
  kServe,     // its requests are answered
  kRefuse,    // its caller is another user (or cannot be told apart from one)
  kShortage,  // it is told that the program is short of descriptors
  kClose,     // its peer has gone: it is closed unread
};

}  // namespace

struct EventHttpServer::Core : std::enable_shared_from_this<EventHttpServer::Core> {
  Core(EventServerLimits l, Handlers h)
      : limits(l),
        handlers(std::move(h)),
        work(std::make_shared<HandlerThreads>("zelva-server-handler", l.max_handlers)),
        quick(std::make_shared<HandlerThreads>("zelva-server-quick", l.quick_handlers)) {}
  ~Core() {
    work->stop();
    quick->stop();
  }

  // The lane of `request`; the work lane when the lane cannot be told.
  Lane lane_of(const ServerRequest& request) const {
    if (!handlers.lane) return Lane::kWork;
    try {
      return handlers.lane(request);
    } catch (...) {
      return Lane::kWork;
    }
  }

  // The reply of kind `kind` to `request`; never throws.
  ServerReply reply_to(ServerRequest request, Answer kind) const {
    try {
      switch (kind) {
        case Answer::kAnswer:
          return handlers.answer(std::move(request));
        case Answer::kBusy:
          if (handlers.busy) return handlers.busy(std::move(request));
          return ServerReply{503, "", {}, ""};
        case Answer::kRefused:
          if (handlers.own_user_only && handlers.own_user_only->refused) {
            return handlers.own_user_only->refused(std::move(request));
          }
          return ServerReply{403, "", {}, ""};
        case Answer::kShortage:
          if (handlers.short_of_descriptors) return handlers.short_of_descriptors(std::move(request));
          return ServerReply{503, "", {}, ""};
      }
    } catch (...) {
    }
    return ServerReply{500, "", {}, ""};
  }

  void accept(tcp::acceptor& on, asio::steady_timer& retry);
  // Looks up who calls on `socket` (when only the program's own user is
  // answered) and starts its session. Runs on the event loop, once per
  // accepted connection; only a lookup in the tables of /proc (where the
  // kernel answers no inet_diag) goes to their reader, and the session starts
  // when it answers.
  void admit(tcp::socket socket);
  // Starts the session of `socket` as `admission` says.
  void start_session(tcp::socket socket, Admission admission);
  // What becomes of a connection whose peer's owner was looked up.
  Admission admission_of(const PeerOwner& owner);
  Admission admission_of(const Result<uid_t>& uid);
  // A connection of the program's own user: served, unless the reserve of
  // descriptors is spent.
  Admission serve_or_short(int fd);
  // Tells `line` once for each `key`.
  void log_once(const std::string& key, const std::string& line) {
    if (!logged_refusals.insert(key).second) return;
    if (handlers.own_user_only && handlers.own_user_only->log) handlers.own_user_only->log(line);
  }

  // Requests handed to a handler whose reply is not yet written (or whose
  // connection has not yet closed).
  void reply_owed() {
    MutexLock lock(answer_mu);
    ++unanswered;
  }
  void reply_settled() {
    {
      MutexLock lock(answer_mu);
      --unanswered;
    }
    answered.notify_all();
  }

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};   // 127.0.0.1
  tcp::acceptor acceptor6{ioc};  // [::1], when held
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer accept_retry6{ioc};
  EventServerLimits limits;
  Handlers handlers;
  std::shared_ptr<HandlerThreads> work;
  std::shared_ptr<HandlerThreads> quick;
  std::atomic<bool> running{false};
  bool ipv6 = false;  // [::1] held; set before the loop runs
  const uid_t own_uid = ::geteuid();
  std::set<std::string> logged_refusals;  // the event loop's own
  PeerLookup peers;                       // the event loop's own
  // Made on the first lookup that inet_diag cannot answer; it goes before
  // the loop, so nothing it tells reaches a loop that has gone.
  std::unique_ptr<PeerTableReader> tables;
  DescriptorReserve reserve{limits.descriptor_reserve};  // the event loop's own
  bool short_told = false;                               // the event loop's own

  Mutex answer_mu;
  std::condition_variable answered;
  std::size_t unanswered GUARDED_BY(answer_mu) = 0;
};

namespace {

// A connection as a handler job holds it. The session's socket and timers
// belong to the core's loop, so the session goes first: members go in the
// reverse of their order here, whichever way the job ends.
struct HeldConnection {
  std::shared_ptr<EventHttpServer::Core> core;
  std::shared_ptr<Session> session;
};

// One connection, driven on the event loop. It holds no thread: between
// reads it is a socket, a timer and a small buffer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `kind`: kAnswer, or the one reply every request on the connection gets
  // (kRefused: answered from its head alone; kShortage: once read), after
  // which the connection closes.
  Session(tcp::socket socket, std::weak_ptr<EventHttpServer::Core> core, const EventServerLimits& limits, Answer kind)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        queue_timer_(socket_.get_executor()),
        core_(std::move(core)),
        limits_(limits),
        kind_(kind) {}

  void start() {
    start_ = Clock::now();
    read_head();
  }

 private:
  // Closes the connection at `at` unless disarmed or re-armed before.
  void arm(Clock::time_point at) {
    const std::uint64_t generation = ++timer_generation_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
      if (ec || generation != self->timer_generation_) return;
      ErrorCode ignored;
      self->socket_.close(ignored);
    });
  }

  void disarm() {
    ++timer_generation_;
    timer_.cancel();
  }

  void close() {
    settle_reply();
    disarm();
    queue_timer_.cancel();
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The idle time a client is told it may keep the connection for.
  std::chrono::seconds advertised_idle() const {
    return std::max(std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout));
  }

  // A kept-alive connection: the next request's clock starts with its first byte.
  void wait_next() {
    if (buffer_.size() > 0) return start();
    arm(Clock::now() + 2 * advertised_idle());
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
      if (ec || !self->socket_.is_open()) return self->close();
      self->start();
    });
  }

  void read_head() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's size is judged once the head is in (refuse_too_large needs
    // it). No limit is written as the largest one: this Beast compares a
    // declared length with an unset limit as greater.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    arm(start_ + std::min(limits_.head_deadline, limits_.request_deadline));
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->on_head(ec); });
  }

  static bool is_parse_error(const ErrorCode& ec) {
    return ec.category() == ErrorCode(http::error::bad_target).category();
  }

  void on_head(const ErrorCode& ec) {
    if (ec) {
      if (socket_.is_open() && is_parse_error(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        return bad_request();
      }
      return close();
    }
    if (kind_ == Answer::kRefused) return refuse_caller();
    const auto length = parser_->content_length();
    if (length && *length > limits_.max_body_bytes) return refuse_too_large();
    parser_->body_limit(limits_.max_body_bytes);
    if (parser_->is_done()) return dispatch();
    const auto& req = parser_->get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const ErrorCode& wec, std::size_t) {
                          if (wec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    arm(start_ + limits_.request_deadline);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      if (ec == http::error::body_limit) return self->refuse_too_large();
      if (ec) return self->close();
      self->dispatch();
    });
  }

  ServerRequest head_of_request() const {
    const auto& req = parser_->get();
    ServerRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    if (auto it = req.find(http::field::host); it != req.end()) request.host = std::string(it->value());
    if (auto it = req.find(http::field::origin); it != req.end()) request.origin = std::string(it->value());
    return request;
  }

  void dispatch() {
    disarm();
    ServerRequest request = head_of_request();
    request.body = std::move(parser_->get().body());
    request.arrived = Clock::now();
    keep_alive_ = kind_ == Answer::kAnswer && parser_->get().keep_alive();
    head_only_ = parser_->get().method() == http::verb::head;
    parser_.reset();
    run_handler(std::move(request), false, kind_);
  }

  void refuse_too_large() {
    disarm();
    ServerRequest request = head_of_request();
    request.body_too_large = true;
    request.arrived = Clock::now();
    keep_alive_ = false;
    head_only_ = parser_->get().method() == http::verb::head;
    parser_.reset();
    run_handler(std::move(request), true, Answer::kAnswer);
  }

  // A caller of another user: answered from the request's head alone, its
  // body read and dropped for a short while, then the connection closes.
  void refuse_caller() {
    disarm();
    ServerRequest request = head_of_request();
    request.arrived = Clock::now();
    keep_alive_ = false;
    head_only_ = parser_->get().method() == http::verb::head;
    parser_.reset();
    run_handler(std::move(request), true, Answer::kRefused);
  }

  void bad_request() {
    disarm();
    keep_alive_ = false;
    head_only_ = false;
    parser_.reset();
    ServerReply reply;
    reply.status = 400;
    write(std::move(reply), false);
  }

  // A request of the work lane until a handler or the queue limit takes it.
  struct Waiting {
    explicit Waiting(ServerRequest r) : request(std::move(r)) {}
    std::atomic<bool> taken{false};
    ServerRequest request;  // moved out by whichever took it
  };

  // The reply owed for the request handed to the handler is written, or
  // will never be.
  void settle_reply() {
    if (!owes_reply_) return;
    owes_reply_ = false;
    if (auto core = core_.lock()) core->reply_settled();
  }

  void run_handler(ServerRequest request, bool drain_after, Answer kind) {
    auto core = core_.lock();
    if (!core) return close();
    core->reply_owed();
    owes_reply_ = true;
    // A refused body or caller is answered at once: nothing of it is handled.
    if (drain_after || kind != Answer::kAnswer || core->lane_of(request) == Lane::kQuick) {
      HandlerThreads& quick = *core->quick;
      return answer_on(quick, std::move(core), std::move(request), drain_after, kind);
    }
    const auto deadline = request.arrived + limits_.max_queue_wait;
    auto waiting = std::make_shared<Waiting>(std::move(request));
    // Whichever comes first, a free handler or the queue limit, answers.
    queue_timer_.expires_at(deadline);
    queue_timer_.async_wait([self = shared_from_this(), waiting, drain_after](const ErrorCode& ec) {
      if (ec || waiting->taken.exchange(true)) return;
      auto owner = self->core_.lock();
      if (!owner) return self->close();
      HandlerThreads& quick = *owner->quick;
      self->answer_on(quick, std::move(owner), std::move(waiting->request), drain_after, Answer::kBusy);
    });
    auto& work = *core->work;
    work.submit([held = HeldConnection{std::move(core), shared_from_this()}, waiting, drain_after]() mutable {
      if (waiting->taken.exchange(true)) return;
      answer(held, std::move(waiting->request), drain_after, Answer::kAnswer);
    });
  }

  // Gives `request` its reply of kind `kind` on a thread of `lane`.
  void answer_on(HandlerThreads& lane, std::shared_ptr<EventHttpServer::Core> core, ServerRequest request,
                 bool drain_after, Answer kind) {
    lane.submit([held = HeldConnection{std::move(core), shared_from_this()}, request = std::move(request), drain_after,
                 kind]() mutable { answer(held, std::move(request), drain_after, kind); });
  }

  // Runs on a handler thread: the reply goes back to the event loop to be
  // written. A loop that has stopped drops it, with the connection, when the
  // core goes; the job lets go of `held` when it ends.
  // What the handler held until its reply is written goes with the reply.
  static void answer(const HeldConnection& held, ServerRequest request, bool drain_after, Answer kind) {
    ReplyHolds holds;
    t_reply_holds = &holds;
    ServerReply reply = held.core->reply_to(std::move(request), kind);
    t_reply_holds = nullptr;
    asio::post(held.core->ioc,
               [session = held.session, reply = std::move(reply), drain_after, holds = std::move(holds)]() mutable {
                 session->write(std::move(reply), drain_after, std::move(holds));
               });
  }

  void write(ServerReply reply, bool drain_after, ReplyHolds holds = {}) {
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(reply.status), 11);
    if (!reply.content_type.empty()) res->set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res->insert(name, value);
    res->keep_alive(keep_alive_);
    if (keep_alive_) res->set(http::field::keep_alive, "timeout=" + std::to_string(advertised_idle().count()));
    const bool no_payload = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
    if (head_only_) {
      if (!no_payload) res->content_length(reply.body.size());
    } else {
      res->body() = std::move(reply.body);
      res->prepare_payload();
    }
    // A client that does not take its reply does not keep it in memory.
    arm(Clock::now() + limits_.write_deadline);
    http::async_write(socket_, *res,
                      [self = shared_from_this(), res, drain_after, holds = std::move(holds)](const ErrorCode& ec,
                                                                                              std::size_t) mutable {
                        holds.clear();
                        self->settle_reply();
                        if (ec) return self->close();
                        if (drain_after) return self->drain();
                        if (!self->keep_alive_) return self->close();
                        self->wait_next();
                      });
  }

  // Reads and drops what the client still sends, for a short while, then closes.
  void drain() {
    ErrorCode ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(Clock::now() + kDrainTime);
    drain_more();
  }

  void drain_more() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, kDrainChunk>>();
    socket_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
      if (ec) return self->close();
      self->drain_more();
    });
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::uint64_t timer_generation_ = 0;
  asio::steady_timer queue_timer_;  // the queue limit of a request of the work lane
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::unique_ptr<std::array<char, kDrainChunk>> scratch_;
  Clock::time_point start_;
  std::weak_ptr<EventHttpServer::Core> core_;
  EventServerLimits limits_;
  bool keep_alive_ = false;
  bool head_only_ = false;
  bool owes_reply_ = false;  // a handler's reply is counted by the core as owed
  const Answer kind_;
};

}  // namespace

void hold_until_reply_written(std::shared_ptr<void> held) {
  if (t_reply_holds != nullptr) t_reply_holds->push_back(std::move(held));
}

void EventHttpServer::Core::accept(tcp::acceptor& on, asio::steady_timer& retry) {
  // The loop's handlers hold the core by address only: it outlives its loop.
  on.async_accept([this, &on, &retry](const ErrorCode& ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !on.is_open()) return;
      // Out of descriptors and the like: try again shortly rather than spin.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this, &on, &retry](const ErrorCode& wait_ec) {
        if (!wait_ec) accept(on, retry);
      });
      return;
    }
    close_on_exec(socket.native_handle());
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    admit(std::move(socket));
    accept(on, retry);
  });
}

void EventHttpServer::Core::admit(tcp::socket socket) {
  if (!handlers.own_user_only) return start_session(std::move(socket), Admission::kServe);
  const PeerOwner owner = peers.ask(socket.native_handle());
  if (owner.found != PeerOwner::Found::kNoDiag) return start_session(std::move(socket), admission_of(owner));
  log_once("no inet_diag", "the kernel tells no socket's owner through inet_diag (" + owner.error +
                               "): callers are told apart by reading " + handlers.own_user_only->proc_net.string() +
                               "/tcp and tcp6");
  if (!tables) tables = std::make_unique<PeerTableReader>(handlers.own_user_only->proc_net);
  auto waiting = std::make_shared<tcp::socket>(std::move(socket));
  tables->look_up(owner.ends, [this, waiting](Result<uid_t> uid) {
    asio::post(ioc, [this, waiting, uid = std::move(uid)] { start_session(std::move(*waiting), admission_of(uid)); });
  });
}

Admission EventHttpServer::Core::serve_or_short(int fd) {
  if (!reserve.spent(fd)) {
    short_told = false;
    return Admission::kServe;
  }
  if (!short_told && handlers.own_user_only && handlers.own_user_only->log) {
    handlers.own_user_only->log(
        "fewer than " + std::to_string(limits.descriptor_reserve) +
        " file descriptors are free: new connections are told that ZELVA has run out of them until some close");
  }
  short_told = true;
  return Admission::kShortage;
}

Admission EventHttpServer::Core::admission_of(const Result<uid_t>& uid) {
  if (uid.is(ErrorKind::kOutOfDescriptors)) {
    return admission_of(PeerOwner{PeerOwner::Found::kShortage, 0, uid.error(), {}});
  }
  if (!uid.ok()) {
    log_once(uid.error(), "refused a connection whose user could not be told: " + uid.error());
    return Admission::kRefuse;
  }
  return admission_of(PeerOwner{PeerOwner::Found::kOwner, *uid, {}, {}});
}

Admission EventHttpServer::Core::admission_of(const PeerOwner& owner) {
  switch (owner.found) {
    case PeerOwner::Found::kOwner:
      break;
    case PeerOwner::Found::kGone:
      // Nobody is left to read a reply.
      log_once(owner.error, "closed a connection whose peer had already gone: " + owner.error);
      return Admission::kClose;
    case PeerOwner::Found::kShortage: {
      log_once(owner.error, "could not tell whose program a connection comes from, for want of resources (" +
                                owner.error + "): it is told that ZELVA has run out of file descriptors");
      return Admission::kShortage;
    }
    case PeerOwner::Found::kNoDiag:
    case PeerOwner::Found::kFailed:
      log_once(owner.error, "refused a connection whose user could not be told: " + owner.error);
      return Admission::kRefuse;
  }
  if (owner.uid != own_uid) {
    log_once("user " + std::to_string(owner.uid), "refused a connection from user " + std::to_string(owner.uid) +
                                                      ": only programs run by user " + std::to_string(own_uid) +
                                                      " may connect");
    return Admission::kRefuse;
  }
  return Admission::kServe;
}

void EventHttpServer::Core::start_session(tcp::socket socket, Admission admission) {
  if (admission == Admission::kServe) admission = serve_or_short(socket.native_handle());
  Answer kind = Answer::kAnswer;
  switch (admission) {
    case Admission::kServe:
      break;
    case Admission::kRefuse:
      kind = Answer::kRefused;
      break;
    case Admission::kShortage:
      kind = Answer::kShortage;
      break;
    case Admission::kClose: {
      ErrorCode ignored;
      socket.close(ignored);
      return;
    }
  }
  std::make_shared<Session>(std::move(socket), weak_from_this(), limits, kind)->start();
}

EventHttpServer::EventHttpServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

EventHttpServer::~EventHttpServer() { stop(); }

Result<std::unique_ptr<EventHttpServer>> EventHttpServer::bind(std::uint16_t port, EventServerLimits limits,
                                                               Handlers handlers, LoopbackAddresses addresses) {
  auto core = std::make_shared<Core>(limits, std::move(handlers));
  if (addresses == LoopbackAddresses::kIpv4) {
    ZELVA_TRY(listen_on_loopback(core->acceptor, port));
  } else {
    ZELVA_ASSIGN(const auto ipv6, listen_on_both_loopbacks(core->acceptor, core->acceptor6, port));
    core->ipv6 = ipv6 == Ipv6Loopback::kHeld;
  }
  return std::unique_ptr<EventHttpServer>(new EventHttpServer(std::move(core)));
}

std::uint16_t EventHttpServer::port() const {
  ErrorCode ec;
  const auto endpoint = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

bool EventHttpServer::holds_ipv6_loopback() const { return core_->ipv6; }

void EventHttpServer::serve() {
  core_->accept(core_->acceptor, core_->accept_retry);
  if (core_->acceptor6.is_open()) core_->accept(core_->acceptor6, core_->accept_retry6);
  core_->running = true;
  core_->ioc.run();
  core_->running = false;
  ErrorCode ignored;
  core_->acceptor.close(ignored);
  core_->acceptor6.close(ignored);
}

bool EventHttpServer::is_running() const { return core_->running; }

void EventHttpServer::stop() { core_->ioc.stop(); }

void EventHttpServer::stop_when_answered(std::chrono::milliseconds bound) {
  {
    MutexLock lock(core_->answer_mu);
    lock.wait_for(core_->answered, bound, [this]() REQUIRES(core_->answer_mu) { return core_->unanswered == 0; });
  }
  stop();
}

}  // namespace zelva::platform
