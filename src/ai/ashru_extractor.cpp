#include "ai/ashru_extractor.h"

#include <cstdio>
#include <vector>

#include "ai/extraction_prompts.h"
#include "ai/fact_storage.h"
#include "ai/model_client.h"
#include "ai/node_routing.h"
#include "platform/text.h"

namespace zelva::ai {

std::string group_routing_text(const V4Group& group) {
  std::vector<std::string> lines;
  if (group.topic_summary) {
    const std::string_view summary = platform::trim(*group.topic_summary);
    if (!summary.empty()) lines.emplace_back(summary);
  }
  for (const ScrubbedAshru& fact : group.ashrus) {
    std::vector<std::string> pieces;
    auto add = [&pieces](std::string_view prefix, const std::optional<std::string>& value) {
      if (value) pieces.push_back(std::string(prefix) + *value);
    };
    add("", fact.karta_actor);
    add("", fact.kriya_verb);
    add("", fact.karma_object);
    add("→ ", fact.sampradana_recipient);
    add("@ ", fact.adhikarana_location);
    add("", fact.kala_time);
    if (pieces.empty()) continue;
    std::string line;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) line += ' ';
      line += pieces[i];
    }
    lines.push_back(std::move(line));
  }
  if (lines.empty()) return group.source_text;
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

Status store_group(const storage::DbPool& pool, const std::string& root_patra_id, const std::string& root_graha_id,
                   const V4Group& group, const ModelServer& server) {
  std::string node = root_graha_id;
  if (auto vector = embed_text(group_routing_text(group), server); !vector.ok()) {
    std::fprintf(stderr, "[ashru_extractor] embed group failed (using fallback graha): %s\n",
                 vector.error().c_str());
  } else if (auto routed = route_group(pool, *vector)) {
    node = std::move(*routed);
  }
  ZELVA_ASSIGN(const std::string baby_id, insert_baby_patra(pool, root_patra_id, node, group.source_text, server));
  upsert_ashrus(pool, baby_id, node, group.ashrus);
  return ok();
}

Status extract_patra(const storage::DbPool& pool, const std::string& patra_id, const std::string& text,
                     const std::string& graha_id, const ExtractionSettings& settings, const ModelServer& server) {
  ZELVA_ASSIGN(V4Response reply, request_extraction(text, settings, server));
  for (V4Group& group : reply.groups) {
    resolve_pronouns(group, settings.active_user);
    ZELVA_TRY(store_group(pool, patra_id, graha_id, group, server));
  }
  return ok();
}

}  // namespace zelva::ai
