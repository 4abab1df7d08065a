/*
 * Exercises how stores are made, opened and switched. Creation writes a store file under zelvas
 * and an inactive registry row in master.db; activation marks one registry row active for the
 * whole machine, stamps last_opened_at and announces it through the activation hook. Choosing a
 * user's store, starting workers for stores with waiting items, rules on file names and sizes, and
 * the registry entry's JSON form are each checked. The fixture opens master.db with two users and
 * installs a spawner and a hook that only record what they are given, so tests read spawned_ and
 * announced_ to see which workers would start and which activations were announced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "storage/activation_hook.h"
#include "storage/extractor_spawner.h"
#include "storage/migration.h"
#include "storage/registry_entry.h"
#include "storage/store_lifecycle.h"
#include "support/temp_home.h"

namespace zelva::storage {
namespace {

namespace fs = std::filesystem;
using zelva::testing::TempHome;

class StoreLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = home_.data_dir();
    auto m = open_master(data_dir_ / "master.db");
    ASSERT_TRUE(m.ok()) << m.error();
    master_ = *m;
    for (const char* user : {"g_u", "g_v"}) {
      ASSERT_TRUE(master_
                      .execute("INSERT INTO zelva_users (id, google_id, email, name) VALUES (?, ?, ?, 'N')",
                               {std::string(user), std::string(user) + "-sub", std::string(user) + "@x"})
                      .ok());
    }
    // Records the store path a worker would be started for, instead of starting one.
    set_extractor_spawner([this](const DbPool& pool) { spawned_.push_back(pool.path()); });
    // Reads the active id at the moment of the call, so each entry shows whether the registry
    // change was already made when the announcement came.
    set_activation_hook([this](const DbPool& master, const fs::path& data_dir) {
      // Announced once the store is the active one.
      auto active = master.query("SELECT id FROM zelva_registry WHERE is_active = 1");
      announced_.push_back(data_dir.string() + "|" +
                           (active.ok() && !active->empty() ? as_text(active->rows[0][0]).value_or("") : ""));
    });
  }
  // Both callbacks capture this fixture; clearing them keeps a later call from reaching a
  // destroyed object.
  void TearDown() override {
    set_extractor_spawner(nullptr);
    set_activation_hook(nullptr);
  }

  // On failure the test is marked failed and an empty ActiveZelva is returned, so the caller can
  // go on.
  ActiveZelva create(const std::string& name, const std::string& owner = "g_u") {
    auto z = create_zelva_internal(master_, data_dir_, name, owner);
    EXPECT_TRUE(z.ok()) << z.error();
    return z.ok() ? *z : ActiveZelva{};
  }

  // A new store of `owner` holding one root item in `status` (none without).
  ActiveZelva with_item(const std::string& name, const std::string& owner, const char* status,
                        bool failed_by_server = false) {
    ActiveZelva z = create(name, owner);
    // A null status leaves the store empty, with no nabha.
    if (status == nullptr) return z;
    // Every store gets the same ids n_1, g_1 and p_1; each is a separate file, so they cannot
    // clash. failed_by_server is 1 only when asked for, otherwise NULL.
    for (const std::string& sql : {
             "INSERT INTO zelva_nabhas (id, zelva_id, owner_user_id, name) VALUES ('n_1', '" + z.id + "', '" + owner +
                 "', 'Home')",
             std::string("INSERT INTO zelva_graha (id, nabha_id, parent_graha_id, depth, position, name) "
                         "VALUES ('g_1', 'n_1', NULL, 0, 1, 'Work')"),
             "INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status, failed_by_server) "
             "VALUES ('p_1', 'g_1', x'4b453031', '" +
                 std::string(status) + "', " + (failed_by_server ? "1" : "NULL") + ")",
         }) {
      EXPECT_TRUE(z.pool.execute(sql).ok()) << sql;
    }
    return z;
  }

  // id → (is_active, last_opened_at or "NULL")
  std::map<std::string, std::pair<std::int64_t, std::string>> registry() {
    std::map<std::string, std::pair<std::int64_t, std::string>> out;
    auto rows = master_.query("SELECT id, is_active, last_opened_at FROM zelva_registry");
    EXPECT_TRUE(rows.ok());
    // A NULL last_opened_at shows as the text NULL and an unreadable is_active as -1, so expected
    // values can spell both out.
    for (const auto& r : rows->rows) {
      out[*as_text(r[0])] = {as_int(r[1]).value_or(-1), as_text(r[2]).value_or("NULL")};
    }
    return out;
  }

  TempHome home_;
  fs::path data_dir_;
  DbPool master_;
  std::vector<fs::path> spawned_;
  std::vector<std::string> announced_;  // data folder | the active store's id when announced
};

// The name Work Notes gives an id of z_work_notes_ plus 32 hex digits and a file named after that
// id; creation starts one worker for the file but leaves the store inactive and never opened.
TEST_F(StoreLifecycleTest, CreateRegistersAnInactiveStore) {
  const ActiveZelva z = create("Work Notes");
  const std::regex hex32("[0-9a-f]{32}");
  ASSERT_EQ(z.id.rfind("z_work_notes_", 0), 0u) << z.id;
  // 13 is the length of z_work_notes_.
  EXPECT_TRUE(std::regex_match(z.id.substr(13), hex32));
  EXPECT_EQ(z.display_name, "Work Notes");
  EXPECT_EQ(z.path, data_dir_ / "zelvas" / (z.id + ".db"));
  EXPECT_TRUE(fs::exists(z.path));
  ASSERT_EQ(spawned_.size(), 1u);
  EXPECT_EQ(spawned_[0], z.path);

  auto reg = master_.query(
      "SELECT display_name, file_name, owner_user_id, is_active, last_opened_at FROM zelva_registry WHERE id = ?",
      {z.id});
  ASSERT_TRUE(reg.ok());
  ASSERT_EQ(reg->size(), 1u);
  EXPECT_EQ(as_text(reg->rows[0][0]), "Work Notes");
  EXPECT_EQ(as_text(reg->rows[0][1]), z.id + ".db");
  EXPECT_EQ(as_text(reg->rows[0][2]), "g_u");
  EXPECT_EQ(as_int(reg->rows[0][3]), 0);
  EXPECT_TRUE(is_null(reg->rows[0][4]));

  auto dbs = z.pool.query("SELECT id, primary_user_id, name FROM zelva_dbs");
  ASSERT_TRUE(dbs.ok());
  ASSERT_EQ(dbs->size(), 1u);
  EXPECT_EQ(as_text(dbs->rows[0][0]), z.id);
  // The store's own name in zelva_dbs has a zelva_ prefix and a different 32-hex suffix from the
  // id; 17 is the length of zelva_work_notes_.
  const std::string self_name = *as_text(dbs->rows[0][2]);
  ASSERT_EQ(self_name.rfind("zelva_work_notes_", 0), 0u);
  EXPECT_TRUE(std::regex_match(self_name.substr(17), hex32));
  EXPECT_NE(self_name.substr(17), z.id.substr(13));
  auto members = z.pool.query("SELECT zelva_id, user_id, role FROM zelva_members");
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ(as_text(members->rows[0][2]), "owner");
  // Settings are a single row whose id is singleton, holding the owner and the default model.
  auto settings = z.pool.query("SELECT id, primary_user_id, gemma_model FROM zelva_settings");
  ASSERT_EQ(settings->size(), 1u);
  EXPECT_EQ(as_text(settings->rows[0][0]), "singleton");
  EXPECT_EQ(as_text(settings->rows[0][2]), "gemma3-4b");
}

// One rule for store names, whichever way in the name came: 64 characters
// at most, counted as characters, not bytes. A longer name makes nothing.
TEST_F(StoreLifecycleTest, ANameOverSixtyFourCharactersIsRefusedBeforeAnythingIsMade) {
  std::string widest;
  // 64 characters of two UTF-8 bytes each make 128 bytes, yet the name is exactly at the limit and
  // accepted.
  for (int i = 0; i < 64; ++i) widest += "\u00e9";  // 64 characters, 128 bytes
  const ActiveZelva z = create(widest);
  EXPECT_EQ(z.display_name, widest);
  // Counts the entries in zelvas, so the refused names can be shown to add no file.
  const auto files = [this] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data_dir_ / "zelvas")) ++n;
    return n;
  };
  const std::size_t files_before = files();
  spawned_.clear();

  // A 65-character name and a 10,000-byte name both get the same message.
  for (const std::string& name : {widest + "e", std::string(10'000, 'L')}) {
    auto refused = create_zelva_internal(master_, data_dir_, name, "g_u");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "name too long (max 64 chars)");
  }
  EXPECT_EQ(files(), files_before);
  EXPECT_TRUE(spawned_.empty());
  // The registry holds only the accepted store and zelva_store_creations is empty, so a refusal
  // writes no record.
  auto rows =
      master_.query("SELECT (SELECT COUNT(*) FROM zelva_registry), (SELECT COUNT(*) FROM zelva_store_creations)");
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(as_int(rows->rows[0][0]), 1);
  EXPECT_EQ(as_int(rows->rows[0][1]), 0);
}

TEST_F(StoreLifecycleTest, CreationNamesTheOwnerInTheSettings) {
  ASSERT_TRUE(master_.execute("UPDATE zelva_users SET name = 'Teodan Halvik' WHERE id = 'g_u'").ok());
  ASSERT_TRUE(master_.execute("UPDATE zelva_users SET name = ' ', email = 'V@Example.com' WHERE id = 'g_v'").ok());
  auto name_in = [](const ActiveZelva& z) {
    auto rows = z.pool.query("SELECT active_user_name FROM zelva_settings");
    return rows.ok() && !rows->empty() ? as_text(rows->rows[0][0]) : std::nullopt;
  };
  EXPECT_EQ(name_in(create("A", "g_u")), "Teodan Halvik");
  EXPECT_EQ(name_in(create("B", "g_v")), "v@example.com");
}

TEST_F(StoreLifecycleTest, AFailedCreationLeavesNoFileAndStartsNoWorker) {
  // An owner without a user row: the registry's foreign key refuses the row.
  auto z = create_zelva_internal(master_, data_dir_, "Lost", "g_nobody");
  ASSERT_FALSE(z.ok());
  // The error begins with the failing step, and no file is left under zelvas.
  EXPECT_EQ(z.error().rfind("insert zelva_registry: ", 0), 0u) << z.error();
  EXPECT_TRUE(spawned_.empty());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(data_dir_ / "zelvas")) left.push_back(entry.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// Activating B sets its flag and its last_opened_at; A stays at 0 and never opened.
TEST_F(StoreLifecycleTest, ReopeningAnOlderStoreLeavesExactlyOneActiveRow) {
  const ActiveZelva a = create("A");
  const ActiveZelva b = create("B");
  const ActiveZelva c = create("C", "g_v");

  auto activated = activate_zelva(master_, data_dir_, b.id);
  ASSERT_TRUE(activated.ok()) << activated.error();
  EXPECT_EQ(activated->id, b.id);
  EXPECT_EQ(activated->display_name, "B");
  auto reg = registry();
  EXPECT_EQ(reg[a.id], std::make_pair(std::int64_t{0}, std::string("NULL")));
  EXPECT_EQ(reg[b.id].first, 1);
  EXPECT_NE(reg[b.id].second, "NULL");

  // A lies before B in the registry: clearing B and setting A must not collide.
  ASSERT_TRUE(master_.execute("UPDATE zelva_registry SET last_opened_at = 'earlier' WHERE id = ?", {b.id}).ok());
  auto older = activate_zelva(master_, data_dir_, a.id);
  ASSERT_TRUE(older.ok()) << older.error();
  reg = registry();
  EXPECT_EQ(reg[a.id].first, 1);
  EXPECT_NE(reg[a.id].second, "NULL");
  // B keeps the last_opened_at it had when it lost the flag; only is_active changes.
  EXPECT_EQ(reg[b.id], std::make_pair(std::int64_t{0}, std::string("earlier")));
  EXPECT_EQ(reg[c.id].first, 0);

  // Activation is machine-wide: another user's store takes the flag.
  ASSERT_TRUE(activate_zelva(master_, data_dir_, c.id).ok());
  auto active = master_.query("SELECT id FROM zelva_registry WHERE is_active = 1");
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(as_text(active->rows[0][0]), c.id);
  // Six workers: one for each of the three creations and one for each of the three activations.
  EXPECT_EQ(spawned_.size(), 6u);
}

// Creation announces nothing; each activation is announced once, with the data folder and the id
// already marked active, in the order the activations happened.
TEST_F(StoreLifecycleTest, ActivationIsAnnouncedOnceTheStoreIsActive) {
  const ActiveZelva a = create("A");
  const ActiveZelva b = create("B");
  EXPECT_TRUE(announced_.empty());  // creating activates nothing
  ASSERT_TRUE(activate_zelva(master_, data_dir_, a.id).ok());
  ASSERT_TRUE(activate_zelva(master_, data_dir_, b.id).ok());
  const std::vector<std::string> expected = {data_dir_.string() + "|" + a.id, data_dir_.string() + "|" + b.id};
  EXPECT_EQ(announced_, expected);
}

// An unknown id fails with a message naming it, changes no flag and announces nothing.
TEST_F(StoreLifecycleTest, ActivationErrors) {
  const ActiveZelva a = create("A");
  auto missing = activate_zelva(master_, data_dir_, "z_nope_0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Zelva z_nope_0 not in registry");
  EXPECT_EQ(registry()[a.id].first, 0);
  EXPECT_TRUE(announced_.empty());
}

// A registered store whose file was removed (alone or with the whole
// `zelvas` folder) or emptied is named with its file and never made again
// as an empty store.
TEST_F(StoreLifecycleTest, AMissingOrEmptyStoreFileIsReportedAndNotMadeAgain) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* says;  // what the answer says after the file's path
  };
  // says is matched directly after the file's path, so the message must give the path and then the
  // cause.
  const Case cases[] = {
      {"file removed", [](const fs::path& p) { fs::remove(p); }, "): it was moved or removed; "},
      {"zelvas folder removed", [](const fs::path& p) { fs::remove_all(p.parent_path()); },
       "): it was moved or removed; "},
      {"file emptied", [](const fs::path& p) { fs::resize_file(p, 0); }, ") is empty: its data is gone; "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveZelva a = create("Lost");
    // Closing the pool and replacing it with an empty one leaves no connection holding the file;
    // removing -wal and -shm leaves only the damage below to decide the outcome.
    a.pool.close();
    a.pool = DbPool();
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(a.path.string() + suffix));
    c.damage(a.path);
    // Taken after the damage, so the checks below can show that activation made neither the file
    // nor the folder again.
    const bool existed = fs::exists(a.path);
    const bool folder = fs::exists(data_dir_ / "zelvas");

    auto opened = activate_zelva(master_, data_dir_, a.id);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().rfind("the file of the Zelva \"Lost\" ", 0), 0u) << opened.error();
    EXPECT_NE(opened.error().find(a.path.string() + c.says), std::string::npos) << opened.error();
    EXPECT_EQ(fs::exists(a.path), existed);
    if (existed) {
      EXPECT_EQ(fs::file_size(a.path), 0u);
    }
    EXPECT_EQ(fs::exists(data_dir_ / "zelvas"), folder) << "nor is the folder made again";
    EXPECT_EQ(registry()[a.id].first, 0);
    // The folder is put back so the next case can create its store.
    fs::create_directories(data_dir_ / "zelvas");
  }
}

// A store file whose pages past the first are damaged (its key still opens
// it) is named as damaged, not as a full disk nor as a fault to retry.
TEST_F(StoreLifecycleTest, AStoreWithDamagedPagesIsNamedAsDamaged) {
  ActiveZelva a = create("Hurt");
  a.pool.close();
  a.pool = DbPool();
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(a.path.string() + suffix));
  {
    const auto size = static_cast<std::streamoff>(fs::file_size(a.path));
    std::fstream f(a.path, std::ios::in | std::ios::out | std::ios::binary);
    // Writes one byte, 100 bytes into every 4096-byte page after the first, leaving the first page
    // as it was: a file of 12,288 bytes is changed at 4196 and 8292.
    for (std::streamoff page = 4096; page < size; page += 4096) {
      f.seekp(page + 100);
      f.put('\x5a');
    }
  }
  auto opened = activate_zelva(master_, data_dir_, a.id);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(
      opened.error().rfind("the Zelva \"Hurt\" (" + a.path.string() + ") is damaged or sealed with another key: ", 0),
      0u)
      << opened.error();
  EXPECT_NE(opened.error().find("database disk image is malformed"), std::string::npos) << opened.error();
  // The error kind marks the file as unreadable rather than as storage that is unavailable.
  EXPECT_TRUE(opened.is(ErrorKind::kUnreadableDatabase)) << opened.error();
  EXPECT_FALSE(opened.is(ErrorKind::kStorageUnavailable));
  EXPECT_EQ(registry()[a.id].first, 0);
}

// File names with a separator, an absolute path, . or .., an empty name or an embedded NUL are
// refused before anything is opened; no file appears outside the data folder and no worker starts.
TEST_F(StoreLifecycleTest, RegistryFileNamesMustBePlain) {
  const std::vector<std::string> bad = {"../outside.db",          "a/b.db", "/tmp/abs.db", ".", "..", "",
                                        std::string("a\0b.db", 6)};
  int n = 0;
  for (const auto& name : bad) {
    const std::string id = "z_bad_" + std::to_string(n++);
    ASSERT_TRUE(master_
                    .execute("INSERT INTO zelva_registry (id, display_name, file_name, owner_user_id) "
                             "VALUES (?, 'Bad', ?, 'g_u')",
                             {id, name})
                    .ok());
    auto r = activate_zelva(master_, data_dir_, id);
    ASSERT_FALSE(r.ok()) << ::testing::PrintToString(name);
    EXPECT_EQ(r.error().rfind("bad store file name: ", 0), 0u) << r.error();
    EXPECT_EQ(registry()[id].first, 0);
  }
  EXPECT_FALSE(fs::exists(data_dir_ / "outside.db"));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_TRUE(is_plain_file_name("z_a_0.db"));
  // Leading dots are allowed; only the exact names . and .. are refused.
  EXPECT_TRUE(is_plain_file_name("..db"));
}

// With no store active and none opened, the oldest by created_at is chosen; setting an earlier
// created_at on Older makes it win over Newer.
TEST_F(StoreLifecycleTest, OpenUserZelvaChoosesTheActiveThenTheLastOpenedThenTheOldest) {
  auto none = open_user_zelva(master_, data_dir_, "g_u");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());

  const ActiveZelva newer = create("Newer");
  const ActiveZelva older = create("Older");
  ASSERT_TRUE(
      master_.execute("UPDATE zelva_registry SET created_at = '2020-01-01 00:00:00' WHERE id = ?", {older.id}).ok());
  auto chosen = open_user_zelva(master_, data_dir_, "g_u");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->id, older.id);

  // Once activated, Newer is chosen because it is the active one.
  ASSERT_TRUE(activate_zelva(master_, data_dir_, newer.id).ok());
  chosen = open_user_zelva(master_, data_dir_, "g_u");
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  EXPECT_EQ((*chosen)->id, newer.id);

  // Someone else signs in who has no store: nobody's store stays active.
  auto other = open_user_zelva(master_, data_dir_, "g_v");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());
  auto active = master_.query("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1");
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_EQ(as_int(active->rows[0][0]), 0);

  // Back again, the user gets the store opened last, not the oldest.
  ASSERT_TRUE(
      master_.execute("UPDATE zelva_registry SET last_opened_at = '2021-01-01 00:00:00' WHERE id = ?", {older.id})
          .ok());
  // Newer's stamp from its activation is later than the one written for Older, so the last opened
  // store still wins.
  chosen = open_user_zelva(master_, data_dir_, "g_u");
  ASSERT_TRUE(chosen.ok() && chosen->has_value());
  EXPECT_EQ((*chosen)->id, newer.id);
}

// A user's stores other than the opened one get a worker when they hold a waiting item: pending,
// offline, or failed with failed_by_server set; extracted, plainly failed, empty, another user's
// and removed stores get none.
TEST_F(StoreLifecycleTest, TheWorkersOfAUsersOtherStoresWithItemsWaitingAreStarted) {
  const ActiveZelva opened = with_item("Opened", "g_u", "extracted");
  const ActiveZelva pending = with_item("Pending", "g_u", "pending");
  const ActiveZelva offline = with_item("Offline", "g_u", "offline");
  const ActiveZelva by_server = with_item("Failed by the server", "g_u", "failed", true);
  const ActiveZelva done = with_item("Done", "g_u", "extracted");
  const ActiveZelva failed = with_item("Failed for good", "g_u", "failed");
  const ActiveZelva empty = with_item("Empty", "g_u", nullptr);
  const ActiveZelva elses = with_item("Someone else's", "g_v", "pending");
  const ActiveZelva gone = with_item("Gone", "g_u", "pending");
  // Items corrected while they waited are taken by no worker.
  const ActiveZelva corrected = with_item("Corrected", "g_u", "offline");
  const ActiveZelva corrected_failed = with_item("Corrected after failing", "g_u", "failed", true);
  // A second, extracted patra that supersedes p_1 marks the waiting item as corrected.
  for (const ActiveZelva* z : {&corrected, &corrected_failed}) {
    ASSERT_TRUE(z->pool
                    .execute("INSERT INTO zelva_patra (id, graha_id, raw_text, extraction_status, supersedes_patra_id) "
                             "VALUES ('p_2', 'g_1', x'4b453031', 'extracted', 'p_1')")
                    .ok());
  }
  // Gone's file is removed after its pool is closed, so the call must skip it without making it
  // again.
  gone.pool.close();
  fs::remove(gone.path);
  // Creation already spawned a worker for each store; clearing leaves only the ones
  // start_waiting_stores starts.
  spawned_.clear();

  start_waiting_stores(master_, data_dir_, "g_u", opened.id);
  // Sorted, because the order in which stores are visited is not checked.
  std::sort(spawned_.begin(), spawned_.end());
  std::vector<fs::path> expected = {pending.path, offline.path, by_server.path};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(spawned_, expected);
  EXPECT_FALSE(fs::exists(gone.path));  // not made again, empty
  // None of them is made the active one.
  auto active = master_.query("SELECT COUNT(*) FROM zelva_registry WHERE is_active = 1");
  ASSERT_TRUE(active.ok()) << active.error();
  EXPECT_EQ(as_int(active->rows[0][0]), 0);
}

TEST_F(StoreLifecycleTest, OpeningAUsersStoreStartsTheWorkersOfTheirOtherStoresWithItemsWaiting) {
  const ActiveZelva opened = with_item("Opened", "g_u", "extracted");
  const ActiveZelva waiting = with_item("Waiting", "g_u", "offline");
  ASSERT_TRUE(activate_zelva(master_, data_dir_, opened.id).ok());
  // The look at the other stores runs on a thread of its own.
  struct Spawned {
    std::mutex mu;
    std::set<fs::path> paths;
  };
  auto spawned = std::make_shared<Spawned>();
  // Spawns now come from another thread, so the record is guarded by a mutex and held by a
  // shared_ptr that keeps it alive for a call after the test body ends.
  set_extractor_spawner([spawned](const DbPool& pool) {
    std::lock_guard lock(spawned->mu);
    spawned->paths.insert(pool.path());
  });
  auto chosen = open_user_zelva(master_, data_dir_, "g_u");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->id, opened.id);
  // Polls every 20 ms for up to 60 seconds, because open_user_zelva returns before the other
  // stores have been looked at.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto started = [&] {
    std::lock_guard lock(spawned->mu);
    return spawned->paths.contains(waiting.path);
  };
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(started());
  // Opening keeps Opened active, and starting Waiting's worker does not make Waiting active.
  EXPECT_EQ(registry()[opened.id].first, 1);
  EXPECT_EQ(registry()[waiting.id].first, 0);
}

// active_pool fails with a message while the slot is empty and gives the store's pool once one is
// set.
TEST_F(StoreLifecycleTest, ActivePool) {
  ActiveZelvaSlot slot;
  auto nothing = active_pool(slot);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "no active Zelva — open one first");

  slot.set(create("A"));
  auto pool = active_pool(slot);
  ASSERT_TRUE(pool.ok()) << pool.error();
  EXPECT_TRUE(pool->query("SELECT count(*) FROM zelva_dbs").ok());
}

// The check passes with no store, with a size that cannot be read and at 8,589,934,591 bytes; at
// exactly 8 × 1024³ = 8,589,934,592 bytes it refuses.
TEST(StoreCapacity, CapAtEightGibibytes) {
  TempHome home;
  const fs::path file = home.home() / "big.db";
  ActiveZelvaSlot slot;
  EXPECT_TRUE(check_zelva_capacity(slot).ok());  // nothing active

  slot.set(ActiveZelva{"z_big", "Big", file, DbPool()});
  EXPECT_TRUE(check_zelva_capacity(slot).ok());  // size unreadable
  { std::ofstream(file).put('x'); }
  fs::resize_file(file, 8'589'934'591);  // sparse
  EXPECT_TRUE(check_zelva_capacity(slot).ok());
  fs::resize_file(file, 8'589'934'592);
  auto capped = check_zelva_capacity(slot);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error(),
            "This Zelva vault has reached maximum capacity (8 GB). Please create a new Zelva to continue storing "
            "memories. ZELVA caps each .db file to keep entry-level laptops fast.");
}

// The row is read in column order: id, display name, file name, is_active, created_at,
// last_opened_at; the integer 1 becomes true, the null becomes JSON null and the quotes are
// escaped.
TEST(RegistryEntryJson, FieldsInDeclaredOrder) {
  const std::vector<SqlValue> row = {std::string("z_a_1"), std::string("A \"quoted\""),        std::string("z_a_1.db"),
                                     std::int64_t{1},      std::string("2025-01-02 03:04:05"), nullptr};
  EXPECT_EQ(to_json(registry_entry_from_row(row)).dump(),
            R"({"id":"z_a_1","display_name":"A \"quoted\"","file_name":"z_a_1.db","is_active":true,)"
            R"("created_at":"2025-01-02 03:04:05","last_opened_at":null})");
  // An entry built directly dumps its fields in the same order, with false for is_active.
  RegistryEntry e{"z", "Z", "z.db", false, "epoch_1", "epoch_2"};
  EXPECT_EQ(
      to_json(e).dump(),
      R"({"id":"z","display_name":"Z","file_name":"z.db","is_active":false,"created_at":"epoch_1","last_opened_at":"epoch_2"})");
}

}  // namespace
}  // namespace zelva::storage
