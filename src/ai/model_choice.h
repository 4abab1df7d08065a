// Which generation model to ask for: the chosen one when the server holds it
// and free memory allows it, else the nearest installed one that fits
// (`pick_extraction_model`); and where the choice is recorded.
//
// Plain functions without state; `list_installed_models` sends one request
// with a client of its own, so any thread may call it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_server.h"
#include "platform/result.h"
#include "storage/db_pool.h"

namespace zelva::ai {

// Whole-request time-out of the installed-models request.
inline constexpr std::chrono::milliseconds kInstalledModelsTimeout{2'000};

// Whether the server's model list `installed` holds `tag` as the server
// resolves names: the same name, or `tag` with ":latest" when `tag` names no version.
bool model_installed(std::string_view tag, const std::vector<std::string>& installed);

// The model to use for `wanted` on a server holding `installed`: `wanted`
// itself when installed; otherwise the largest MODEL_LADDER tag not larger
// than `wanted` (by the memory it needs) that is installed, else the smallest
// larger one that is; nothing when the server holds no ladder model.
std::optional<std::string> nearest_installed_model(std::string_view wanted, const std::vector<std::string>& installed);

// The largest MODEL_LADDER tag installed on a server holding `installed`
// whose memory need is not above that of `ceiling`; nothing when none is.
// Never a larger model: `ceiling` is what free memory allows.
std::optional<std::string> largest_installed_within(std::string_view ceiling,
                                                    const std::vector<std::string>& installed);

// Whether any MODEL_LADDER tag is installed.
bool installed_ladder_model(const std::vector<std::string>& installed);

// Whether `name` names an embedding model ("embed" in any letter case).
bool is_embedding_model(std::string_view name);
// The generation models are those that can generate as far as the server
// said (`can_generate`, ai/listed_models.h).

// Whether a model needing `need_gb` may run with `free_gb` free: its need
// plus 1 GB fits, or it needs 2 GB or less (taken without a check).
bool fits_free_memory(double need_gb, double free_gb);

// The model extraction runs for the chosen model `chosen` on a server holding
// `installed`, with `free_gb` free: `chosen` itself when it is installed and
// fits and can generate; otherwise, among the installed generation models
// (any name, not only the ladder's; rated by their listed size) that fit, the largest one not larger than `chosen` (by
// the memory it needs; a ladder model before another of the same need, else the server's order), and when only larger
// ones fit, the smallest of those. Nothing when no installed generation model fits.
std::optional<std::string> pick_extraction_model(std::string_view chosen, const std::vector<std::string>& installed,
                                                 double free_gb);

// What free memory allows of `chosen` without looking at the server: `chosen`
// when it fits, else the largest MODEL_LADDER tag needing less that fits,
// else the smallest ladder tag.
std::string memory_ceiling(std::string_view chosen, double free_gb);

// The model extraction runs for `chosen` with `free_gb` free: when the
// server's model list `installed` is known, `pick_extraction_model` (nothing
// when no installed generation model fits); when it is not, `memory_ceiling`
// (the extraction then finds out whether the server holds it).
std::optional<std::string> extraction_model_for(std::string_view chosen,
                                                const std::optional<std::vector<std::string>>& installed,
                                                double free_gb);

// The file in the data folder where the engine set-up records the model it
// set up; the extraction worker uses that model.
inline constexpr const char* kChosenModelFile = "extraction-model";

// Records `tag` as the chosen extraction model in `data_dir` (written whole or
// not at all). Errors: "save chosen model: {}".
Status save_chosen_model(const std::filesystem::path& data_dir, const std::string& tag);

// The chosen extraction model recorded in `data_dir`, if one is (a file that
// cannot be read or holds no plausible tag counts as none).
std::optional<std::string> read_chosen_model(const std::filesystem::path& data_dir);

// The model extraction is configured to use, by one rule for the cycles, the
// watch and the status: the model the engine set-up chose (recorded in
// `data_dir`), else the store's own setting `store_setting` (its
// `zelva_settings.gemma_model`, stored with "-" where the server's tag has
// ":"), else kDefaultModel.
std::string configured_extraction_model(const std::filesystem::path& data_dir,
                                        const std::optional<std::string>& store_setting);

// Records the own model setting of the store at `store` as its cycle last
// read it (none: the store has none), for the looks that have no store of
// their own (the watch, the status). Each store keeps its own.
void record_store_model_setting(const std::filesystem::path& store, std::optional<std::string> setting);

// Reads the own model setting of the store served by `pool` and records it
// (record_store_model_setting). Errors: the read's; nothing is recorded then.
Result<std::optional<std::string>> read_store_model_setting(const storage::DbPool& pool);

// The own model settings recorded of every store, one entry per store (none
// before any cycle ran).
std::vector<std::optional<std::string>> recorded_store_model_settings();

// The own model setting of the store served by `pool`: as its cycle last
// recorded it, else read from the store (and recorded); none when it has none
// or it cannot be read.
std::optional<std::string> store_model_setting(const storage::DbPool& pool);

// Forgets the recorded settings of every store. Only for tests.
void forget_store_model_settings_for_testing();

// The model names the server lists under GET /api/tags, in its order (entries
// without a "name" text are skipped). What the list says of each model (its
// size, an embedding family or capabilities without "completion") is
// recorded for the choice (ai/listed_models.h); the server's `stop` cancels the
// request. Errors: "request: {}" without an answer,
// "status {code reason}" for a status outside 200 to 299, "reply: {}" for a
// body that is not an object with a "models" list.
Result<std::vector<std::string>> list_installed_models(const ModelServer& server,
                                                       std::chrono::milliseconds timeout = kInstalledModelsTimeout);

}  // namespace zelva::ai
