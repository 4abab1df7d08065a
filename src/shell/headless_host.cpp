/*
 * Implements the headless host: the window appends each requested operation to a list under its
 * own mutex, and the host runs an event loop that pops posted jobs under `mu_` on the thread that
 * called `run`. `post` queues a job and wakes the loop, and `deliver` wraps a page call in such a
 * job. `exit` stores a code that makes `run` return.
 */
#include "shell/headless_host.h"

#include "platform/folders.h"

namespace zelva::shell {

std::vector<std::string> HeadlessWindow::operations() const {
  platform::MutexLock lock(mu_);
  return ops_;
}

Status HeadlessWindow::record(const char* op) {
  platform::MutexLock lock(mu_);
  ops_.emplace_back(op);
  return ok();
}

HeadlessHost::HeadlessHost(platform::UrlOpener opener, EventSink sink, std::optional<std::filesystem::path> data_dir)
    : AppHost(std::move(opener)), sink_(std::move(sink)), data_dir_(std::move(data_dir)) {}

std::shared_ptr<HeadlessHost> HeadlessHost::create(platform::UrlOpener opener, EventSink sink,
                                                   std::optional<std::filesystem::path> data_dir) {
  return std::shared_ptr<HeadlessHost>(new HeadlessHost(std::move(opener), std::move(sink), std::move(data_dir)));
}

Result<int> HeadlessHost::run(platform::CommandHandler handler, platform::SetupHook setup) {
  handler_ = std::move(handler);
  // The setup hook runs on the loop's thread before any queued job, with `handler_` already set.
  if (setup) setup(handle());
  for (;;) {
    std::function<void()> job;
    {
      platform::MutexLock lock(mu_);
      lock.wait(cv_, [&]() REQUIRES(mu_) { return exit_code_.has_value() || !jobs_.empty(); });
      // A set exit code wins over queued jobs: any still waiting are dropped, never run.
      if (exit_code_) return *exit_code_;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so a job may itself post or exit without deadlocking.
    job();
  }
}

std::vector<std::shared_ptr<platform::Window>> HeadlessHost::windows() { return {window_}; }

Result<std::filesystem::path> HeadlessHost::app_data_dir() {
  if (data_dir_) return *data_dir_;
  return platform::data_dir();
}

void HeadlessHost::exit(int code) {
  {
    platform::MutexLock lock(mu_);
    // Only the first exit code is kept; later calls change nothing.
    if (!exit_code_) exit_code_ = code;
  }
  cv_.notify_all();
}

Status HeadlessHost::emit(const std::string& name, const platform::Json& payload) {
  if (sink_) sink_(name, payload);
  return ok();
}

void HeadlessHost::post(std::function<void()> job) {
  {
    platform::MutexLock lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
}

void HeadlessHost::deliver(platform::CommandCall call) {
  post([this, call = std::move(call)]() mutable {
    // Name and reply are copied first because `call` is moved into the handler, yet an unhandled
    // name must still be answered.
    const std::string name = call.name;
    platform::ReplyFn reply = call.reply;
    if (!handler_ || !handler_(std::move(call))) {
      if (reply) reply(fail(platform::command_not_found_text(name)));
    }
  });
}

}  // namespace zelva::shell
