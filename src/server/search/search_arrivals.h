// The searches under way, in the order their requests reached the server.
// Searches that wait for a store's vectors to load answer in that order: each
// ranks once every search that came before it has answered, whatever order
// their own earlier steps (opening the store, embedding the query) ended in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace zelva::server {

class SearchArrival {
 public:
  using Clock = std::chrono::steady_clock;

  // A search whose request arrived at `arrived`, under way until its last
  // copy is let go.
  static std::shared_ptr<SearchArrival> enter(Clock::time_point arrived);
  ~SearchArrival();
  SearchArrival(const SearchArrival&) = delete;
  SearchArrival& operator=(const SearchArrival&) = delete;

  // Waits until every search that arrived before this one has ended.
  void wait_for_earlier() const;

 private:
  SearchArrival(Clock::time_point arrived, std::uint64_t number) : arrived_(arrived), number_(number) {}

  Clock::time_point arrived_;
  std::uint64_t number_;  // breaks ties between searches that arrived at the same moment
};

// Makes a search the one of the call running on this thread for as long as
// it lives; the search then stays under way until that call's reply is
// written.
class CurrentSearch {
 public:
  explicit CurrentSearch(std::shared_ptr<SearchArrival> arrival);
  ~CurrentSearch();
  CurrentSearch(const CurrentSearch&) = delete;
  CurrentSearch& operator=(const CurrentSearch&) = delete;

 private:
  std::shared_ptr<SearchArrival> arrival_;
  std::shared_ptr<SearchArrival> outer_;
};

// The search of the call running on this thread; none outside a search call.
std::shared_ptr<SearchArrival> current_search();

}  // namespace zelva::server
