// The extraction worker's cycle: give every node a description embedding,
// then take up to five waiting root items, oldest first, extract each with the
// model that free memory allows, and record the outcome in the item's
// extraction status.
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

// What a cycle reaches outside the store: the model server, and the machine
// whose free memory decides the model (read under `machine_root`).
struct ExtractionEnvironment {
  ModelServer server;
  std::filesystem::path machine_root = "/";
};

// One cycle over the store served by `pool`. Errors: "scan pending patras: {}"
// when the queue cannot be read; an item's failure never ends the cycle.
Status run_extraction_cycle(const storage::DbPool& pool, const ExtractionEnvironment& env = {});

// Makes every extraction worker spawned from now on run `run_extraction_cycle`
// with `env`, pausing `pause` after each cycle. Start-up calls it once, before
// any store can be opened.
void install_extraction_worker(ExtractionEnvironment env = {}, std::chrono::milliseconds pause = kCyclePause);

}  // namespace zelva::ai
