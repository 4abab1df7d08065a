// Nabha creation with template seeding, and the nabha list.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "storage/sql_value.h"
#include "tree/default_buckets.h"
#include "tree/nabha_commands.h"
#include "tree/nabha_core.h"
#include "tree/tree_fixture.h"

namespace zelva::tree {
namespace {

using testing::TreeTest;

// The fixture adds nothing to TreeTest. Each test here builds its own user, store and nabhas
// through the inherited helpers.
class NabhaCommandsTest : public TreeTest {};

// Each step clears only the refusal before it, so the next check is the one reached. A
// whitespace-only name and a 65-character name both fail while nobody is signed in, which shows
// the name is checked first.
TEST_F(NabhaCommandsTest, RefusalsComeInTheirOrder) {
  // 65 one-byte characters is one over the 64 limit.
  const std::string long_name(65, 'x');
  // The name is checked before the user and the store.
  EXPECT_EQ(create_nabha(*state_, " \t\n", std::nullopt).error(), "nabha name cannot be empty");
  EXPECT_EQ(create_nabha(*state_, long_name, std::nullopt).error(), "nabha name too long (max 64 chars)");
  // A valid name passes the name checks, so the failure moves on to the missing user.
  EXPECT_EQ(create_nabha(*state_, "Home", std::nullopt).error(), "not signed in");
  sign_in();
  // Signed in but with no store opened, the store check is now the one that fails.
  EXPECT_EQ(create_nabha(*state_, "Home", std::nullopt).error(), "no active Zelva \xE2\x80\x94 create one first");
  // list_nabhas words its missing-store refusal differently from create_nabha ("open" rather than
  // "create").
  EXPECT_EQ(list_nabhas(*state_).error(), "no active Zelva \xE2\x80\x94 open one first");
}

// The 64 limit is measured in characters, so multi-byte names may run far past 64 bytes.
TEST_F(NabhaCommandsTest, NameLimitCountsCharactersNotBytes) {
  open_new_store(sign_in());
  std::string name64, name65;
  // 64 characters make 192 bytes. A byte-based limit of 64 would refuse this name, so its
  // acceptance shows that characters are counted.
  for (int i = 0; i < 64; ++i) name64 += "\xE2\x82\xAC";  // three bytes each
  // 65 characters (195 bytes) is one character over the limit.
  name65 = name64 + "\xE2\x82\xAC";
  EXPECT_TRUE(create_nabha(*state_, name64, std::nullopt).ok());
  EXPECT_EQ(create_nabha(*state_, name65, std::nullopt).error(), "nabha name too long (max 64 chars)");
}

TEST_F(NabhaCommandsTest, TemplatesSeedTheirNodes) {
  const std::string user = sign_in();
  const std::string store_id = open_new_store(user);
  // One row per case: a name, the template word passed (nullopt means none), the word expected to
  // be stored, and the number of nodes expected to be seeded.
  const struct {
    const char* name;
    std::optional<std::string> word;
    const char* stored;  // nullptr: the word is refused
    std::int64_t nodes;
  } cases[] = {
      {"plain", std::nullopt, "empty", 0},   {"ent", "enterprise", "enterprise", 72},
      {"dev", "developer", "developer", 72}, {"none", "empty", "empty", 0},
      {"upper", "Enterprise", nullptr, 0},   {"pers", "personal", nullptr, 0},
      {"caps", "DEVELOPER", nullptr, 0},     {"odd", " developer", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = create_nabha(*state_, std::string("  ") + c.name + "\n", c.word);
    // Only the exact lowercase words are accepted. A capitalised word, an all-caps word, one with
    // a leading space, or an unknown word are all refused.
    if (c.stored == nullptr) {
      ASSERT_FALSE(made.ok());
      // The message quotes the word exactly as given, including a leading space such as the one in
      // " developer".
      EXPECT_EQ(made.error(), "template must be one of: empty, enterprise, developer (got '" + *c.word + "')");
      // A refused template leaves no nabha row with that name behind.
      EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_nabhas WHERE name = ?", {std::string(c.name)}), 0);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->name, c.name);
    // Giving no word stores "empty", the same as passing "empty" outright.
    EXPECT_EQ(made->template_word, c.stored);
    EXPECT_EQ(made->zelva_id, store_id);
    EXPECT_EQ(made->id.rfind("n_", 0), 0U);
    EXPECT_FALSE(made->created_at.empty());
    // Enterprise and developer each seed 72 nodes; empty seeds none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ?", {made->id}), c.nodes);
    // The signed-in user is recorded as the nabha's owner.
    EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_nabhas WHERE id = ? AND owner_user_id = ?", {made->id, user}), 1);
  }
}

TEST_F(NabhaCommandsTest, EnterpriseSeedingShapeAndDescriptions) {
  open_new_store(sign_in());
  auto ent = create_nabha(*state_, "Life", std::string("enterprise"));
  ASSERT_TRUE(ent.ok()) << ent.error();
  const std::string& n = ent->id;
  // Enterprise seeds 8 top-level nodes, each at depth 0 with no parent and marked as a default
  // SURYA.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND depth = 0 AND "
                  "parent_graha_id IS NULL AND is_default_surya = 1",
                  {n}),
            8);
  // Below them are 64 depth-1 nodes not marked as default: 8 + 8 × 8 = 72, the count checked in
  // the test above.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND depth = 1 AND "
                  "is_default_surya = 0",
                  {n}),
            64);
  // Every enterprise node carries a description, at both levels.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND description IS NULL", {n}), 0);
  // A sample: positions, parents and descriptions by path.
  auto rows = store().query(
      "SELECT s.name, s.position, c.name, c.position, c.description, s.description "
      "FROM zelva_graha c JOIN zelva_graha s ON c.parent_graha_id = s.id "
      "WHERE c.nabha_id = ? AND ((s.name = 'Family' AND c.name = 'Children') OR "
      "(s.name = 'Knowledge' AND c.name = 'Notes') OR (s.name = 'Identity' AND c.name = "
      "'Public Profile')) ORDER BY s.position",
      {n});
  ASSERT_TRUE(rows.ok()) << rows.error();
  // Exactly three rows means each sampled parent/child name pair occurs once in the seeded tree.
  ASSERT_EQ(rows->size(), 3U);
  const struct {
    const char* surya;
    std::int64_t surya_pos;
    const char* sub;
    std::int64_t sub_pos;
  } expected[] = {{"Family", 2, "Children", 2}, {"Identity", 5, "Public Profile", 8}, {"Knowledge", 8, "Notes", 4}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& row = rows->rows[i];
    const auto& e = expected[i];
    EXPECT_EQ(storage::as_text(row[0]), e.surya);
    EXPECT_EQ(storage::as_int(row[1]), e.surya_pos);
    EXPECT_EQ(storage::as_text(row[2]), e.sub);
    EXPECT_EQ(storage::as_int(row[3]), e.sub_pos);
    // A child's description is bucket_description keyed by "Parent/Child", e.g. "Family/Children";
    // the parent's is keyed by its bare name.
    EXPECT_EQ(storage::as_text(row[4]), bucket_description(std::string(e.surya) + "/" + e.sub).value());
    EXPECT_EQ(storage::as_text(row[5]), bucket_description(e.surya).value());
  }
}

