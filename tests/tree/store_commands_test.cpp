// Creating, opening, listing, describing and wiping the user's stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "ai/extraction_worker.h"
#include "fakes/fake_model_server.h"
#include "storage/content_cipher.h"
#include "storage/sql_value.h"
#include "storage/store_removal.h"
#include "tree/store_commands.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

// Adds three helpers to TreeTest: one reads a single integer back from the master database, one
// builds paths in the store folder, and one builds a setup shared by the wipe tests.
class StoreCommandsTest : public TreeTest {
 protected:
  // Runs `sql` on the master pool and returns the first column of the first row as an integer, so
  // it suits COUNT queries that yield exactly one row. A failed query records a non-fatal failure
  // and yields -1, as does a value that is not an integer, so the EXPECT_EQ that follows also
  // fails.
  std::int64_t master_count(const std::string& sql, const std::vector<storage::SqlValue>& params = {}) {
    auto rows = state_->master_pool.query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.error();
    return rows.ok() ? storage::as_int(rows->rows.front()[0]).value_or(-1) : -1;
  }
  // Every store file and its side files sit directly in data_dir/zelvas. An empty name gives the
  // folder itself, which is how the orphan test creates it.
  std::filesystem::path store_path(const std::string& file_name) { return home_.data_dir() / "zelvas" / file_name; }

  // A store of person "2002", then two of person "1001" (signed in last),
  // the second with side files beside it.
  struct WipeScene {
    // The ids that sign_in returned, kept so tests can count registry rows per owner.
    std::string other;
    std::string user;
    storage::RegistryEntry theirs;
    storage::RegistryEntry one;
    storage::RegistryEntry two;
  };
  // The order of sign-ins matters. Signing in as "1001" last leaves that person signed in, so
  // "One" and "Two" are theirs and "Theirs" belongs to "2002". The one-byte side files beside
  // Two's file must go wherever its store file goes.
  WipeScene wipe_scene() {
    WipeScene scene;
    scene.other = sign_in("2002");
    scene.theirs = create_zelva(*state_, "Theirs", std::nullopt).value();
    scene.user = sign_in("1001");
    scene.one = create_zelva(*state_, "One", std::nullopt).value();
    scene.two = create_zelva(*state_, "Two", std::nullopt).value();
    for (const char* side : {"-wal", "-shm", "-journal"}) {
      std::ofstream(store_path(scene.two.file_name).string() + side) << "x";
    }
    return scene;
  }
};

// create_zelva and open_zelva answer with created_at in this "epoch_" plus digits form, while
// list_zelvas returns the value held in the registry, so this check tells the two sources apart.
bool is_epoch_stamp(const std::string& text) { return std::regex_match(text, std::regex("epoch_[0-9]+")); }

