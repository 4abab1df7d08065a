// The prompt that asks the generation model for topic groups and facts, how it
// is filled for one text item, and the one request that sends it.
#pragma once

#include <string>
#include <string_view>

#include "ai/extraction_reply.h"
#include "ai/model_server.h"
#include "platform/result.h"

namespace zelva::ai {

// The extraction prompt template: 71 lines joined by single line feeds, no
// line feed after the last. "{ACTIVE_USER}" (twice) stands for the name that
// replaces first-person words, "{INPUT_TEXT}" (once) for the item's text.
extern const std::string_view EXTRACTION_PROMPT;

// The template with every "{ACTIVE_USER}" replaced by `active_user`, then
// every "{INPUT_TEXT}" replaced by `input_text`. Both go in literally (not
// trimmed, not escaped); placeholders inside the item's text stay as they are,
// while a "{INPUT_TEXT}" inside the name receives the text as well.
std::string fill_extraction_prompt(std::string_view input_text, std::string_view active_user);

// Fills the extraction prompt with `text` and the settings' user, asks the
// settings' model (one request) and reads the answer. Errors: generate_text's
// texts unchanged ("ollama_offline:…", "gemma_error:…"), then parse_v4_reply's.
Result<V4Response> request_extraction(const std::string& text, const ExtractionSettings& settings,
                                      const ModelServer& server = {});

}  // namespace zelva::ai