TEST_F(NabhaCommandsTest, DeveloperSeedingHasNoDescriptions) {
  open_new_store(sign_in());
  auto dev = create_nabha(*state_, "Code", std::string("developer"));
  ASSERT_TRUE(dev.ok()) << dev.error();
  // The developer template seeds the same 72 nodes but leaves every description NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND description IS NULL", {dev->id}), 72);
  // The join checks both the parent's position (3) and the child's position (3) under it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha c JOIN zelva_graha s ON c.parent_graha_id = "
                  "s.id WHERE s.name = 'Management' AND s.position = 3 AND c.name = '1-on-1s' "
                  "AND c.position = 3 AND c.nabha_id = ?",
                  {dev->id}),
            1);
  // "CI/CD" is stored as one node name at depth 1, so a slash in a template name does not create a
  // level.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND name = 'CI/CD' AND "
                  "position = 5 AND depth = 1",
                  {dev->id}),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ? AND name = 'CLIs'", {dev->id}), 1);
}

TEST_F(NabhaCommandsTest, DuplicateNamesAreRefusedPerStore) {
  open_new_store(sign_in());
  ASSERT_TRUE(create_nabha(*state_, "Work", std::nullopt).ok());
  // " Work " trims to "Work" and collides with the existing nabha. The duplicate check runs on the
  // trimmed name, and before any seeding, even with a template given.
  EXPECT_EQ(create_nabha(*state_, " Work ", std::string("enterprise")).error(),
            "a nabha named 'Work' already exists in this Zelva");
  // "work" differs from "Work" in case only, and the store takes it as a separate name.
  EXPECT_TRUE(create_nabha(*state_, "work", std::nullopt).ok());  // letter case counts
  // The refused attempt seeded nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha"), 0);
  // Another store takes the same name.
  open_new_store(state_->session->get()->user_id, "Other");
  // open_new_store made "Other" the active store, since "Work" would otherwise be refused as
  // above.
  EXPECT_TRUE(create_nabha(*state_, "Work", std::nullopt).ok());
}