// Without a sign-in, each command fails with the same text. The active-store summary is the
// exception: it succeeds with an empty optional, so being signed out reads as having no active
// store rather than as an error.
TEST_F(StoreCommandsTest, SignedOutCallsAreRefused) {
  EXPECT_EQ(create_zelva(*state_, "A", std::nullopt).error(), "not signed in");
  EXPECT_EQ(open_zelva(*state_, "z_x").error(), "not signed in");
  EXPECT_EQ(list_zelvas(*state_).error(), "not signed in");
  EXPECT_EQ(wipe_and_clean_all_zelvas(*state_).error(), "not signed in");
  auto summary = get_active_zelva_summary(*state_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_FALSE(summary->has_value());
}

TEST_F(StoreCommandsTest, CreateOpenListAndSummarise) {
  sign_in();
  auto created = create_zelva(*state_, "Work Notes", std::string("developer"));
  ASSERT_TRUE(created.ok()) << created.error();
  // The id is "z_", then the display name lower-cased with spaces turned into underscores, then 32
  // lowercase hex digits. For example, "Work Notes" gives z_work_notes_ followed by 32 hex digits.
  // Creating a store makes its file but does not open it: it is not active, has no last-opened
  // time and leaves the active slot empty.
  EXPECT_TRUE(std::regex_match(created->id, std::regex("z_work_notes_[0-9a-f]{32}")));
  EXPECT_EQ(created->file_name, created->id + ".db");
  EXPECT_TRUE(std::filesystem::exists(store_path(created->file_name)));
  EXPECT_FALSE(created->is_active);
  EXPECT_TRUE(is_epoch_stamp(created->created_at));
  EXPECT_FALSE(created->last_opened_at.has_value());
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  EXPECT_FALSE(get_active_zelva_summary(*state_)->has_value());

  auto garden = create_zelva(*state_, "  Garden  ", std::nullopt);  // stored trimmed
  ASSERT_TRUE(garden.ok()) << garden.error();
  EXPECT_EQ(garden->display_name, "Garden");
  // Garden was created second. Back-dating its created_at makes it the older row, which proves the
  // listing sorts by created_at and not by the order of insertion.
  ASSERT_TRUE(state_->master_pool
                  .execute("UPDATE zelva_registry SET created_at = '2000-01-01 00:00:00' WHERE id = ?", {garden->id})
                  .ok());

  auto listed = list_zelvas(*state_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, garden->id);  // oldest first
  EXPECT_EQ((*listed)[1].id, created->id);
  // The listed created_at comes from the registry row, so it is not in the "epoch_" form that the
  // create answer carried.
  EXPECT_FALSE(is_epoch_stamp((*listed)[1].created_at));
  EXPECT_FALSE((*listed)[1].is_active);

  // Opening marks the row active, fills the state's active slot and sets last_opened_at. In the
  // answer, last_opened_at equals created_at.
  auto opened = open_zelva(*state_, created->id);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_active);
  EXPECT_EQ(opened->display_name, "Work Notes");
  EXPECT_EQ(opened->file_name, created->file_name);
  EXPECT_TRUE(is_epoch_stamp(opened->created_at));
  EXPECT_EQ(opened->last_opened_at, opened->created_at);
  ASSERT_TRUE(state_->active_zelva.get().has_value());
  EXPECT_EQ(state_->active_zelva.get()->id, created->id);

  auto summary = get_active_zelva_summary(*state_);
  ASSERT_TRUE(summary.ok() && summary->has_value());
  EXPECT_EQ((*summary)->id, created->id);
  EXPECT_TRUE((*summary)->is_active);
  EXPECT_TRUE((*summary)->last_opened_at.has_value());
  // The JSON form of a summary begins with its id field.
  EXPECT_EQ(storage::to_json(**summary).dump().substr(0, 7), "{\"id\":\"");

  // Opening the older store moves the active mark; opening again works too.
  ASSERT_TRUE(open_zelva(*state_, garden->id).ok());
  // Opening the same store twice still leaves exactly one active row across the whole registry, so
  // opening clears the mark on every other row.
  ASSERT_TRUE(open_zelva(*state_, garden->id).ok());
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1 AND id = ?", {garden->id}), 1);
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1"), 1);

  // The summary is null once the active store's row is gone.
  ASSERT_TRUE(state_->master_pool.execute("DELETE FROM zelva_registry WHERE id = ?", {garden->id}).ok());
  // The summary is read from the registry row, not only from the in-memory active slot.
  EXPECT_FALSE(get_active_zelva_summary(*state_)->has_value());
}

// The lambda signs in as "2002" and creates a store before "1001" signs in. That store's id then
// fails to open with the same message as an id that never existed. Failed opens leave both the
// active slot and the is_active column untouched.
TEST_F(StoreCommandsTest, OtherUsersStoresAreInvisible) {
  const std::string theirs = [&] {
    sign_in("2002");
    return create_zelva(*state_, "Theirs", std::nullopt).value().id;
  }();
  sign_in("1001");
  EXPECT_TRUE(list_zelvas(*state_)->empty());
  EXPECT_EQ(open_zelva(*state_, theirs).error(), "Zelva " + theirs + " not in registry");
  EXPECT_EQ(open_zelva(*state_, "z_unknown").error(), "Zelva z_unknown not in registry");
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1"), 0);
}

