/*
 * Tests the session layer: start_sign_in, restore_session, sign_out and get_signed_in_user. They
 * run on a temporary home with its credential store, a real master database, and the fake provider
 * and browser. Sign-in writes the user row and a login event. It keeps the refresh token under
 * "oauth-refresh-v1-<sub>" and the subject under "last-signed-in-sub", and opens the person's
 * store. Restore reads those entries into a fresh AppState and refreshes the ID token.
 * Credential-store failures are written to stderr, which the tests capture and compare, rather
 * than stopping the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "fakes/fake_identity_provider.h"
#include "identity/session_persistence.h"
#include "identity/session_user_json.h"
#include "identity/sign_in.h"
#include "storage/migration.h"
#include "storage/store_lifecycle.h"
#include "support/temp_home.h"

namespace zelva::identity {
namespace {

using zelva::testing::FakeBrowser;
using zelva::testing::FakeIdentityProvider;
using zelva::testing::TempHome;

// Flips the lowest bit of the byte at `offset` of `file`.
void flip_byte(const std::filesystem::path& file, std::streamoff offset) {
  // Opens the file for reading and writing without truncating it. It reads the byte, then seeks
  // again before writing, because get moved the position. Applying it twice restores the file.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  char c = 0;
  f.get(c);
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x01));
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto master = storage::open_master(home_.data_dir() / "master.db");
    ASSERT_TRUE(master.ok()) << master.error();
    // Every test starts on a new master database with an AppState holding no session and no store.
    state_ = fresh_state(*master);
  }

  // Sets only the data directory and the master pool, so the session, active store and restore
  // problem start empty.
  std::shared_ptr<AppState> fresh_state(storage::DbPool master) {
    auto s = std::make_shared<AppState>();
    s->data_dir = home_.data_dir();
    s->master_pool = std::move(master);
    return s;
  }

  Result<nlohmann::ordered_json> sign_in() {
    return start_sign_in(*state_, provider_.config(), [this](const std::string& url) { return browser_.open(url); });
  }

  // A new start: a new AppState on the same files, restored from the credential store.
  std::string restart_and_restore() {
    // Keeps the master pool, so the same database stays open, but replaces the AppState. Whatever
    // was only in memory is lost and must come back from the credential store.
    state_ = fresh_state(state_->master_pool);
    auto state = state_;
    ::testing::internal::CaptureStderr();
    // Stderr is captured so each test can compare the restore's log lines exactly; "" means the
    // restore logged nothing.
    restore_session([state] { return state; }, home_.data_dir(), state->master_pool, provider_.config());
    return ::testing::internal::GetCapturedStderr();
  }

  std::int64_t count(const std::string& sql) {
    auto rows = state_->master_pool.query(sql);
    // Expects a one-row, one-column answer; at() throws if the query returns no rows.
    return *storage::as_int(rows->rows.at(0).at(0));
  }

  TempHome home_;
  FakeIdentityProvider provider_;
  FakeBrowser browser_;
  std::shared_ptr<AppState> state_;
};

TEST_F(SessionTest, SignInWithoutAStoreRecordsThePersonAndFillsTheSession) {
  provider_.set_account("777", "Dev@Example.com", {{"name", "Dev Person"}});
  // Entries under the legacy account must be gone after the sign-in (checked at 376).
  home_.credentials().put(kLegacyRefreshAccount, "old-layout-token");
  EXPECT_TRUE(get_signed_in_user(*state_).is_null());

  auto answer = sign_in();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // user_id is "g_" plus the subject, and the e-mail is lower-cased here, unlike in the flow
  // result.
  EXPECT_EQ(answer->dump(),
            R"({"user_id":"g_777","google_id":"777","email":"dev@example.com","name":"Dev Person","is_dev":true})");
  EXPECT_EQ(get_signed_in_user(*state_).dump(), answer->dump());
  // No store is registered for g_777, so none is active.
  EXPECT_FALSE(state_->active_zelva.get().has_value());

  EXPECT_EQ(home_.credentials().peek("last-signed-in-sub"), "777");
  EXPECT_TRUE(home_.credentials().peek("oauth-refresh-v1-777").has_value());
  EXPECT_FALSE(home_.credentials().peek(kLegacyRefreshAccount).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM zelva_users WHERE id = 'g_777' AND email = 'dev@example.com'"), 1);
  // "e_" plus 32 characters gives the length of 34.
  EXPECT_EQ(count("SELECT count(*) FROM zelva_auth_events WHERE user_id = 'g_777' AND action = 'login' "
                  "AND id LIKE 'e_%' AND length(id) = 34"),
            1);
}

TEST_F(SessionTest, SignInOpensThePersonsStoreAndNamesThemInIt) {
  // The name is blank (spaces only), which tests the fallback to the e-mail.
  provider_.set_account("900", "Ann@Example.com", {{"name", "   "}});
  ASSERT_TRUE(
      upsert_user(state_->master_pool, storage::SessionUser{"g_900", "900", "ann@example.com", "", false}).ok());
  auto store = storage::create_zelva_internal(state_->master_pool, home_.data_dir(), "Mine", "g_900");
  ASSERT_TRUE(store.ok()) << store.error();

  auto answer = sign_in();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["name"], "   ");  // the session keeps the blank name
  auto active = state_->active_zelva.get();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, store->id);
  auto name = active->pool.query("SELECT active_user_name FROM zelva_settings WHERE id = 'singleton'");
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(storage::as_text(name->rows.at(0).at(0)), "ann@example.com");  // blank name: the e-mail

  // Signing in again with a real name replaces the e-mail in the store's active_user_name.
  provider_.set_account("900", "ann@example.com", {{"name", "Ann"}});
  ASSERT_TRUE(sign_in().ok());
  name = state_->active_zelva.get()->pool.query("SELECT active_user_name FROM zelva_settings WHERE id = 'singleton'");
  EXPECT_EQ(storage::as_text(name->rows.at(0).at(0)), "Ann");
}

TEST_F(SessionTest, CredentialStoreFailuresDoNotStopTheSignIn) {
  // Every credential write now fails with this message.
  home_.credentials().fail_writes("the keyring is locked");
  ::testing::internal::CaptureStderr();
  auto answer = sign_in();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Each failed write is logged on its own line, with the step and the store's message.
  EXPECT_NE(err.find("[session_persistence] save_refresh_token failed: keychain set_password: the keyring is locked\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[session_persistence] set_last_signed_in_sub failed: keychain set: the keyring is locked\n"),
            std::string::npos)
      << err;
  // The session lives on in memory even though nothing was saved.
  EXPECT_TRUE(state_->session->get().has_value());
  home_.credentials().fail_writes(std::nullopt);
  EXPECT_EQ(restart_and_restore(), "");  // nothing was kept, so nothing comes back
  EXPECT_FALSE(state_->session->get().has_value());
}

TEST_F(SessionTest, AFailedSignInLeavesNothingToRestore) {
  // Another account already holds the e-mail: the user row cannot be written.
  ASSERT_TRUE(upsert_user(state_->master_pool, storage::SessionUser{"g_1", "1", "person@example.com", "", false}).ok());
  provider_.set_account("2", "person@example.com");
  auto answer = sign_in();
  ASSERT_FALSE(answer.ok());
  // The database error is returned as the sign-in error, with "insert zelva_users: " in front.
  EXPECT_EQ(answer.error(), "insert zelva_users: UNIQUE constraint failed: zelva_users.email");
  // No credential entry is written for the failed sign-in, so a restart has nothing to bring back.
  EXPECT_FALSE(home_.credentials().peek("last-signed-in-sub").has_value());
  EXPECT_FALSE(home_.credentials().peek("oauth-refresh-v1-2").has_value());
  EXPECT_FALSE(state_->session->get().has_value());
  // The browser was not shown the success text.
  EXPECT_EQ(browser_.page().second.find("signed in to ZELVA"), std::string::npos);
}

TEST_F(SessionTest, RestoreBringsBackTheLastSession) {
  EXPECT_EQ(restart_and_restore(), "");  // first start: quiet
  EXPECT_FALSE(state_->session->get().has_value());

  provider_.set_account("31", "one@example.com");
  ASSERT_TRUE(sign_in().ok());
  provider_.set_account("32", "two@example.com");
  // The second sign-in moves last-signed-in-sub to the new subject. The first subject's token
  // stays, since tokens are kept per subject.
  ASSERT_TRUE(sign_in().ok());  // a second account replaces the first
  EXPECT_EQ(home_.credentials().peek("last-signed-in-sub"), "32");
  EXPECT_TRUE(home_.credentials().peek("oauth-refresh-v1-31").has_value());

  auto logins = count("SELECT count(*) FROM zelva_auth_events WHERE action = 'login'");
  EXPECT_EQ(restart_and_restore(), "");
  auto user = state_->session->get();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->user_id, "g_32");
  EXPECT_EQ(user->email, "two@example.com");
  // A restore adds no login event; it renews the session through a refresh grant instead.
  EXPECT_EQ(count("SELECT count(*) FROM zelva_auth_events WHERE action = 'login'"), logins);  // no login row
  EXPECT_EQ(provider_.token_requests().back().at("grant_type"), "refresh_token");
}

// A last active store that cannot be opened (damaged, or its file removed)
// never keeps the person out: the restore and a sign-in by hand both sign
// them in with no store active and leave the store's own words for the
// page; any other store of theirs opens meanwhile, and once the store is
// whole again, signing in opens it and clears the reason.
TEST_F(SessionTest, AStoreThatCannotBeOpenedIsReportedAndLocksNobodyOut) {
  struct Case {
    const char* name;
    // harm breaks the store file; mend puts it back.
    std::function<void(const std::filesystem::path&)> harm, mend;
    std::string says;  // after "the … Zelva \"Mine\" "
  };
  // The moved file is kept outside the data directory while the "removed" case runs.
  const std::string saved = home_.home() / "saved.db";
  // Flipping byte 8 twice cancels out, so the "damaged" case's mend restores the exact original
  // bytes.
  const Case cases[] = {
      {"damaged", [](const std::filesystem::path& file) { flip_byte(file, 8); },  // in the first page
       [](const std::filesystem::path& file) { flip_byte(file, 8); }, "is damaged or sealed with another key: "},
      {"removed", [&](const std::filesystem::path& file) { std::filesystem::rename(file, saved); },
       [&](const std::filesystem::path& file) { std::filesystem::rename(saved, file); }, "is missing ("},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Subjects 77 and 78 give each case its own user and its own two stores.
    const std::string sub = std::to_string(77 + n++);
    provider_.set_account(sub, sub + "@example.com");
    const std::string user_id = "g_" + sub;
    ASSERT_TRUE(
        upsert_user(state_->master_pool, storage::SessionUser{user_id, sub, sub + "@example.com", "", false}).ok());
    auto store = storage::create_zelva_internal(state_->master_pool, home_.data_dir(), "Mine", user_id);
    ASSERT_TRUE(store.ok()) << store.error();
    auto other = storage::create_zelva_internal(state_->master_pool, home_.data_dir(), "Other", user_id);
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(sign_in().ok());
    ASSERT_EQ(state_->active_zelva.get()->id, store->id);
    const std::filesystem::path file = store->path;
    // The store is closed and no longer active before the file is harmed, so the test leaves no
    // handle open on it.
    store->pool.close();
    store->pool = storage::DbPool();
    state_->active_zelva.set(std::nullopt);
    c.harm(file);

    const std::string err = restart_and_restore();
    // The log line names the store's file, and there is exactly one line (counted by newlines).
    const std::string expected = "[session_persistence] restore failed: open store " + file.filename().string() + ": ";
    EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_FALSE(state_->active_zelva.get().has_value());
    ASSERT_TRUE(state_->session->get().has_value()) << "signed in all the same";
    EXPECT_EQ(state_->session->get()->user_id, user_id);
    // The page learns why, in the store's own words, naming it.
    const auto problem = state_->restore_problem.get();
    ASSERT_TRUE(problem.has_value());
    EXPECT_NE(problem->find("Zelva \"Mine\" "), std::string::npos) << *problem;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    // The log carries the same text the page gets.
    EXPECT_NE(err.find(*problem), std::string::npos) << err;
    // Any other store opens.
    auto opened = storage::activate_zelva(state_->master_pool, home_.data_dir(), other->id);
    ASSERT_TRUE(opened.ok()) << opened.error();
    opened->pool.close();
    // Clears every active mark, then marks Mine again, so the registry matches how it was before
    // Other was opened.
    ASSERT_TRUE(state_->master_pool.execute("UPDATE zelva_registry SET is_active = 0").ok());
    ASSERT_TRUE(state_->master_pool.execute("UPDATE zelva_registry SET is_active = 1 WHERE id = ?", {store->id}).ok());
    // As if the person had not opened the other store meanwhile.
    ASSERT_TRUE(
        state_->master_pool.execute("UPDATE zelva_registry SET last_opened_at = NULL WHERE id = ?", {other->id}).ok());

    // A sign-in by hand does the same, and leaves no store marked active that
    // the window does not show open; once the file is whole again, the store
    // opened last opens.
    ASSERT_TRUE(sign_in().ok());
    // The broken store is still not open, the problem text is unchanged, and no registry row is
    // left marked active.
    EXPECT_FALSE(state_->active_zelva.get().has_value());
    EXPECT_EQ(state_->restore_problem.get(), problem);
    auto marked = state_->master_pool.query("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1");
    ASSERT_TRUE(marked.ok()) << marked.error();
    EXPECT_EQ(storage::as_int(marked->rows.at(0)[0]), 0);
    // Once the file is mended, the next sign-in opens Mine and clears the problem.
    c.mend(file);
    ASSERT_TRUE(sign_in().ok());
    ASSERT_TRUE(state_->active_zelva.get().has_value());
    EXPECT_EQ(state_->active_zelva.get()->id, store->id);
    EXPECT_FALSE(state_->restore_problem.get().has_value());
    // Closes everything so the next case starts with no store open.
    state_->active_zelva.set(std::nullopt);
    other->pool.close();
  }
}

TEST_F(SessionTest, ARestoreThatOpensTheStoreLeavesNoProblem) {
  provider_.set_account("78", "eight@example.com");
  ASSERT_TRUE(
      upsert_user(state_->master_pool, storage::SessionUser{"g_78", "78", "eight@example.com", "", false}).ok());
  ASSERT_TRUE(storage::create_zelva_internal(state_->master_pool, home_.data_dir(), "Mine", "g_78").ok());
  ASSERT_TRUE(sign_in().ok());
  EXPECT_EQ(restart_and_restore(), "");
  EXPECT_TRUE(state_->active_zelva.get().has_value());
  EXPECT_FALSE(state_->restore_problem.get().has_value());
}

TEST_F(SessionTest, ARefusedRefreshClearsTheTokenOnce) {
  provider_.set_account("55", "five@example.com");
  ASSERT_TRUE(sign_in().ok());
  // From now on the provider refuses every refresh token it issued.
  provider_.revoke_refresh_tokens();
  EXPECT_EQ(restart_and_restore(),
            "[session_persistence] restore failed: session refresh failed (token cleared): "
            "refresh returned 400 Bad Request: {\"error\":\"invalid_grant\"}\n");
  EXPECT_FALSE(state_->session->get().has_value());
  EXPECT_FALSE(home_.credentials().peek("oauth-refresh-v1-55").has_value());
  // The subject entry is kept; only the token goes.
  EXPECT_EQ(home_.credentials().peek("last-signed-in-sub"), "55");
  // With the token gone, the next restore has nothing to refresh and logs nothing.
  EXPECT_EQ(restart_and_restore(), "");  // the next start ends quietly
}

TEST_F(SessionTest, RestoreReportsAnUnreadableCredentialStore) {
  home_.credentials().put("last-signed-in-sub", "9");
  // Reads now fail, so the restore cannot even learn the last subject.
  home_.credentials().fail_reads("no Secret Service");
  EXPECT_EQ(restart_and_restore(), "[session_persistence] restore failed: keychain read last-sub: no Secret Service\n");
  home_.credentials().fail_reads(std::nullopt);
  // A subject with no stored token is not an error.
  EXPECT_EQ(restart_and_restore(), "");  // subject without token: quiet
  home_.credentials().put("oauth-refresh-v1-9", "rt-unknown");
  // The fake's token delay is set to zero.
  provider_.set_token_delay(std::chrono::milliseconds(0));
  auto config = provider_.config();
  // Port 1 gives a connection failure, so the refresh fails before any HTTP answer arrives.
  config.token_endpoint = "http://127.0.0.1:1/token";  // nothing listens there
  ::testing::internal::CaptureStderr();
  // Calls restore_session directly with the changed config, on the current state_ rather than a
  // restarted one.
  restore_session([this] { return state_; }, home_.data_dir(), state_->master_pool, config);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[session_persistence] restore failed: session refresh failed (token cleared): token POST: ", 0),
            0u)
      << err;
  // The token's value never appears in the log, and the token is still cleared.
  EXPECT_EQ(err.find("rt-unknown"), std::string::npos);
  EXPECT_FALSE(home_.credentials().peek("oauth-refresh-v1-9").has_value());
}

TEST_F(SessionTest, SignOutForgetsTheSession) {
  provider_.set_account("66", "six@example.com");
  ASSERT_TRUE(upsert_user(state_->master_pool, storage::SessionUser{"g_66", "66", "six@example.com", "", false}).ok());
  ASSERT_TRUE(storage::create_zelva_internal(state_->master_pool, home_.data_dir(), "S", "g_66").ok());
  ASSERT_TRUE(sign_in().ok());
  ASSERT_TRUE(state_->active_zelva.get().has_value());
  // This entry belongs to another subject; sign-out must leave it alone.
  home_.credentials().put("oauth-refresh-v1-other", "kept");

  sign_out(*state_);
  EXPECT_TRUE(get_signed_in_user(*state_).is_null());
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  EXPECT_FALSE(home_.credentials().peek("last-signed-in-sub").has_value());
  EXPECT_FALSE(home_.credentials().peek("oauth-refresh-v1-66").has_value());
  EXPECT_EQ(home_.credentials().peek("oauth-refresh-v1-other"), "kept");
  EXPECT_EQ(count("SELECT count(*) FROM zelva_auth_events WHERE user_id = 'g_66' AND action = 'logout'"), 1);

  // With nobody signed in, sign-out writes no second logout event.
  sign_out(*state_);  // nobody signed in: nothing more recorded
  EXPECT_EQ(count("SELECT count(*) FROM zelva_auth_events WHERE action = 'logout'"), 1);
  EXPECT_EQ(restart_and_restore(), "");
  EXPECT_FALSE(state_->session->get().has_value());
}

TEST_F(SessionTest, SignOutLogsDeletionsThatFail) {
  ASSERT_TRUE(sign_in().ok());
  // Deletes fail from here on.
  home_.credentials().fail_deletes("keyring gone");
  ::testing::internal::CaptureStderr();
  sign_out(*state_);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[session_persistence] sign_out: refresh token not deleted: keychain delete: keyring gone"),
            std::string::npos)
      << err;
  // Each failed delete is logged separately, with different prefixes.
  EXPECT_NE(err.find("[session_persistence] sign_out: last-signed-in-sub not deleted: keyring gone"), std::string::npos)
      << err;
  // The in-memory session is cleared even though the deletes failed.
  EXPECT_FALSE(state_->session->get().has_value());
}

}  // namespace
}  // namespace zelva::identity
