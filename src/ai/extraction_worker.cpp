#include "ai/extraction_worker.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ai/ashru_extractor.h"
#include "ai/fact_storage.h"
#include "ai/listed_models.h"
#include "ai/model_choice.h"
#include "ai/model_client.h"
#include "ai/model_safety.h"
#include "platform/mutex.h"
#include "platform/text.h"
#include "storage/content_cipher.h"

namespace zelva::ai {
namespace {

using storage::SqlValue;

// Only current items: one corrected while it waited is never sent (the same
// rule as the readers', tree/current_item.h).
constexpr std::string_view kWaitingRootPatras =
    "SELECT p.id, p.raw_text, p.graha_id, p.extraction_status FROM zelva_patra p\n"
    "         WHERE p.extraction_status IN ('pending', 'offline')\n"
    "           AND COALESCE(p.is_root, 1) = 1\n"
    "           AND NOT EXISTS (SELECT 1 FROM zelva_patra s WHERE s.supersedes_patra_id = p.id)\n"
    "         ORDER BY p.created_at ASC\n"
    "         LIMIT ?";

constexpr std::string_view kCycleSettings =
    "SELECT gemma_model, active_user_name FROM zelva_settings WHERE id = 'singleton'";

constexpr std::string_view kMarkStatus = "UPDATE zelva_patra SET extraction_status = ? WHERE id = ?";

constexpr std::string_view kMarkFailedByServer =
    "UPDATE zelva_patra SET extraction_status = 'failed', failed_by_server = 1 WHERE id = ?";

// At a start, the items that failed because the server kept failing wait again.
constexpr std::string_view kRequeueFailedByServer =
    "UPDATE zelva_patra SET extraction_status = 'offline', failed_by_server = NULL\n"
    "         WHERE extraction_status = 'failed' AND failed_by_server = 1";

constexpr std::string_view kDefaultActiveUser = "User";
constexpr std::string_view kNoModelInstalled = "ollama_offline:no generation model installed on the model server";
constexpr std::string_view kNoModelFits =
    "ollama_offline:no installed generation model fits in the memory free now; items wait until one does";

// What the worker remembers of one store between its cycles while the
// program runs.
struct StoreMemory {
  std::map<std::string, RetryState> server_errors;  // item id → its server errors in a row
  RetryState server;                                // the store's server errors in a row, any item
  bool requeued = false;                            // this run's look for items failed by the server
  // No server answered an item's request: the store waits until one answers a look at its models, the watch's or
  // a cycle's (server_answers_seen() moves past `answers_when_offline`).
  bool offline = false;
  std::uint64_t answers_when_offline = 0;
  std::string no_model_logged;     // why no model can extract, as last logged
  std::string unreachable_logged;  // why the server could not be reached, as last logged
  // An item's request went unanswered: the back-fills wait until the server answers one again.
  bool awaiting_answer = false;
  ChildRetries children;                   // child items refused or passed over by the back-fill
  bool children_complete = false;          // the last child back-fill found nothing left
  std::uint64_t misses_when_complete = 0;  // child_embeddings_missed() at that time
  DescriptionRetries descriptions;         // nodes whose description the server refused
};

struct Memories {
  platform::Mutex mu;
  std::map<std::string, StoreMemory> stores GUARDED_BY(mu);  // by store file
};

// Never destroyed: detached worker threads may still use it while the program ends.
Memories& memories() {
  static auto* m = new Memories;
  return *m;
}

// Runs `fn` on the memory of the store at `store`, under the lock.
template <class Fn>
auto with_memory(const std::filesystem::path& store, Fn&& fn) {
  Memories& m = memories();
  platform::MutexLock lock(m.mu);
  return fn(m.stores[store.string()]);
}

// The cycle's settings: the model the engine set-up chose (else the store's
// own, else the default) as free memory and the server's models allow, and
// the store's active user. Nothing when the server holds no generation model
// to extract with; `no_model` then says why.
std::optional<ExtractionSettings> cycle_settings(const storage::DbPool& pool, const ExtractionEnvironment& env,
                                                 std::string& no_model) {
  std::optional<std::string> store_setting;
  std::string active_user(kDefaultActiveUser);
  if (auto rows = pool.query(kCycleSettings); rows.ok() && !rows->empty()) {
    const auto& row = rows->rows.front();
    if (const auto* model = std::get_if<std::string>(&row[0])) store_setting = *model;
    if (const auto* name = std::get_if<std::string>(&row[1]); name && !platform::trim(*name).empty()) {
      active_user = *name;
    }
  }
  std::string configured = configured_extraction_model(env.data_dir, store_setting);
  // Unknown when the server cannot be asked: the extraction then finds out.
  std::optional<std::vector<std::string>> installed;
  if (auto names = list_installed_models(env.server); names.ok()) installed = std::move(names).value();
  auto model = choose_extraction_model(configured, installed, env.machine_root);
  if (!model) {
    // A generation model is there (of any name), but larger than free memory allows.
    const bool any_generates = installed && std::any_of(installed->begin(), installed->end(),
                                                        [](const std::string& name) { return can_generate(name); });
    no_model = any_generates ? kNoModelFits : kNoModelInstalled;
    const auto refusing = models_refusing_to_generate();
    for (std::size_t i = 0; i < refusing.size(); ++i) {
      no_model += (i == 0 ? "; cannot generate, so not used: " : ", ") + refusing[i];
    }
    return std::nullopt;
  }
  return ExtractionSettings{.model = std::move(*model), .active_user = std::move(active_user)};
}

void log_outcome(const std::string& id, ExtractionStatus status, const std::string& error) {
  const std::string_view text = extraction_status_text(status);
  std::fprintf(stderr, "[ashru_extractor] root %s: %.*s (%s)\n", id.c_str(), static_cast<int>(text.size()), text.data(),
               error.c_str());
}

Status mark(const storage::DbPool& pool, const std::string& id, ExtractionStatus status, bool by_server = false) {
  // A failed update leaves the item as it was; it comes back while still waiting.
  auto marked = by_server ? pool.execute(kMarkFailedByServer, {id})
                          : pool.execute(kMarkStatus, {std::string(extraction_status_text(status)), id});
  if (!marked.ok()) return marked.failure();
  return ok();
}

// Marks the item and logs what it was left as: `status`, or, when the mark
// cannot be written (the store is full, say), the status it had, with which
// it is taken again later. `by_server`: a failure that came from the
// server's errors, which the next start takes up again.
void mark_and_log(const storage::DbPool& pool, const std::string& id, const std::string& had, ExtractionStatus status,
                  const std::string& error, bool by_server = false) {
  if (auto marked = mark(pool, id, status, by_server); !marked.ok()) {
    const std::string_view text = extraction_status_text(status);
    std::fprintf(stderr, "[ashru_extractor] root %s: stays %s, tried again later (%s; not marked %.*s: %s)\n",
                 id.c_str(), had.c_str(), error.c_str(), static_cast<int>(text.size()), text.data(),
                 marked.error().c_str());
    return;
  }
  log_outcome(id, status, error);
}

// The status an extraction error leaves its item in, and whether a failure
// came from the server's errors. A busy or hung server makes the item and
// the store wait (growing waits); once the item's server errors have gone on
// for kServerErrorLimit, it fails.
ExtractionStatus status_after(const Error& failure, const std::filesystem::path& store, const std::string& id,
                              SteadyTime now, bool& by_server) {
  switch (failure.kind) {
    case ErrorKind::kOffline: {  // no server at all: the store waits until one answers
      const std::uint64_t seen = server_answers_seen();
      with_memory(store, [&](StoreMemory& m) {
        m.offline = true;
        m.answers_when_offline = seen;
        return 0;
      });
      return ExtractionStatus::Offline;
    }
    case ErrorKind::kModelUnusable:  // the model cannot generate: another one is chosen, or pulled
    case ErrorKind::kModelMissing:   // the model may still be pulled
      // The items wait for as long as that lasts, the store's tries spaced as for a busy server.
      with_memory(store, [&](StoreMemory& m) {
        m.server.failed(now, kFirstServerWait, kLongestServerWait);
        return 0;
      });
      return ExtractionStatus::Offline;
    case ErrorKind::kCredentialsUnavailable:  // the credential store may answer later
    case ErrorKind::kCredentialsLocked:
    case ErrorKind::kStorageUnavailable:  // disk full, I/O error, locked: the item is fine
    case ErrorKind::kDiskFull:
    case ErrorKind::kOutOfDescriptors:  // too many open files for now: the item is fine
      return ExtractionStatus::Offline;
    case ErrorKind::kBusy:
    case ErrorKind::kTimedOut: {
      const SteadyTime since = with_memory(store, [&](StoreMemory& m) {
        RetryState& item = m.server_errors[id];
        // The item waits twice as long as the store, so that the next ones get their turn.
        item.failed(now, 2 * kFirstServerWait, 2 * kLongestServerWait);
        m.server.failed(now, kFirstServerWait, kLongestServerWait);
        return item.first_failure;
      });
      by_server = now - since >= kServerErrorLimit;
      return by_server ? ExtractionStatus::Failed : ExtractionStatus::Offline;
    }
    default:
      return ExtractionStatus::Failed;
  }
}

// What handling one item came to: the status it was left in, and whether the
// model server or the store could not serve (the next items would meet the same).
struct ItemOutcome {
  ExtractionStatus status;
  bool cannot_serve = false;
  bool unanswered = false;  // the model server left a request unanswered (none there, or hung)
  bool answered = false;    // the model server answered the item's requests (usably or not)
};

// Whether a failure comes from the model server or the store rather than the item.
bool cannot_serve(const Error& failure) {
  switch (failure.kind) {
    case ErrorKind::kOffline:
    case ErrorKind::kBusy:
    case ErrorKind::kTimedOut:
    case ErrorKind::kModelMissing:
    case ErrorKind::kModelUnusable:
    case ErrorKind::kStopped:
    case ErrorKind::kCredentialsUnavailable:
    case ErrorKind::kCredentialsLocked:
    case ErrorKind::kStorageUnavailable:
    case ErrorKind::kDiskFull:
    case ErrorKind::kOutOfDescriptors:
      return true;
    default:
      return false;
  }
}

// Whether a failure says the server is not there or lacks the model: items
// wait for as long as that lasts.
bool unreachable(const Error& failure) {
  return failure.kind == ErrorKind::kOffline || failure.kind == ErrorKind::kModelMissing ||
         failure.kind == ErrorKind::kModelUnusable;
}

// What such a failure is said under: an absent server once, whichever request
// met it (the rest of the text, a connection's timing, varies from try to
// try); a missing or unusable model by its whole text.
std::string unreachable_reason(const Error& failure) {
  if (failure.kind == ErrorKind::kOffline) return "offline";
  return failure.text;
}

// Whether the server answered a try that ended in `failure` (not so when the
// store or the credential store failed, or the server left it unanswered).
bool answered_by_server(const Error& failure) {
  return !went_unanswered(failure) && !failure.is(ErrorKind::kStorageUnavailable) &&
         !failure.is(ErrorKind::kCredentialsUnavailable);
}

// An item whose extraction the model has answered, waiting to be filed with
// the others of its cycle.
struct ItemToFile {
  std::string had;  // the status it was taken with
  PreparedPatra prepared;
};

ItemOutcome finish_item(const storage::DbPool& pool, const std::string& id, const std::string& had, const Status& done,
                        const ExtractionSettings& settings, const ExtractionEnvironment& env);

// Takes one waiting root item as far as the model goes: an item ready to
// file, or the outcome it was left with (recorded).
// Without settings (no model to extract with) a readable item waits offline.
std::variant<ItemOutcome, ItemToFile> start_item(const storage::DbPool& pool, const std::vector<SqlValue>& row,
                                                 const std::optional<ExtractionSettings>& settings,
                                                 const std::string& no_model, const ExtractionEnvironment& env) {
  const std::string id = storage::as_text(row[0]).value_or(std::string());
  const storage::Blob raw = storage::as_blob(row[1]).value_or(storage::Blob());
  const std::string graha_id = storage::as_text(row[2]).value_or(std::string());
  const std::string had = storage::as_text(row[3]).value_or(std::string("pending"));

  if (raw.empty()) {
    mark_and_log(pool, id, had, ExtractionStatus::Failed, "no text");
    return ItemOutcome{ExtractionStatus::Failed};
  }
  std::string text;
  if (auto opened = storage::open_content(raw); opened.ok()) {
    text = std::move(opened).value();
  } else if (opened.is(ErrorKind::kCredentialsUnavailable)) {
    // The credential store could not be asked (locked, no session bus): the
    // text may be fine, so the item waits and is taken again later.
    mark_and_log(pool, id, had, ExtractionStatus::Offline, "open sealed text: " + opened.error());
    return ItemOutcome{ExtractionStatus::Offline, true};
  } else if (storage::is_sealed(raw)) {
    // A sealed text that cannot be opened (no key, wrong key, damaged) must
    // not reach the model as if its cipher bytes were the item's words.
    mark_and_log(pool, id, had, ExtractionStatus::Failed, "open sealed text: " + opened.error());
    return ItemOutcome{ExtractionStatus::Failed};
  } else {
    text = storage::decrypt_content(raw);  // clear text of an older version, read leniently
  }
  if (platform::trim(text).empty()) {
    mark_and_log(pool, id, had, ExtractionStatus::Failed, "blank text");
    return ItemOutcome{ExtractionStatus::Failed};
  }

  if (!settings) {
    // Said once, not at every cycle, until the reason changes or a model is found.
    const bool said = with_memory(pool.path(), [&](StoreMemory& m) {
      const bool before = m.no_model_logged == no_model;
      m.no_model_logged = no_model;
      return before;
    });
    if (!said) log_outcome(id, ExtractionStatus::Offline, no_model);
    // Unmarked, the item stays waiting and is taken again all the same.
    (void)mark(pool, id, ExtractionStatus::Offline);
    return ItemOutcome{ExtractionStatus::Offline, true};
  }
  with_memory(pool.path(), [](StoreMemory& m) {
    m.no_model_logged.clear();
    return 0;
  });

  auto prepared = prepare_patra(pool, id, text, graha_id, *settings, env.server);
  if (prepared.ok()) return ItemToFile{.had = had, .prepared = std::move(prepared).value()};
  return finish_item(pool, id, had, prepared.failure(), *settings, env);
}

// Records how the extraction of one item ended (`done`: its filing, or the
// failure that ended it before).
ItemOutcome finish_item(const storage::DbPool& pool, const std::string& id, const std::string& had, const Status& done,
                        const ExtractionSettings& settings, const ExtractionEnvironment& env) {
  // The worker was told to stop before a request: the item stays as it was.
  if (done.is(ErrorKind::kStopped)) return {.status = ExtractionStatus::Offline, .cannot_serve = true};
  if (done.is(ErrorKind::kModelUnusable) && record_cannot_generate(settings.model)) {
    std::fprintf(stderr, "[ashru_extractor] model %s cannot be used: it cannot generate (%s)\n", settings.model.c_str(),
                 done.error().c_str());
  }
  bool by_server = false;
  const ExtractionStatus status = done.ok()
                                      ? ExtractionStatus::Extracted
                                      : status_after(done.failure(), pool.path(), id, now_on(env.clock), by_server);
  if (status != ExtractionStatus::Offline) {
    with_memory(pool.path(), [&](StoreMemory& m) {
      // The server served: the store's wait is over.
      if (done.ok()) m.server = RetryState();
      return m.server_errors.erase(id);
    });
  }
  // An absent server or a missing model is said once, until the reason changes.
  const bool said = with_memory(pool.path(), [&](StoreMemory& m) {
    if (done.ok() || !unreachable(done.failure())) {
      m.unreachable_logged.clear();
      return false;
    }
    const std::string reason = unreachable_reason(done.failure());
    const bool before = m.unreachable_logged == reason;
    m.unreachable_logged = reason;
    return before;
  });
  // A success has already marked the item 'extracted', with its groups.
  if (done.ok()) return {.status = status, .answered = true};
  if (said) {
    (void)mark(pool, id, status);  // unmarked, it waits all the same
  } else {
    mark_and_log(pool, id, had, status, done.error(), by_server);
  }
  return {status, cannot_serve(done.failure()), went_unanswered(done.failure()), answered_by_server(done.failure())};
}

// Gives child items whose embedding failed their vector, looking only when
// one may be missing: at the store's first cycle, and after a failed one.
void backfill_children(const storage::DbPool& pool, const ExtractionEnvironment& env) {
  const std::uint64_t misses = child_embeddings_missed();
  ChildRetries children;
  const bool look = with_memory(pool.path(), [&](StoreMemory& m) {
    children = m.children;
    return !m.children_complete || m.misses_when_complete != misses;
  });
  if (!look) return;
  const ChildBackfill done = backfill_child_embeddings(pool, env.server, children, env.backfill_budget, env.clock);
  with_memory(pool.path(), [&](StoreMemory& m) {
    m.children = std::move(children);
    m.children_complete = done.complete;
    m.misses_when_complete = misses;
    return 0;
  });
}

}  // namespace

std::string_view extraction_status_text(ExtractionStatus status) {
  switch (status) {
    case ExtractionStatus::Pending:
      return "pending";
    case ExtractionStatus::Offline:
      return "offline";
    case ExtractionStatus::Extracted:
      return "extracted";
    case ExtractionStatus::Failed:
      return "failed";
  }
  return "failed";
}

std::optional<ExtractionStatus> parse_extraction_status(std::string_view text) {
  for (auto s :
       {ExtractionStatus::Pending, ExtractionStatus::Offline, ExtractionStatus::Extracted, ExtractionStatus::Failed}) {
    if (extraction_status_text(s) == text) return s;
  }
  return std::nullopt;
}

Result<CycleEnd> run_extraction_cycle(const storage::DbPool& pool, const ExtractionEnvironment& env) {
  if (env.server.stopped()) return CycleEnd::Pause;
  // The content key is read at most once for the whole cycle.
  const storage::ContentKeyScope content_key_scope;

  // Items that failed in an earlier run because the server kept failing get
  // another chance in this one (a failed look is tried again next cycle).
  if (!with_memory(pool.path(), [](StoreMemory& m) { return m.requeued; })) {
    if (pool.execute(kRequeueFailedByServer).ok()) {
      with_memory(pool.path(), [](StoreMemory& m) { return m.requeued = true; });
    }
  }

  // The store's own model setting, for the looks that have no store.
  (void)read_store_model_setting(pool);

  // After no server answered, the store waits until one answers a look at its
  // models (the watch's, or this one: a refused connection costs nothing).
  if (with_memory(pool.path(), [](StoreMemory& m) { return m.offline; })) {
    const std::uint64_t seen = server_answers_seen();
    const bool answered_since =
        with_memory(pool.path(), [&](StoreMemory& m) { return m.answers_when_offline != seen; });
    if (answered_since || list_installed_models(env.server).ok()) {
      with_memory(pool.path(), [](StoreMemory& m) { return m.offline = false; });
    } else {
      return CycleEnd::Pause;
    }
  }

  // After server errors the store's extraction waits, and so does each item
  // that met them; the others go on once the store's wait is over.
  const SteadyTime now = now_on(env.clock);
  std::set<std::string> resting;
  const bool store_waits = with_memory(pool.path(), [&](StoreMemory& m) {
    for (const auto& [id, errors] : m.server_errors) {
      if (errors.waiting(now)) resting.insert(id);
    }
    return m.server.waiting(now);
  });

  CycleEnd end = CycleEnd::Pause;
  bool unanswered = false;
  bool answered = false;
  bool none_waiting = false;
  if (!store_waits) {
    // New items first: the back-fills below must never keep them waiting.
    auto rows = pool.query(kWaitingRootPatras, {EXTRACTION_BATCH + static_cast<std::int64_t>(resting.size())});
    if (!rows.ok()) return fail("scan pending patras: " + rows.error());
    none_waiting = rows->empty();
    std::vector<const std::vector<SqlValue>*> batch;
    for (const auto& row : rows->rows) {
      if (batch.size() == static_cast<std::size_t>(EXTRACTION_BATCH)) break;
      if (!resting.contains(storage::as_text(row[0]).value_or(std::string()))) batch.push_back(&row);
    }
    if (!batch.empty()) {
      std::string no_model;
      const std::optional<ExtractionSettings> settings = cycle_settings(pool, env, no_model);
      bool waiting_for_server = false;
      bool stopped = false;
      std::vector<ItemToFile> to_file;
      const auto take = [&](const ItemOutcome& outcome) {
        answered = answered || outcome.answered;
        if (outcome.cannot_serve && !waiting_for_server) {
          waiting_for_server = true;
          unanswered = outcome.unanswered;
        }
      };
      for (const auto* row : batch) {
        // A worker told to stop opens no further item.
        if (env.server.stopped()) {
          stopped = true;
          break;
        }
        // The items after one that met an absent, busy or hung server (or a
        // store that could not be written) would meet the same: they wait.
        auto started = start_item(pool, *row, settings, no_model, env);
        if (auto* ready = std::get_if<ItemToFile>(&started)) {
          to_file.push_back(std::move(*ready));
          continue;
        }
        take(std::get<ItemOutcome>(started));
        if (waiting_for_server) break;
      }
      // What the model answered is filed in one write turn for the cycle.
      if (!to_file.empty()) {
        std::vector<PreparedPatra> items;
        items.reserve(to_file.size());
        for (ItemToFile& item : to_file) items.push_back(std::move(item.prepared));
        const std::vector<Status> filed = file_patras(pool, items);
        for (std::size_t i = 0; i < items.size(); ++i) {
          take(finish_item(pool, items[i].patra_id, to_file[i].had, filed[i], *settings, env));
        }
      }
      if (stopped) return CycleEnd::Pause;
      if (!waiting_for_server && batch.size() == static_cast<std::size_t>(EXTRACTION_BATCH)) end = CycleEnd::Again;
    }
  }

  // The back-fills' requests would go unanswered too (and wait as long): they
  // wait until the server answers an item's requests again, or no item is
  // left to find out with (then their own waits space their tries).
  const bool backfills_wait = with_memory(pool.path(), [&](StoreMemory& m) {
    if (unanswered) {
      m.awaiting_answer = true;
    } else if (answered || none_waiting) {
      m.awaiting_answer = false;
    }
    return m.awaiting_answer;
  });
  if (backfills_wait || env.server.stopped()) return end;
  backfill_children(pool, env);
  DescriptionRetries descriptions = with_memory(pool.path(), [](StoreMemory& m) { return m.descriptions; });
  backfill_desc_embeddings(pool, env.server, env.backfill_budget, &descriptions, env.clock);
  with_memory(pool.path(), [&](StoreMemory& m) {
    m.descriptions = std::move(descriptions);
    return 0;
  });
  return end;
}

void forget_extraction_memory_for_testing() {
  forget_listed_models_for_testing();
  forget_store_model_settings_for_testing();
  Memories& m = memories();
  platform::MutexLock lock(m.mu);
  m.stores.clear();
}

void install_extraction_worker(ExtractionEnvironment env, std::chrono::milliseconds pause) {
  set_extraction_cycle(
      [env = std::move(env)](const storage::DbPool& pool, const std::atomic<bool>& stop) {
        // Every model request of the cycle checks the worker's stop flag first.
        ExtractionEnvironment stoppable = env;
        stoppable.server.stop = &stop;
        return run_extraction_cycle(pool, stoppable);
      },
      pause);
}

}  // namespace zelva::ai
