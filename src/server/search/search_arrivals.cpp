/*
 * Keeps one process-wide ordered set of searches under way, keyed by arrival time and an entry
 * number. enter adds a key. The destructor, run when the last copy goes, removes the key and wakes
 * every waiter. wait_for_earlier sleeps until no smaller key is left. CurrentSearch publishes a
 * search to its thread through a thread-local pointer and restores the outer one when it ends.
 */
#include "server/search/search_arrivals.h"

#include <condition_variable>
#include <set>
#include <utility>

#include "platform/event_http_server.h"
#include "platform/mutex.h"

namespace zelva::server {
namespace {

using Key = std::pair<SearchArrival::Clock::time_point, std::uint64_t>;

struct Arrivals {
  platform::Mutex mu;
  std::condition_variable ended;
  std::set<Key> under_way GUARDED_BY(mu);
  std::uint64_t entered GUARDED_BY(mu) = 0;
};

// Never destroyed: searches may still end while the process exits.
Arrivals& arrivals() {
  static auto* all = new Arrivals();
  return *all;
}

thread_local std::shared_ptr<SearchArrival> t_current;

}  // namespace

std::shared_ptr<SearchArrival> SearchArrival::enter(Clock::time_point arrived) {
  Arrivals& a = arrivals();
  platform::MutexLock lock(a.mu);
  const std::uint64_t number = a.entered++;
  a.under_way.emplace(arrived, number);
  // Built with new because the constructor is private, and std::make_shared cannot reach it.
  return std::shared_ptr<SearchArrival>(new SearchArrival(arrived, number));
}

SearchArrival::~SearchArrival() {
  Arrivals& a = arrivals();
  {
    platform::MutexLock lock(a.mu);
    a.under_way.erase(Key(arrived_, number_));
  }
  a.ended.notify_all();
}

void SearchArrival::wait_for_earlier() const {
  Arrivals& a = arrivals();
  const Key mine(arrived_, number_);
  platform::MutexLock lock(a.mu);
  // This search's own key stays in the set while it lives, so the wait ends exactly when it is the
  // smallest key.
  lock.wait(a.ended, [&]() REQUIRES(a.mu) { return a.under_way.empty() || !(*a.under_way.begin() < mine); });
}

CurrentSearch::CurrentSearch(std::shared_ptr<SearchArrival> arrival) : arrival_(std::move(arrival)), outer_(t_current) {
  if (arrival_) t_current = arrival_;
}

CurrentSearch::~CurrentSearch() {
  if (!arrival_) return;
  t_current = outer_;
  platform::hold_until_reply_written(std::move(arrival_));
}

std::shared_ptr<SearchArrival> current_search() { return t_current; }

}  // namespace zelva::server
