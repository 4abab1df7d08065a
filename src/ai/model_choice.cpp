/*
 * Chooses which installed model extraction runs, and keeps that choice. Memory needs come from
 * model_needed_ram_gb, the fit from fits_free_memory, and the ability to generate from the
 * listed-models record. list_installed_models fills that record from the server's /api/tags reply,
 * so the pickers rate models by the last listing. The chosen tag lives in a file in the data
 * folder, replaced by renaming a fully written side file. A store's own setting is read from its
 * database once and cached per store path under a mutex; configured_extraction_model ranks the
 * file, then that setting, then the default.
 */
#include "ai/model_choice.h"

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "ai/hardware_fit.h"
#include "ai/listed_models.h"
#include "ai/model_safety.h"
#include "platform/http_client.h"
#include "platform/mutex.h"
#include "platform/strict_json.h"
#include "platform/text.h"

namespace zelva::ai {

bool model_installed(std::string_view tag, const std::vector<std::string>& installed) {
  const bool versioned = tag.find(':') != std::string_view::npos;
  return std::any_of(installed.begin(), installed.end(), [&](const std::string& name) {
    // A tag without ':' also matches the server name with ":latest" appended. For "gemma3" (6
    // chars), "gemma3:latest" has size 13 = 6 + 7, and its text after 6 chars is ":latest". A
    // versioned tag matches only exactly.
    return name == tag || (!versioned && name.size() == tag.size() + 7 && name.starts_with(tag) &&
                           std::string_view(name).substr(tag.size()) == ":latest");
  });
}

std::optional<std::string> nearest_installed_model(std::string_view wanted, const std::vector<std::string>& installed) {
  if (model_installed(wanted, installed)) return std::string(wanted);
  // The limit is the need of `wanted` even when it is not a catalogue tag (then its listed size or
  // the fallback).
  const double limit = model_needed_ram_gb(wanted);
  // The ladder runs from largest to smallest: the first installed tag within
  // the limit is the largest one not larger than `wanted`.
  for (std::string_view tag : MODEL_LADDER) {
    if (model_needed_ram_gb(tag) <= limit && model_installed(tag, installed)) return std::string(tag);
  }
  // No ladder tag within the limit is installed, so the walk runs smallest first and the first
  // installed tag is the smallest larger one.
  for (auto it = MODEL_LADDER.rbegin(); it != MODEL_LADDER.rend(); ++it) {
    if (model_installed(*it, installed)) return std::string(*it);
  }
  return std::nullopt;
}

std::optional<std::string> largest_installed_within(std::string_view ceiling,
                                                    const std::vector<std::string>& installed) {
  if (model_installed(ceiling, installed)) return std::string(ceiling);
  // Unlike nearest_installed_model there is no upward pass, so nothing needing more than `ceiling`
  // is returned.
  const double limit = model_needed_ram_gb(ceiling);
  for (std::string_view tag : MODEL_LADDER) {
    if (model_needed_ram_gb(tag) <= limit && model_installed(tag, installed)) return std::string(tag);
  }
  return std::nullopt;
}

bool installed_ladder_model(const std::vector<std::string>& installed) {
  return std::any_of(MODEL_LADDER.begin(), MODEL_LADDER.end(),
                     [&](std::string_view tag) { return model_installed(tag, installed); });
}

bool is_embedding_model(std::string_view name) {
  return platform::ascii_lower(name).find("embed") != std::string::npos;
}

// Example: a need of 5.0 fits with 6.0 free (5.0 + 1.0 <= 6.0) but not with 5.5 free; a need of
// 2.0 or less passes even with 0 free.
bool fits_free_memory(double need_gb, double free_gb) { return need_gb <= 2.0 || free_gb >= need_gb + 1.0; }

namespace {

bool in_ladder(std::string_view tag) {
  return std::find(MODEL_LADDER.begin(), MODEL_LADDER.end(), tag) != MODEL_LADDER.end();
}

}  // namespace

std::optional<std::string> pick_extraction_model(std::string_view chosen, const std::vector<std::string>& installed,
                                                 double free_gb) {
  const double limit = model_needed_ram_gb(chosen);
  // The chosen model is returned at once only when all three checks pass; otherwise every
  // installed name is rated, ladder or not.
  if (model_installed(chosen, installed) && can_generate(chosen) && fits_free_memory(limit, free_gb)) {
    return std::string(chosen);
  }
  // Both point into `installed`, which outlives the loop; the returned strings are copies.
  const std::string* below = nullptr;  // the largest fitting one not larger than `chosen`
  const std::string* above = nullptr;  // the smallest fitting larger one
  // Whether `a` is to be preferred to `b` of the same need: a ladder model first.
  auto preferred = [](const std::string& a, const std::string* b) { return in_ladder(a) && !in_ladder(*b); };
  for (const std::string& name : installed) {
    if (!can_generate(name)) continue;
    const double need = model_needed_ram_gb(name);
    if (!fits_free_memory(need, free_gb)) continue;
    if (need <= limit) {
      // The placeholder best is never compared while the pointer is null, since !below decides
      // first. On equal need the earlier name stays unless the new one is a ladder model and the
      // kept one is not.
      const double best = below ? model_needed_ram_gb(*below) : -1.0;
      if (!below || need > best || (need == best && preferred(name, below))) below = &name;
    } else {
      // Above the limit the smaller need wins, so the closest larger model is kept.
      const double best = above ? model_needed_ram_gb(*above) : 0.0;
      if (!above || need < best || (need == best && preferred(name, above))) above = &name;
    }
  }
  // A fitting model not larger than `chosen` always beats a larger one.
  if (below) return *below;
  if (above) return *above;
  return std::nullopt;
}

std::string memory_ceiling(std::string_view chosen, double free_gb) {
  const double need = model_needed_ram_gb(chosen);
  if (fits_free_memory(need, free_gb)) return std::string(chosen);
  for (std::string_view tag : MODEL_LADDER) {
    const double rung = model_needed_ram_gb(tag);
    // The strict `<` skips a ladder tag needing exactly what `chosen` needs, since that need has
    // already failed to fit.
    if (rung < need && fits_free_memory(rung, free_gb)) return std::string(tag);
  }
  // Reached when no smaller tag fits; the smallest tag is returned without a fit check.
  return std::string(MODEL_LADDER.back());
}

std::optional<std::string> extraction_model_for(std::string_view chosen,
                                                const std::optional<std::vector<std::string>>& installed,
                                                double free_gb) {
  // Without a server list, memory alone decides and the result is never empty.
  if (!installed) return memory_ceiling(chosen, free_gb);
  return pick_extraction_model(chosen, *installed, free_gb);
}

namespace {

constexpr std::size_t kLongestTag = 200;

// Whether a model family of the server's names an encoder that only embeds
// ("bert", "nomic-bert", "xlm-roberta", ...).
bool embedding_family(const nlohmann::json& family) {
  // Any family containing "bert" in any letter case counts.
  return family.is_string() &&
         platform::ascii_lower(family.get_ref<const std::string&>()).find("bert") != std::string::npos;
}

// What an `/api/tags` entry says of the model `name`: its size, and whether
// its capabilities (when listed) lack "completion" or its family is an
// embedding one.
ListedModel listed_model(const std::string& name, const nlohmann::json& entry) {
  ListedModel model{.name = name, .size_gb = std::nullopt, .embedding_only = false};
  const auto field = [&](const nlohmann::json& object, const char* key) -> const nlohmann::json* {
    return object.is_object() && object.contains(key) ? &object.at(key) : nullptr;
  };
  if (const auto* size = field(entry, "size"); size && size->is_number() && size->get<double>() > 0) {
    // Bytes to GiB: 4294967296 bytes gives 4.0. A size that is zero, negative or not a number
    // leaves size_gb empty.
    model.size_gb = size->get<double>() / (1024.0 * 1024.0 * 1024.0);
  }
  if (const auto* caps = field(entry, "capabilities"); caps && caps->is_array()) {
    const auto& list = caps->get_ref<const nlohmann::json::array_t&>();
    // Given a capabilities list, lacking a "completion" string marks the model embedding-only, so
    // an empty list marks it too.
    model.embedding_only = std::none_of(list.begin(), list.end(),
                                        [](const nlohmann::json& c) { return c.is_string() && c == "completion"; });
  }
  // The family checks can only set the flag, never clear what the capabilities set.
  if (const auto* details = field(entry, "details")) {
    if (const auto* family = field(*details, "family"); family && embedding_family(*family))
      model.embedding_only = true;
    if (const auto* families = field(*details, "families"); families && families->is_array()) {
      const auto& list = families->get_ref<const nlohmann::json::array_t&>();
      if (std::any_of(list.begin(), list.end(), embedding_family)) model.embedding_only = true;
    }
  }
  return model;
}

// A model tag as the server names models: printable, no spaces, not too long.
bool plausible_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kLongestTag) return false;
  // Rejects control bytes, space and DEL; bytes above 0x7f pass, so UTF-8 names are allowed.
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

}  // namespace