TEST_F(StoreCommandsTest, WipeRemovesTheUsersFilesAndRowsOnly) {
  const std::string other = sign_in("2002");
  auto theirs = create_zelva(*state_, "Theirs", std::nullopt);
  ASSERT_TRUE(theirs.ok());
  const std::string user = sign_in("1001");

  // This store is opened before the wipe, so the wipe must also empty the active slot.
  auto kept_open = create_zelva(*state_, "One", std::nullopt);
  ASSERT_TRUE(kept_open.ok());
  ASSERT_TRUE(open_zelva(*state_, kept_open->id).ok());
  auto second = create_zelva(*state_, "Two", std::nullopt);
  ASSERT_TRUE(second.ok());
  for (const char* side : {"-wal", "-shm"}) {
    std::ofstream(store_path(second->file_name).string() + side) << "x";
  }
  // A row whose file is already gone, and one whose file name would lead outside the store folder.
  ASSERT_TRUE(state_->master_pool
                  .execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id) VALUES "
                           "('z_gone', 'Gone', 'z_gone.db', ?), ('z_evil', 'Evil', '../victim.db', ?)",
                           {user, user})
                  .ok());
  // The "z_evil" row names "../victim.db", which resolves to this file one folder above the store
  // folder. It must still exist after the wipe.
  const auto victim = home_.data_dir() / "victim.db";
  std::ofstream(victim) << "not a store";

  auto wiped = wipe_and_clean_all_zelvas(*state_);
  ASSERT_TRUE(wiped.ok()) << wiped.error();
  // There are 4 rows: One, Two, z_gone and z_evil. Every row of the person counts, even the two
  // whose files were missing or were not followed.
  EXPECT_EQ(*wiped, 4);
  EXPECT_FALSE(state_->active_zelva.get().has_value());
  for (const auto* e : {&*kept_open, &*second}) {
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name)));
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + "-wal")));
    EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + "-shm")));
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_TRUE(std::filesystem::exists(store_path(theirs->file_name)));
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {user}), 0);
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {other}), 1);
  // Both person rows survive, because the wipe removes only stores and not users.
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_users"), 2);

  // Nothing left: 0, and the slot is emptied all the same.
  ASSERT_TRUE(open_zelva(*state_, theirs->id).error().find("not in registry") != std::string::npos);
  EXPECT_EQ(wipe_and_clean_all_zelvas(*state_).value(), 0);
}

