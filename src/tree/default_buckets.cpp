#include "tree/default_buckets.h"

#include <nlohmann/json.hpp>

#include "storage/embedded_texts.h"

namespace zelva::tree {
namespace {

// Parses the embedded list; a text that is not the expected shape gives an
// empty list (the tests pin the shape, so this only guards a broken build).
std::vector<DefaultBucket> parse_buckets() {
  std::vector<DefaultBucket> out;
  const auto parsed = nlohmann::json::parse(storage::embedded_text(kDefaultBucketsFile), nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& item : parsed) {
    if (!item.is_object()) continue;
    const auto path = item.find("path");
    const auto description = item.find("description");
    if (path == item.end() || description == item.end() || !path->is_string() || !description->is_string()) {
      continue;
    }
    out.push_back({path->get<std::string>(), description->get<std::string>()});
  }
  return out;
}

}  // namespace

const std::vector<DefaultBucket>& default_buckets() {
  static const std::vector<DefaultBucket> buckets = parse_buckets();
  return buckets;
}

std::optional<std::string> bucket_description(std::string_view path) {
  for (const auto& bucket : default_buckets()) {
    if (bucket.path == path) return bucket.description;
  }
  return std::nullopt;
}

}  // namespace zelva::tree
