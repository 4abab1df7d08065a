// Template vocabulary, the built-in SURYA and sub-sphere tables and the
// built-in node descriptions.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "platform/text.h"
#include "tree/default_buckets.h"
#include "tree/template_kind.h"
#include "tree/template_tables.h"

namespace zelva::tree {
namespace {

// Only the three lowercase words, exactly as written, name a kind. Any other case, surrounding
// space, short form, non-ASCII spelling or empty word gets the same message with the word quoted.
TEST(TemplateKindTest, OnlyTheThreeWordsAsWrittenNameAKind) {
  const struct {
    const char* word;
    std::optional<TemplateKind> kind;
  } cases[] = {
      {"empty", TemplateKind::Empty},
      {"enterprise", TemplateKind::Enterprise},
      {"developer", TemplateKind::Developer},
      {"EMPTY", std::nullopt},
      {"Developer", std::nullopt},
      {" developer", std::nullopt},
      {"empty ", std::nullopt},
      {"personal", std::nullopt},
      {"", std::nullopt},
      {"dev", std::nullopt},
      {"\xC3\xA9mpty", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("word '") + c.word + "'");
    const auto kind = parse_template_kind(c.word);
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << kind.error();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error(),
                std::string("template must be one of: empty, enterprise, developer (got '") + c.word + "')");
    }
  }
  // A long word is shown by its first 80 characters.
  EXPECT_EQ(parse_template_kind(std::string(80, 'w') + std::string(10'000, 'x')).error(),
            "template must be one of: empty, enterprise, developer (got '" + std::string(80, 'w') + "')");
}

TEST(TemplateKindTest, CanonicalWordsAndLabels) {
  EXPECT_EQ(canonical_word(TemplateKind::Empty), "empty");
  EXPECT_EQ(canonical_word(TemplateKind::Enterprise), "enterprise");
  EXPECT_EQ(canonical_word(TemplateKind::Developer), "developer");
  EXPECT_EQ(template_label(TemplateKind::Empty), "Empty (0 nodes)");
  EXPECT_EQ(template_label(TemplateKind::Enterprise),
            "Enterprise (8 SURYAs + 64 sub-spheres \xE2\x80\x94 human/lifestyle)");
  EXPECT_EQ(template_label(TemplateKind::Developer), "Developer (8 SURYAs + 64 sub-spheres \xE2\x80\x94 SDLC)");
  // Each canonical word parses back to its own kind.
  for (auto kind : {TemplateKind::Empty, TemplateKind::Enterprise, TemplateKind::Developer}) {
    EXPECT_EQ(parse_template_kind(canonical_word(kind)).value(), kind);
  }
}

TEST(TemplateTablesTest, EachKindHasItsTables) {
  // The Empty kind has no tables at all.
  EXPECT_TRUE(template_suryas(TemplateKind::Empty).empty());
  EXPECT_TRUE(template_subspheres(TemplateKind::Empty).empty());
  for (auto kind : {TemplateKind::Enterprise, TemplateKind::Developer}) {
    auto suryas = template_suryas(kind);
    ASSERT_EQ(suryas.size(), 8U);
    ASSERT_EQ(template_subspheres(kind).size(), 8U);
    // Positions start at 1, so index i holds position i + 1.
    for (std::size_t i = 0; i < suryas.size(); ++i) EXPECT_EQ(suryas[i].position, i + 1);
  }
  EXPECT_EQ(template_suryas(TemplateKind::Enterprise)[7].name, "Knowledge");
  EXPECT_EQ(template_suryas(TemplateKind::Developer)[4].name, "Infrastructure");
  // Both indexes start at zero, so [4][7] is the fifth SURYA's eighth sub-sphere.
  EXPECT_EQ(ENTERPRISE_SUBSPHERES[4][7], "Public Profile");
  EXPECT_EQ(DEVELOPER_SUBSPHERES[2][2], "1-on-1s");
  EXPECT_EQ(DEVELOPER_SUBSPHERES[4][4], "CI/CD");
  // Tooling keeps the built-in names (not the schema table's IDE, CLI, Editor Plugins…).
  EXPECT_EQ(DEVELOPER_SUBSPHERES[7][4], "CLIs");
  EXPECT_EQ(DEVELOPER_SUBSPHERES[7][7], "Scripts");
}

// The expected list is each SURYA followed by its eight "SURYA/sub" paths. That gives 8 + 8 × 8 =
// 72 buckets, which must appear in this exact order.
TEST(DefaultBucketsTest, CoverEveryEnterprisePathInOrderOnce) {
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < ENTERPRISE_SURYAS.size(); ++i) {
    const std::string surya(ENTERPRISE_SURYAS[i].name);
    expected.push_back(surya);
    for (auto sub : ENTERPRISE_SUBSPHERES[i]) expected.push_back(surya + "/" + std::string(sub));
  }
  const auto& buckets = default_buckets();
  ASSERT_EQ(buckets.size(), 72U);
  std::set<std::string> descriptions;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    EXPECT_EQ(buckets[i].path, expected[i]);
    const auto& d = buckets[i].description;
    // Each description must be valid UTF-8, between 46 and 186 code points long, on one line, free
    // of surrounding whitespace, and different from every other description.
    EXPECT_TRUE(platform::is_valid_utf8(d)) << buckets[i].path;
    const auto length = platform::count_code_points(d);
    EXPECT_GE(length, 46U) << buckets[i].path;
    EXPECT_LE(length, 186U) << buckets[i].path;
    EXPECT_EQ(d.find('\n'), std::string::npos) << buckets[i].path;
    EXPECT_EQ(platform::trim(d), d) << buckets[i].path;
    EXPECT_TRUE(descriptions.insert(d).second) << "duplicate description at " << buckets[i].path;
  }
}

TEST(DefaultBucketsTest, LookupIsExactAndCaseSensitive) {
  EXPECT_EQ(bucket_description("Work"), "Career, employment, professional projects, work life.");
  EXPECT_EQ(bucket_description("Family/Children"),
            "Kids and parenting \xE2\x80\x94 school assignments, NJSLA test prep, math worksheets, "
            "homework help, sports, parent-teacher conferences, college planning, kid's "
            "milestones, child psychology.");
  EXPECT_EQ(bucket_description("Knowledge/Notes"),
            "Your own personal study notes \xE2\x80\x94 adult learning jottings, research "
            "scratchpad, half-formed ideas, conference notes. NOT for children's schoolwork (use "
            "Family/Children for kid's homework).");
  EXPECT_TRUE(bucket_description("Work/Day Job").has_value());
  EXPECT_TRUE(bucket_description("Knowledge/Courses").has_value());
  // Lookup needs the exact path. A lower-cased word, a wrong SURYA, a missing, extra or trailing
  // space, an empty path and "/" all find nothing.
  for (const char* missing :
       {"work", "Projects", "Training/Courses", "Work/DayJob", "Work/ Day Job", "Work/Day Job ", "", "/"}) {
    EXPECT_FALSE(bucket_description(missing).has_value()) << missing;
  }
}

}  // namespace
}  // namespace zelva::tree
