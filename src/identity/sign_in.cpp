#include "identity/sign_in.h"

#include <cstdio>
#include <future>

#include "identity/session_persistence.h"
#include "identity/session_user_json.h"
#include "platform/credential_store.h"
#include "platform/text.h"
#include "platform/threads.h"
#include "storage/active_user_name.h"
#include "storage/identifiers.h"
#include "storage/store_lifecycle.h"
#include "storage/store_removal.h"

namespace zelva::identity {
namespace {

void log_line(const std::string& line) { std::fprintf(stderr, "[session_persistence] %s\n", line.c_str()); }

// Runs the flow on a named thread of its own (it may wait a minute for the
// browser) and waits for its result.
Result<OAuthFlowResult> run_flow_on_own_thread(const IdentityConfig& config, const BrowserOpener& open_browser,
                                               const AcceptSignIn& accept) {
  std::packaged_task<Result<OAuthFlowResult>()> task(
      [&config, &open_browser, &accept] { return run_oauth_flow(config, open_browser, accept); });
  auto result = task.get_future();
  auto thread = platform::spawn_named_thread("sign-in", [&task] { task(); });
  if (!thread.ok()) return fail("oauth task: " + thread.error());
  thread->join();
  return result.get();
}

// Records the signed-in person and opens their store; gives the session user.
// Runs before the browser is told the sign-in worked.
Result<storage::SessionUser> take_in(AppState& state, const IdentityConfig& config, const OAuthFlowResult& flow) {
  storage::SessionUser user = session_user_from_claims(flow.claims, config.dev_emails);
  if (auto stored = upsert_user(state.master_pool, user); !stored.ok()) {
    return fail("insert zelva_users: " + stored.error());
  }
  if (auto recorded =
          state.master_pool.execute("INSERT INTO zelva_auth_events (id, user_id, action) VALUES (?1, ?2, 'login')",
                                    {storage::new_auth_event_id(), user.user_id});
      !recorded.ok()) {
    log_line("login event not recorded: " + recorded.error());
  }
  // A wipe of this person's stores that was cut short is finished first, and said once.
  if (auto finished = storage::finish_interrupted_wipes(state.master_pool, state.data_dir, user.user_id);
      !finished.ok()) {
    log_line("sign-in: wipes cut short not looked for: " + finished.error());
  } else {
    for (const auto& stays : finished->kept) log_line("sign-in: wipe not finished: " + stays);
    if (auto said = storage::wipe_finished_text(*finished)) {
      log_line("sign-in: " + *said);
      state.wipe_finished.set(said);
    }
  }
  // A store that cannot be opened (its file gone, damaged) never keeps the
  // person out: they are signed in without an active store, told why, and
  // may open any other store.
  std::optional<storage::ActiveZelva> store;
  std::optional<std::string> store_problem;
  if (auto opened = storage::open_user_zelva(state.master_pool, state.data_dir, user.user_id); opened.ok()) {
    store = std::move(opened).value();
  } else {
    log_line("sign-in: the last active store was not opened: " + opened.error());
    store_problem = opened.error();
  }

  // The person is recorded and their store is open: only now is the session
  // worth keeping for the next start.
  if (flow.refresh_token) {
    if (auto saved = save_refresh_token(flow.claims.sub, *flow.refresh_token); !saved.ok()) {
      log_line("save_refresh_token failed: " + saved.error());
    }
  }
  if (auto saved = set_last_signed_in_sub(flow.claims.sub); !saved.ok()) {
    log_line("set_last_signed_in_sub failed: " + saved.error());
  }
  if (auto legacy = platform::keychain_entry(kLegacyRefreshAccount); legacy.ok()) {
    if (auto removed = legacy->delete_password(); !removed.ok()) {
      log_line("the old refresh token entry was not removed: " + removed.error());
    }
  }

  std::optional<storage::DbPool> store_pool;
  if (store) store_pool = store->pool;
  state.active_zelva.set(std::move(store));
  if (store_pool) {
    if (auto named = store_pool->execute("UPDATE zelva_settings SET active_user_name = ?1 WHERE id = 'singleton'",
                                         {storage::active_user_name_for(user.name, user.email)});
        !named.ok()) {
      // Extraction then goes on with the name the store held.
      log_line("active user name not written to " + store_pool->path().filename().string() + ": " + named.error());
    }
  }
  // Someone is signed in: the start-up's failure is past, and what is left
  // to say is why their store did not open (set first, so that whoever sees
  // the person sees it too).
  state.restore_problem.set(store_problem);
  state.session->set(user);
  return user;
}

}  // namespace

Result<nlohmann::ordered_json> start_sign_in(AppState& state, const IdentityConfig& config,
                                             const BrowserOpener& open_browser) {
  std::optional<storage::SessionUser> user;
  auto accept = [&](const OAuthFlowResult& flow) -> Status {
    ZELVA_ASSIGN(auto taken, take_in(state, config, flow));
    user = std::move(taken);
    return ok();
  };
  ZELVA_TRY(run_flow_on_own_thread(config, open_browser, accept));
  return session_user_to_json(*user);
}

Result<nlohmann::ordered_json> start_sign_in(AppState& state, const BrowserOpener& open_browser) {
  ZELVA_ASSIGN(auto config, load_identity_config());
  return start_sign_in(state, config, open_browser);
}

nlohmann::ordered_json get_signed_in_user(AppState& state) {
  auto user = state.session->get();
  if (!user) return nullptr;
  return session_user_to_json(*user);
}

}  // namespace zelva::identity