Status save_chosen_model(const std::filesystem::path& data_dir, const std::string& tag) {
  if (!plausible_tag(tag)) return fail("save chosen model: not a model name: " + platform::shown_value(tag));
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error is overwritten later; a missing folder shows up as the write failure below.
  fs::create_directories(data_dir, ec);
  const fs::path target = data_dir / kChosenModelFile;
  const fs::path temporary = data_dir / (std::string(kChosenModelFile) + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << tag << "\n";
    // Flushing before the state check surfaces buffered write errors here rather than at close.
    out.flush();
    if (!out) return fail("save chosen model: cannot write " + temporary.string());
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    // Removes the side file so no stale ".new" stays after a failed rename.
    fs::remove(temporary, ec);
    return fail("save chosen model: " + ec.message());
  }
  return ok();
}

std::optional<std::string> read_chosen_model(const std::filesystem::path& data_dir) {
  // An empty folder gives none instead of reading a relative file name.
  if (data_dir.empty()) return std::nullopt;
  std::ifstream in(data_dir / kChosenModelFile);
  std::string tag;
  // Only the first line is read, matching the single line and newline that save_chosen_model
  // writes.
  if (!std::getline(in, tag)) return std::nullopt;
  if (!plausible_tag(tag)) return std::nullopt;
  return tag;
}