// A store file or side file that cannot be removed (here a folder with
// something in it, which no account may remove as a file, root included)
// is named in the answer and the log; everything else goes.
TEST_F(StoreCommandsTest, AWipeNamesTheFilesThatStay) {
  // The test runs twice, blocking the store file itself on the first pass and its -wal file on the
  // second. The person signs in again on each pass and creates fresh stores.
  for (const char* suffix : {"", "-wal"}) {
    SCOPED_TRACE(std::string("stays: store file") + suffix);
    sign_in("1001");
    auto one = create_zelva(*state_, "One", std::nullopt);
    auto two = create_zelva(*state_, "Two", std::nullopt);
    ASSERT_TRUE(one.ok() && two.ok());
    // The file is replaced by a directory that has a child, so removing it as a file fails with
    // "Directory not empty".
    const auto stays = store_path(two->file_name + suffix);
    std::filesystem::remove(stays);
    std::filesystem::create_directories(stays / "inside");

    ::testing::internal::CaptureStderr();
    auto wiped = wipe_and_clean_all_zelvas(*state_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(wiped.ok());
    // The answer gives the number of rows removed (2) and the number of files kept (1), then each
    // kept path with its system error message. It counts as a failure even though every row is
    // gone.
    EXPECT_EQ(wiped.error(), "removed 2 Zelva(s), but 1 file(s) could not be removed: " + stays.string() +
                                 ": Directory not empty — remove them by hand, or wipe again");
    EXPECT_NE(err.find("[wipe_and_clean] removed 2 Zelva(s) for current user\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[wipe_and_clean] not removed: " + stays.string() + ": Directory not empty\n"),
              std::string::npos)
        << err;
    // Every other file of both stores is gone, including Two's -shm file.
    for (const std::string& name : {one->file_name, two->file_name, two->file_name + "-wal", two->file_name + "-shm"}) {
      if (store_path(name) != stays) {
        EXPECT_FALSE(std::filesystem::exists(store_path(name))) << name;
      }
    }
    EXPECT_TRUE(std::filesystem::exists(stays / "inside"));
    EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry"), 0);
    // The directory is removed so that the next pass starts from a clean folder.
    std::filesystem::remove_all(stays);
  }
}

// A plain file of the person's store that cannot be removed (here one marked
// immutable) is no longer named by any registry row once the rows are gone,
// so the look for orphan files meets it again: it is named, and counted, once.
TEST_F(StoreCommandsTest, AWipeNamesAFileThatStaysOnce) {
  sign_in("1001");
  auto one = create_zelva(*state_, "One", std::nullopt);
  ASSERT_TRUE(one.ok()) << one.error();
  const auto stays = store_path(one->file_name + "-journal");
  std::ofstream(stays) << "left by a crash";
  // Sets FS_IMMUTABLE_FL through the FS_IOC_GETFLAGS and FS_IOC_SETFLAGS ioctls. The comma
  // expression tries the set only when the get succeeded.
  const int fd = ::open(stays.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "no file can be made immutable here (it takes root and a file system that allows it)";
  }

  ::testing::internal::CaptureStderr();
  auto wiped = wipe_and_clean_all_zelvas(*state_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The flag is cleared before any ASSERT can return early, so a failing run does not leave an
  // undeletable file in the test home.
  flags &= ~FS_IMMUTABLE_FL;
  (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(wiped.ok());
  EXPECT_EQ(wiped.error(), "removed 1 Zelva(s), but 1 file(s) could not be removed: " + stays.string() +
                               ": Operation not permitted — remove them by hand, or wipe again");
  const std::string named = "[wipe_and_clean] not removed: " + stays.string();
  EXPECT_NE(err.find(named), std::string::npos) << err;
  // A second search that starts just after the first match must find nothing, so the file is named
  // exactly once.
  EXPECT_EQ(err.find(named, err.find(named) + 1), std::string::npos) << err;
  // The store file itself is removed even though its journal stays.
  EXPECT_FALSE(std::filesystem::exists(store_path(one->file_name)));
  std::filesystem::remove(stays);
}

// A wipe killed after it removed the rows and before it removed the files:
// no row names a missing file, and the next wipe removes the files left.
TEST_F(StoreCommandsTest, AWipeInterruptedBetweenRowsAndFilesLeavesNoGhostStore) {
  const WipeScene scene = wipe_scene();
  const auto& [other, user, theirs, one, two] = scene;
  // The store is opened so that the cut-short wipe runs while a store is active.
  ASSERT_TRUE(open_zelva(*state_, one.id).ok());

  // The wipe's first step, all of its rows in one transaction; then the kill.
  auto gone = storage::unregister_user_stores(state_->master_pool, state_->data_dir, user);
  ASSERT_TRUE(gone.ok()) << gone.error();
  EXPECT_EQ(gone->rows, 2);
  EXPECT_EQ(gone->files.size(), 2u);

  // Between the two steps, the person sees no stores, and Two cannot be opened even though its
  // file is still on disk. The other person's row is untouched.
  EXPECT_TRUE(list_zelvas(*state_)->empty());
  EXPECT_EQ(open_zelva(*state_, two.id).error(), "Zelva " + two.id + " not in registry");
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {other}), 1);

  // The next wipe finds no row of the person and removes the files left.
  auto wiped = wipe_and_clean_all_zelvas(*state_);
  ASSERT_TRUE(wiped.ok()) << wiped.error();
  EXPECT_EQ(*wiped, 0);
  for (const auto* e : {&one, &two}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + suffix))) << e->file_name << suffix;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(store_path(theirs.file_name)));
}

