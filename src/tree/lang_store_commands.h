// The command language's store and nabha commands. They read what they need
// from AppState when they run (the master pool, the session slot, the
// active-store slot), one slot at a time and only for a moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "storage/app_state.h"
#include "tree/lang_result.h"

namespace zelva::tree {

// `list zelvas`: the signed-in user's stores, oldest first; never another
// person's. Nobody signed in: "not signed in — sign in with Google first".
Result<LangResult> lang_list_zelvas(AppState& state);

// `create zelva Name [with template word]`: a new store for the signed-in
// user (its name by the store names' one rule), left inactive and empty; the
// template word (default "enterprise", checked by parse_template_kind) only
// shapes the reply.
Result<LangResult> lang_create_zelva(AppState& state, const std::string& name,
                                     const std::optional<std::string>& template_word);

// `open zelva Name`: makes the signed-in user's store of that name (letter
// case ignored) the active store.
Result<LangResult> lang_open_zelva(AppState& state, std::string_view name);

// `create nabha Name [with template word]`: a nabha in the active store,
// seeded from the template. The word must be exactly "empty", "enterprise" or
// "developer" ("empty" when absent).
Result<LangResult> lang_create_nabha(AppState& state, std::string_view name,
                                     const std::optional<std::string>& template_word);

}  // namespace zelva::tree