namespace {

// Never destroyed: detached worker threads may still record while the program ends.
struct StoreSettings {
  platform::Mutex mu;
  std::map<std::string, std::optional<std::string>> by_store GUARDED_BY(mu);  // by store file
};

StoreSettings& store_settings() {
  static auto* s = new StoreSettings;
  return *s;
}

constexpr std::string_view kStoreModelSetting = "SELECT gemma_model FROM zelva_settings WHERE id = 'singleton'";

}  // namespace

std::string configured_extraction_model(const std::filesystem::path& data_dir,
                                        const std::optional<std::string>& store_setting) {
  if (auto chosen = read_chosen_model(data_dir)) return std::move(*chosen);
  if (store_setting && plausible_tag(*store_setting)) {
    std::string tag = *store_setting;
    // Only the first dash turns back into ':', e.g. "gemma3-4b" becomes "gemma3:4b".
    if (auto dash = tag.find('-'); dash != std::string::npos) tag[dash] = ':';
    return tag;
  }
  return std::string(kDefaultModel);
}

void record_store_model_setting(const std::filesystem::path& store, std::optional<std::string> setting) {
  StoreSettings& s = store_settings();
  platform::MutexLock lock(s.mu);
  // Keyed by path text; an empty optional is kept as a real entry, so store_model_setting will not
  // query that store again.
  s.by_store[store.string()] = std::move(setting);
}

std::vector<std::optional<std::string>> recorded_store_model_settings() {
  StoreSettings& s = store_settings();
  platform::MutexLock lock(s.mu);
  std::vector<std::optional<std::string>> out;
  out.reserve(s.by_store.size());
  // Entries come in path order and without their paths.
  for (const auto& [store, setting] : s.by_store) out.push_back(setting);
  return out;
}

Result<std::optional<std::string>> read_store_model_setting(const storage::DbPool& pool) {
  auto rows = pool.query(kStoreModelSetting);
  if (!rows.ok()) return rows.failure();
  // No row, or a first column that is not text, counts as no setting and is recorded as such.
  const std::string* setting = rows->empty() ? nullptr : std::get_if<std::string>(&rows->rows.front()[0]);
  std::optional<std::string> found = setting ? std::optional<std::string>(*setting) : std::nullopt;
  record_store_model_setting(pool.path(), found);
  return found;
}

std::optional<std::string> store_model_setting(const storage::DbPool& pool) {
  if (!pool.valid()) return std::nullopt;
  {
    StoreSettings& s = store_settings();
    platform::MutexLock lock(s.mu);
    // A cached entry is returned even when it holds no setting.
    if (auto it = s.by_store.find(pool.path().string()); it != s.by_store.end()) return it->second;
  }
  auto read = read_store_model_setting(pool);
  if (!read.ok()) return std::nullopt;  // read again next time
  return std::move(read).value();
}

void forget_store_model_settings_for_testing() {
  StoreSettings& s = store_settings();
  platform::MutexLock lock(s.mu);
  s.by_store.clear();
}

Result<std::vector<std::string>> list_installed_models(const ModelServer& server, std::chrono::milliseconds timeout) {
  // A new client per call, so no state is shared between threads.
  auto client = platform::HttpClient::create({.timeout = timeout});
  if (!client.ok()) return fail("request: " + client.error());
  platform::HttpRequest request;
  request.url = server.url("/api/tags");
  request.cancel = server.stop;
  auto reply = client->send(request);
  if (!reply.ok()) return fail("request: " + reply.error());
  // Counted as soon as the server replies at all, even with an error status or a bad body.
  record_server_answered();
  if (!reply->success()) return fail("status " + reply->status_text());
  if (reply->body_error) return fail("reply: " + *reply->body_error);
  auto j = platform::read_json_strict(reply->body);
  if (!j.ok()) return fail("reply: " + j.error());
  if (!j->is_object() || !j->contains("models") || !(*j)["models"].is_array()) {
    return fail("reply: expected an object with a \"models\" list");
  }
  std::vector<std::string> names;
  std::vector<ListedModel> listed;
  for (const auto& m : (*j)["models"]) {
    // Entries without a text name are left out of both `names` and the listing record; `names`
    // keeps the server's order.
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name == m.end() || !name->is_string()) continue;
    names.push_back(name->get<std::string>());
    listed.push_back(listed_model(names.back(), m));
  }
  // Merges, so models missing from this reply keep their earlier entries.
  record_listed_models(listed);
  // Matched by model_installed, so the embedding model is found under ":latest" too.
  record_embedding_model_listed(model_installed(EMBEDDING_MODEL, names));
  return names;
}

}  // namespace zelva::ai