TEST_F(NabhaCommandsTest, SeedingFailureNamesTheNodeAndKeepsWhatWasWritten) {
  open_new_store(sign_in());
  // insert_nabha writes the nabha row only, with no seeded nodes.
  const std::string nabha = insert_nabha("Broken");
  // A top-level node already at position 3 makes the third SURYA's insert fail.
  insert_node(nabha, std::nullopt, 0, 3);
  // seed_nabha is run on its own, outside create_nabha, to see what it leaves when an insert
  // fails.
  auto seeded =
      store().with_connection([&](storage::Connection& c) { return seed_nabha(c, nabha, TemplateKind::Enterprise); });
  ASSERT_FALSE(seeded.ok());
  // The error starts with the kind and name of the node whose insert failed.
  EXPECT_EQ(seeded.error().rfind("seed SURYA Health: ", 0), 0U) << seeded.error();
  // The 1 pre-inserted node plus 18 seeded ones: 18 fits the first two SURYAs with their eight
  // children each (2 × 9). seed_nabha by itself does not undo these writes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ?", {nabha}), 1 + 18);
}

// A process killed at a chosen seeded insert leaves no trace of the nabha once
// the store is opened again, and the same name is then created whole.
TEST_F(NabhaCommandsTest, AProcessKilledWhileSeedingLeavesNoHalfNabha) {
  const std::string user = sign_in();
  const std::string zelva_id = open_new_store(user);
  const std::filesystem::path path = store().path();
  // The three kill points are the first seeded insert, one partway through, and the 72nd, which is
  // the last.
  for (const std::int64_t kill_at : {std::int64_t{1}, std::int64_t{21}, std::int64_t{72}}) {
    SCOPED_TRACE(kill_at);
    // insert_nabha runs in a forked child, so SIGKILL ends that process alone, with no chance to
    // clean up.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // The child opens its own pool on the store's file rather than sharing the parent's
      // connections.
      auto pool = storage::open_encrypted_pool(path, 1);
      if (!pool.ok()) _exit(2);
      (void)tree::insert_nabha(*pool, {zelva_id, user, "Work", TemplateKind::Enterprise}, [&](std::int64_t seeded) {
        if (seeded == kill_at) std::raise(SIGKILL);
      });
      // Reaching this line means no kill happened; exit 3 then fails the WIFSIGNALED check below.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    ASSERT_EQ(WTERMSIG(status), SIGKILL);

    // A fresh open sees only what reached the file. Zero nabhas and zero nodes mean the nabha row
    // and its nodes land together or not at all.
    auto reopened = storage::open_encrypted_pool(path, 1);
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    for (const char* sql : {"SELECT COUNT(*) FROM zelva_nabhas", "SELECT COUNT(*) FROM zelva_graha"}) {
      auto rows = reopened->query(sql);
      ASSERT_TRUE(rows.ok()) << rows.error();
      EXPECT_EQ(storage::as_int(rows->rows.front()[0]), 0) << sql;
    }
    reopened->close();
  }
  // After three killed attempts the same name is created whole, so nothing left behind blocks the
  // duplicate check.
  auto made = create_nabha(*state_, "Work", std::string("enterprise"));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM zelva_graha WHERE nabha_id = ?", {made->id}), 72);
}

TEST_F(NabhaCommandsTest, ListsEveryNabhaOldestFirstWithoutASignedInUser) {
  open_new_store(sign_in());
  ASSERT_TRUE(create_nabha(*state_, "first", std::nullopt).ok());
  ASSERT_TRUE(create_nabha(*state_, "second", std::string("developer")).ok());
  // Backdating "second" makes it the oldest although it was created last, so the order comes from
  // created_at rather than from insertion.
  ASSERT_TRUE(store()
                  .execute("UPDATE zelva_nabhas SET created_at = '2000-01-01 00:00:00' "
                           "WHERE name = 'second'")
                  .ok());
  // With the session cleared, listing still works; it needs only an active store.
  state_->session->set(std::nullopt);
  auto listed = list_nabhas(*state_);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].name, "second");
  EXPECT_EQ((*listed)[1].name, "first");
  // The first seven characters of the serialised entry are the opening of the "id" key.
  EXPECT_EQ(to_json((*listed)[0]).dump().substr(0, 7), "{\"id\":\"");
  auto keys = to_json((*listed)[0]);
  std::vector<std::string> order;
  // The keys come out in this fixed, non-alphabetical order, and template_word is serialised under
  // the key "template".
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "zelva_id", "name", "template", "created_at"}));
}

}  // namespace
}  // namespace zelva::tree
