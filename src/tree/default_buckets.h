// The built-in node descriptions, looked up by node path. The extraction worker
// embeds a node's path and description to decide where new text is filed, so
// each description says what belongs under its node (and, where two nodes are
// easily confused, what does not).
//
// The list is the JSON array in schema/default_buckets.json, embedded at build
// time: 72 {"path", "description"} objects, one per Enterprise path ("Work",
// then "Work/Day Job" … "Work/Schedule", and so on to "Knowledge/Topics").
// No Developer path has an entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelva::tree {

// Name of the embedded file that holds the list.
inline constexpr std::string_view kDefaultBucketsFile = "default_buckets.json";

// One entry of the list.
struct DefaultBucket {
  std::string path;         // a SURYA name, or a SURYA name, "/" and a sub-sphere name
  std::string description;  // one line of prose
};

// The whole list, in file order (parsed once; thread-safe).
const std::vector<DefaultBucket>& default_buckets();

// The description of the first entry whose path equals `path` byte for byte
// (letter case counts), or nothing.
std::optional<std::string> bucket_description(std::string_view path);

}  // namespace zelva::tree