// A wipe cut short between its rows and its files is finished by the next
// start (every person's) or by the person's next sign-in (theirs only): only
// the files it recorded go, with their side files, and it is said once.
TEST_F(StoreCommandsTest, AWipeCutShortIsFinishedForTheFilesItRecordedOnly) {
  const WipeScene scene = wipe_scene();
  const auto& [other, user, theirs, one, two] = scene;
  // Listed nowhere for another reason: no wipe recorded it.
  const std::string unlisted = "z_work_0123456789abcdef0123456789abcdef.db";
  std::ofstream(store_path(unlisted)) << "x";
  ASSERT_TRUE(storage::unregister_user_stores(state_->master_pool, state_->data_dir, user).ok());
  // The row step recorded one pending file for each of the person's two stores.
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_wipes_under_way WHERE owner_user_id = ?", {user}), 2);

  // Calls finish_interrupted_wipes for one owner, or for every owner when given nullopt. It
  // expects no file to be kept and turns the result into its message, or nullopt when there is
  // nothing to say.
  const auto finish = [&](const std::optional<std::string>& owner) {
    auto finished = storage::finish_interrupted_wipes(state_->master_pool, state_->data_dir, owner);
    EXPECT_TRUE(finished.ok()) << finished.error();
    if (finished.ok()) {
      EXPECT_TRUE(finished->kept.empty());
    }
    return finished.ok() ? storage::wipe_finished_text(*finished) : std::nullopt;
  };
  // Finishing for "2002" removes nothing, because only "1001" has recorded files.
  EXPECT_EQ(finish(other), std::nullopt);  // another person's sign-in finishes nothing of theirs
  EXPECT_TRUE(std::filesystem::exists(store_path(one.file_name)));
  // The count of 2 covers the recorded store files only, even though their side files are removed
  // as well.
  EXPECT_EQ(finish(std::nullopt), "A wipe that was cut short has been finished: 2 Zelva file(s) removed.");
  for (const auto* e : {&one, &two}) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(std::filesystem::exists(store_path(e->file_name + suffix))) << e->file_name << suffix;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(store_path(unlisted)));
  EXPECT_TRUE(std::filesystem::exists(store_path(theirs.file_name)));
  // The records are deleted once finished, so a second call finds nothing and gives no message.
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_wipes_under_way"), 0);
  EXPECT_EQ(finish(std::nullopt), std::nullopt);  // said once
}

TEST_F(StoreCommandsTest, AFailedRegistryDeletionRemovesNothing) {
  const std::string user = sign_in("1001");
  auto one = create_zelva(*state_, "One", std::nullopt);
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(open_zelva(*state_, one->id).ok());
  // The trigger aborts every delete on the registry, so the row step fails with "delete registry:
  // " followed by the trigger's text.
  ASSERT_TRUE(state_->master_pool
                  .execute("CREATE TRIGGER keep_rows BEFORE DELETE ON zelva_registry "
                           "BEGIN SELECT RAISE(ABORT, 'kept'); END")
                  .ok());
  EXPECT_EQ(wipe_and_clean_all_zelvas(*state_).error(), "delete registry: kept");
  // No wipe record is left behind, so no later start or sign-in will finish a wipe. The file, the
  // row and the active slot all remain.
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_wipes_under_way"), 0);
  EXPECT_TRUE(std::filesystem::exists(store_path(one->file_name)));
  EXPECT_EQ(master_count("SELECT COUNT(*) FROM zelva_registry WHERE owner_user_id = ?", {user}), 1);
  EXPECT_TRUE(state_->active_zelva.get().has_value());
}

