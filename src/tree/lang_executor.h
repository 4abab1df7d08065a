// The command language's executor: one typed line in, one LangResult (or an
// error text) out.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "storage/app_state.h"
#include "tree/lang_result.h"

namespace zelva::tree {

// Reads `query` and runs the command it names on the master registry or the
// active store. Soft failures (empty or unrecognised line, refusals at the
// tree's limits) are LangResults with `ok` false; everything else that goes
// wrong is the error text. Keeps nothing between calls.
Result<LangResult> execute_zelvalang(AppState& state, std::string_view query);

// The front-end command: the LangResult as JSON (keys ok, message, view,
// rows), or the executor's error text unchanged.
Result<nlohmann::ordered_json> run_zelvalang(AppState& state, std::string_view query);

}  // namespace zelva::tree
