#include "ai/model_choice.h"

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/hardware_fit.h"
#include "ai/model_safety.h"
#include "platform/http_client.h"
#include "platform/strict_json.h"

namespace zelva::ai {

bool model_installed(std::string_view tag, const std::vector<std::string>& installed) {
  const bool versioned = tag.find(':') != std::string_view::npos;
  return std::any_of(installed.begin(), installed.end(), [&](const std::string& name) {
    return name == tag || (!versioned && name.size() == tag.size() + 7 && name.starts_with(tag) &&
                           std::string_view(name).substr(tag.size()) == ":latest");
  });
}

std::optional<std::string> nearest_installed_model(std::string_view wanted, const std::vector<std::string>& installed) {
  if (model_installed(wanted, installed)) return std::string(wanted);
  const double limit = model_needed_ram_gb(wanted);
  // The ladder runs from largest to smallest: the first installed tag within
  // the limit is the largest one not larger than `wanted`.
  for (std::string_view tag : MODEL_LADDER) {
    if (model_needed_ram_gb(tag) <= limit && model_installed(tag, installed)) return std::string(tag);
  }
  for (auto it = MODEL_LADDER.rbegin(); it != MODEL_LADDER.rend(); ++it) {
    if (model_installed(*it, installed)) return std::string(*it);
  }
  return std::nullopt;
}

std::optional<std::string> largest_installed_within(std::string_view ceiling,
                                                    const std::vector<std::string>& installed) {
  if (model_installed(ceiling, installed)) return std::string(ceiling);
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

namespace {

constexpr std::size_t kLongestTag = 200;

// A model tag as the server names models: printable, no spaces, not too long.
bool plausible_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > kLongestTag) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

}  // namespace

Status save_chosen_model(const std::filesystem::path& data_dir, const std::string& tag) {
  if (!plausible_tag(tag)) return fail("save chosen model: not a model name: " + tag);
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const fs::path target = data_dir / kChosenModelFile;
  const fs::path temporary = data_dir / (std::string(kChosenModelFile) + ".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << tag << "\n";
    out.flush();
    if (!out) return fail("save chosen model: cannot write " + temporary.string());
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return fail("save chosen model: " + ec.message());
  }
  return ok();
}

std::optional<std::string> read_chosen_model(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  std::ifstream in(data_dir / kChosenModelFile);
  std::string tag;
  if (!std::getline(in, tag)) return std::nullopt;
  if (!plausible_tag(tag)) return std::nullopt;
  return tag;
}

Result<std::vector<std::string>> list_installed_models(const ModelServer& server, std::chrono::milliseconds timeout) {
  auto client = platform::HttpClient::create({.timeout = timeout});
  if (!client.ok()) return fail("request: " + client.error());
  auto reply = client->get(server.url("/api/tags"));
  if (!reply.ok()) return fail("request: " + reply.error());
  if (!reply->success()) return fail("status " + reply->status_text());
  if (reply->body_error) return fail("reply: " + *reply->body_error);
  auto j = platform::read_json_strict(reply->body);
  if (!j.ok()) return fail("reply: " + j.error());
  if (!j->is_object() || !j->contains("models") || !(*j)["models"].is_array()) {
    return fail("reply: expected an object with a \"models\" list");
  }
  std::vector<std::string> names;
  for (const auto& m : (*j)["models"]) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    if (name != m.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace zelva::ai
