// The extraction worker's cycle: take up to five waiting root items, oldest
// first, extract each with the model that the set-up chose and free memory
// allows, and record the outcome in the item's extraction status; then give
// child items whose embedding failed their vector, and every node a
// description embedding, each pass bounded in time.
//
// An item whose extraction met a server that is busy, short of memory, hung
// or restarting waits 'offline' and is tried again after growing waits (the
// whole store's extraction waits too, half as long, so that new items do not
// hammer the server meanwhile, and the items after it get their turn); it fails only once its server errors have gone
// on for kServerErrorLimit, and such a failure is marked so that the next start of the program tries it again. One
// whose server is not there at all, or whose store could not be written for now, waits for as long as that lasts. Only
// an answer that cannot be used fails an item at once. A server that lacks the model, or whose model cannot generate
// (that model is then never chosen again), is tried after the same growing waits of the store; one that is not there
// (a refused connection) is asked again as soon as a look at its models finds it answering (the model watch's, or a
// cycle's own: a refused connection costs nothing). Each is logged once until the reason changes.
//
// Only current items are taken: one corrected (superseded) while it waited is
// never sent, nor a child item of a corrected one back-filled.
//
// A worker told to stop (ExtractionEnvironment::server.stop) opens no further
// item and sends no further request, and the request under way is cancelled:
// the cycle ends at once, the item it served left as it was.
//
// Once the model server left an item's request unanswered (not there, or no
// reply in time), the back-fills wait until it answers an item's requests
// again, or until no item waits.
//
// The loop around the cycle (one worker per store file, the pause between
// cycles) is the extractor registry's; `install_extraction_worker` plugs this
// cycle into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "ai/extractor_registry.h"
#include "ai/model_server.h"
#include "ai/node_routing.h"
#include "ai/retry_wait.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// A patra's extraction state, stored as its text in zelva_patra.extraction_status.
enum class ExtractionStatus {
  Pending,    // new root item, not yet tried
  Offline,    // the last try did not reach the model server; tried again later
  Extracted,  // done (every child item is born so)
  Failed,     // failed for another reason; never tried again
};

// 'pending', 'offline', 'extracted' or 'failed'.
std::string_view extraction_status_text(ExtractionStatus status);

// The status named by `text`, if it is one of the four.
std::optional<ExtractionStatus> parse_extraction_status(std::string_view text);

// Waiting root items taken per cycle, at most.
inline constexpr std::int64_t EXTRACTION_BATCH = 5;

// How long an item's server errors must go on before it fails.
inline constexpr std::chrono::minutes kServerErrorLimit{30};
// The waits of the store after server errors: the first, doubled after each
// further one, up to the longest. The item that met them waits twice as long.
inline constexpr std::chrono::milliseconds kFirstServerWait{5'000};
inline constexpr std::chrono::milliseconds kLongestServerWait{300'000};

// What a cycle reaches outside the store: the model server, the machine
// whose free memory decides the model (read under `machine_root`), and the
// data folder where the engine set-up records its chosen model (none when empty).
struct ExtractionEnvironment {
  ModelServer server;
  std::filesystem::path machine_root = "/";
  std::filesystem::path data_dir;
  // How long each back-fill pass of a cycle may go on starting requests.
  std::chrono::milliseconds backfill_budget = kDescriptionPassBudget;
  // The clock of the waits after server errors and refusals.
  WaitClock clock;
};

// One cycle over the store served by `pool`. Ends with CycleEnd::Again when it
// extracted a full batch without meeting an absent or busy server (more may
// be waiting), else CycleEnd::Pause. Errors: "scan pending patras: {}" when
// the queue cannot be read; an item's failure never ends the cycle.
Result<CycleEnd> run_extraction_cycle(const storage::DbPool& pool, const ExtractionEnvironment& env = {});

// Forgets what the workers remember of every store while the program runs
// (waits, refusals, the start's look for items to take up again, what the
// server said of its models, the store's model setting last read), as a new
// start of the program would. Only for tests.
void forget_extraction_memory_for_testing();

// Makes every extraction worker spawned from now on run `run_extraction_cycle`
// with `env`, pausing `pause` after each cycle. Start-up calls it once, before
// any store can be opened.
void install_extraction_worker(ExtractionEnvironment env = {}, std::chrono::milliseconds pause = kCyclePause);

}  // namespace zelva::ai