// The other person's store file matches the store-name form but has a registry row, so it must
// stay.
TEST_F(StoreCommandsTest, AWipeRemovesStoreFilesThatNoRowNames) {
  sign_in("2002");
  auto theirs = create_zelva(*state_, "Theirs", std::nullopt);
  ASSERT_TRUE(theirs.ok());
  sign_in("1001");
  // The folder is created here because this person has made no store that would create it.
  std::filesystem::create_directories(store_path(""));
  const std::string orphan = "z_work_0123456789abcdef0123456789abcdef.db";
  const std::string lone_side = "z_gone_fedcba9876543210fedcba9876543210.db";
  // A store-shaped name is removed together with its side files, and a lone -shm file goes even
  // when its .db file is absent.
  const std::vector<std::string> removed = {orphan, orphan + "-wal", orphan + "-journal", lone_side + "-shm"};
  // Files store creation never makes are no orphans of it: they stay.
  const std::vector<std::string> kept = {"personal.db", "notes.db", "z_short_0123.db",
                                         "z_work_0123456789ABCDEF0123456789ABCDEF.db"};
  for (const auto& name : removed) std::ofstream(store_path(name)) << "x";
  for (const auto& name : kept) std::ofstream(store_path(name)) << "x";

  auto wiped = wipe_and_clean_all_zelvas(*state_);
  ASSERT_TRUE(wiped.ok()) << wiped.error();
  // Orphan files are not counted, so the answer stays 0.
  EXPECT_EQ(*wiped, 0);
  for (const auto& name : removed) EXPECT_FALSE(std::filesystem::exists(store_path(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(store_path(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(store_path(theirs->file_name)));
}

// A store made after sign-in knows its owner's name, so "I" in its items is
// the person, not the placeholder.
TEST_F(StoreCommandsTest, AStoreMadeAfterSignInReadsIAsThePersonsName) {
  const std::string user = sign_in("1001");
  // The name is set both in the master users table and in the session, before the store is
  // created.
  ASSERT_TRUE(state_->master_pool.execute("UPDATE zelva_users SET name = 'Teodan Halvik' WHERE id = ?", {user}).ok());
  auto person = *state_->session->get();
  person.name = "Teodan Halvik";
  state_->session->set(person);

  auto created = create_zelva(*state_, "Diary", std::nullopt);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(open_zelva(*state_, created->id).ok());
  const std::string nabha = insert_nabha("personal");
  const std::string node = insert_node(nabha, std::nullopt, 0, 1);
  // The item's text is written sealed. One run of extraction against the fake server, with a
  // 10-second limit, should yield one fact on a child item of "p_root", and that fact's actor is
  // the name set above.
  auto sealed = storage::encrypt_content("I flew to Berlin.");
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(store()
                  .execute("INSERT INTO zelva_patra (id, graha_id, raw_text) VALUES ('p_root', ?, ?)", {node, *sealed})
                  .ok());

  zelva::testing::FakeModelServer fake;
  ai::ExtractionEnvironment env;
  env.server = fake.model_server(std::chrono::milliseconds(10'000));
  ASSERT_TRUE(ai::run_extraction_cycle(store(), env).ok());
  auto actor = store().query(
      "SELECT a.karta_actor FROM zelva_ashru a JOIN zelva_patra p ON p.id = a.patra_id "
      "WHERE p.parent_patra_id = 'p_root'");
  ASSERT_TRUE(actor.ok() && actor->size() == 1) << (actor.ok() ? "no fact" : actor.error());
  EXPECT_EQ(storage::as_text(actor->rows[0][0]), "Teodan Halvik");
}

// Opening fills a name that is missing (a store made before sign-in knew it)
// by the sign-in's rule, and keeps one that is there.
TEST_F(StoreCommandsTest, OpeningFillsAMissingActiveUserNameOnly) {
  sign_in("1001");
  auto person = *state_->session->get();
  // A name that is only spaces counts as blank.
  person.name = "  ";  // a blank name: the e-mail address stands in
  person.email = "teodan@example.com";
  state_->session->set(person);
  auto blank = create_zelva(*state_, "Blank", std::nullopt);
  auto named = create_zelva(*state_, "Named", std::nullopt);
  ASSERT_TRUE(blank.ok() && named.ok());
  // Opens the store and reads its stored active user name. A failed open returns the text "open
  // failed", so a failure shows up as a mismatch rather than as nullopt.
  auto settings_name = [&](const std::string& id) -> std::optional<std::string> {
    if (!open_zelva(*state_, id).ok()) return "open failed";
    auto rows = store().query("SELECT active_user_name FROM zelva_settings WHERE id = 'singleton'");
    return rows.ok() && !rows->empty() ? storage::as_text(rows->rows[0][0]) : std::nullopt;
  };
  ASSERT_TRUE(open_zelva(*state_, blank->id).ok());
  // Whitespace made of a space and a tab also counts as missing, so the next open replaces it with
  // the e-mail address.
  ASSERT_TRUE(store().execute("UPDATE zelva_settings SET active_user_name = ' \t'").ok());
  ASSERT_TRUE(open_zelva(*state_, named->id).ok());
  ASSERT_TRUE(store().execute("UPDATE zelva_settings SET active_user_name = 'Someone'").ok());

  EXPECT_EQ(settings_name(blank->id), "teodan@example.com");
  EXPECT_EQ(settings_name(named->id), "Someone");
}

}  // namespace
}  // namespace zelva::tree
