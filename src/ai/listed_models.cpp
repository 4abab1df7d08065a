/*
 * Holds what the model server reported, for the whole process. A map of listed models by name and
 * a set of names that refused to generate share one mutex. Two atomics count the server's answers
 * and note whether the embedding model was listed. can_generate combines the name test, the
 * refusal set and the map's embedding_only flag.
 */
#include "ai/listed_models.h"

#include <atomic>
#include <map>
#include <set>

#include "platform/mutex.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

struct Listed {
  platform::Mutex mu;
  std::map<std::string, ListedModel, std::less<>> models GUARDED_BY(mu);
  std::set<std::string, std::less<>> refusing GUARDED_BY(mu);
};

// Never destroyed: threads may still ask while the program ends.
Listed& listed() {
  static auto* l = new Listed;
  return *l;
}

std::atomic<std::uint64_t> answers{0};

// The embedding model in the last list: 0 no list yet, 1 not listed, 2 listed.
std::atomic<int> embedding_listed{0};

}  // namespace

void record_server_answered() { answers.fetch_add(1); }

void record_embedding_model_listed(bool listed) { embedding_listed.store(listed ? 2 : 1); }

std::optional<bool> embedding_model_listed() {
  const int seen = embedding_listed.load();
  if (seen == 0) return std::nullopt;
  return seen == 2;
}

std::uint64_t server_answers_seen() { return answers.load(); }

void record_listed_models(const std::vector<ListedModel>& models) {
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  // Assignment replaces an entry whole, so relisting a model without a size drops the size
  // recorded before; names absent from `models` keep their entries.
  for (const auto& model : models) l.models[model.name] = model;
}

std::optional<double> listed_size_gb(std::string_view name) {
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  auto it = l.models.find(name);
  if (it == l.models.end()) return std::nullopt;
  return it->second.size_gb;
}

bool record_cannot_generate(std::string_view name) {
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  // emplace reports false in second when the name is already in the set, so only the first refusal
  // of a name counts as news.
  return l.refusing.emplace(name).second;
}

bool can_generate(std::string_view name) {
  if (platform::ascii_lower(name).find("embed") != std::string::npos) return false;
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  if (l.refusing.contains(name)) return false;
  auto it = l.models.find(name);
  // A name the server never listed counts as able to generate.
  return it == l.models.end() || !it->second.embedding_only;
}

std::vector<std::string> models_refusing_to_generate() {
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  return {l.refusing.begin(), l.refusing.end()};
}

void forget_listed_models_for_testing() {
  Listed& l = listed();
  platform::MutexLock lock(l.mu);
  l.models.clear();
  l.refusing.clear();
  // The answer count is left as it is.
  embedding_listed.store(0);
}

}  // namespace zelva::ai
