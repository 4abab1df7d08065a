#include "ai/extraction_worker.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "ai/ashru_extractor.h"
#include "ai/model_choice.h"
#include "ai/model_safety.h"
#include "ai/node_routing.h"
#include "platform/text.h"
#include "storage/content_cipher.h"

namespace zelva::ai {
namespace {

using storage::SqlValue;

constexpr std::string_view kWaitingRootPatras =
    "SELECT id, raw_text, graha_id FROM zelva_patra\n"
    "         WHERE extraction_status IN ('pending', 'offline')\n"
    "           AND COALESCE(is_root, 1) = 1\n"
    "         ORDER BY created_at ASC\n"
    "         LIMIT ?";

constexpr std::string_view kCycleSettings =
    "SELECT gemma_model, active_user_name FROM zelva_settings WHERE id = 'singleton'";

constexpr std::string_view kMarkFailed = "UPDATE zelva_patra SET extraction_status = 'failed' WHERE id = ?";

constexpr std::string_view kMarkStatus = "UPDATE zelva_patra SET extraction_status = ? WHERE id = ?";

constexpr std::string_view kDefaultModelTag = "gemma3:4b";
constexpr std::string_view kDefaultActiveUser = "User";
constexpr std::string_view kNoModelInstalled = "ollama_offline:no generation model installed on the model server";

// A stored model name uses "-" where the model server's tag has ":".
std::string model_tag_of(std::string stored) {
  if (auto dash = stored.find('-'); dash != std::string::npos) stored[dash] = ':';
  return stored;
}

// The cycle's settings from the store's settings row; defaults when the row
// is missing or cannot be read. Nothing when the model server holds no
// generation model to extract with.
std::optional<ExtractionSettings> cycle_settings(const storage::DbPool& pool, const ExtractionEnvironment& env) {
  std::string configured(kDefaultModelTag);
  std::string active_user(kDefaultActiveUser);
  if (auto rows = pool.query(kCycleSettings); rows.ok() && !rows->empty()) {
    const auto& row = rows->rows.front();
    if (const auto* model = std::get_if<std::string>(&row[0])) configured = model_tag_of(*model);
    if (const auto* name = std::get_if<std::string>(&row[1]); name && !platform::trim(*name).empty()) {
      active_user = *name;
    }
  }
  // Unknown when the server cannot be asked: the extraction then finds out.
  std::optional<std::vector<std::string>> installed;
  if (auto names = list_installed_models(env.server); names.ok()) installed = std::move(names).value();
  auto model = choose_extraction_model(configured, installed, env.machine_root);
  if (!model) return std::nullopt;
  return ExtractionSettings{.model = std::move(*model), .active_user = std::move(active_user)};
}

void log_outcome(const std::string& id, std::string_view status, const std::string& error) {
  std::fprintf(stderr, "[ashru_extractor] root %s: %.*s (%s)\n", id.c_str(), static_cast<int>(status.size()),
               status.data(), error.c_str());
}

// Extracts one waiting root item and records the outcome; failures of the
// status updates leave the item as it was (it comes back while still waiting).
// Without settings (no model to extract with) a readable item waits offline.
void handle_item(const storage::DbPool& pool, const std::vector<SqlValue>& row,
                 const std::optional<ExtractionSettings>& settings, const ExtractionEnvironment& env) {
  const std::string id = storage::as_text(row[0]).value_or(std::string());
  const storage::Blob raw = storage::as_blob(row[1]).value_or(storage::Blob());
  const std::string graha_id = storage::as_text(row[2]).value_or(std::string());

  if (raw.empty()) {
    (void)pool.execute(kMarkFailed, {id});
    return;
  }
  std::string text;
  if (auto opened = storage::open_content(raw); opened.ok()) {
    text = std::move(opened).value();
  } else if (opened.is(ErrorKind::kCredentialsUnavailable)) {
    // The credential store could not be asked (locked, no session bus): the
    // text may be fine, so the item waits and is taken again later.
    log_outcome(id, extraction_status_text(ExtractionStatus::Offline), "open sealed text: " + opened.error());
    (void)pool.execute(kMarkStatus, {std::string(extraction_status_text(ExtractionStatus::Offline)), id});
    return;
  } else if (storage::is_sealed(raw)) {
    // A sealed text that cannot be opened (no key, wrong key, damaged) must
    // not reach the model as if its cipher bytes were the item's words.
    log_outcome(id, extraction_status_text(ExtractionStatus::Failed), "open sealed text: " + opened.error());
    (void)pool.execute(kMarkFailed, {id});
    return;
  } else {
    text = storage::decrypt_content(raw);  // clear text of an older version, read leniently
  }
  if (platform::trim(text).empty()) {
    (void)pool.execute(kMarkFailed, {id});
    return;
  }

  Status done = settings ? extract_patra(pool, id, text, graha_id, *settings, env.server)
                         : Status(fail(ErrorKind::kOffline, std::string(kNoModelInstalled)));
  // A success has already marked the item 'extracted', with its groups.
  if (done.ok()) return;
  // A model the server does not have (404) may still be pulled, and a
  // credential store that could not be asked may answer later: wait for them.
  const ExtractionStatus status = done.is(ErrorKind::kOffline) || done.is(ErrorKind::kModelMissing) ||
                                          done.is(ErrorKind::kCredentialsUnavailable)
                                      ? ExtractionStatus::Offline
                                      : ExtractionStatus::Failed;
  log_outcome(id, extraction_status_text(status), done.error());
  (void)pool.execute(kMarkStatus, {std::string(extraction_status_text(status)), id});
}

}  // namespace

std::string_view extraction_status_text(ExtractionStatus status) {
  switch (status) {
    case ExtractionStatus::Pending: return "pending";
    case ExtractionStatus::Offline: return "offline";
    case ExtractionStatus::Extracted: return "extracted";
    case ExtractionStatus::Failed: return "failed";
  }
  return "failed";
}

std::optional<ExtractionStatus> parse_extraction_status(std::string_view text) {
  for (auto s : {ExtractionStatus::Pending, ExtractionStatus::Offline, ExtractionStatus::Extracted,
                 ExtractionStatus::Failed}) {
    if (extraction_status_text(s) == text) return s;
  }
  return std::nullopt;
}

Status run_extraction_cycle(const storage::DbPool& pool, const ExtractionEnvironment& env) {
  // The content key is read at most once for the whole cycle.
  const storage::ContentKeyScope content_key_scope;
  backfill_desc_embeddings(pool, env.server);

  auto rows = pool.query(kWaitingRootPatras, {EXTRACTION_BATCH});
  if (!rows.ok()) return fail("scan pending patras: " + rows.error());
  if (rows->empty()) return ok();

  const std::optional<ExtractionSettings> settings = cycle_settings(pool, env);
  for (const auto& row : rows->rows) handle_item(pool, row, settings, env);
  return ok();
}

void install_extraction_worker(ExtractionEnvironment env, std::chrono::milliseconds pause) {
  set_extraction_cycle([env = std::move(env)](const storage::DbPool& pool) { return run_extraction_cycle(pool, env); },
                       pause);
}

}  // namespace zelva::ai
