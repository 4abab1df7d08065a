// Reading the model's answer into groups and facts, and the pronoun pass.
#include "ai/extraction_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace zelva::ai {
namespace {

// Every unreadable-answer error starts with this, followed by the head of the raw answer.
constexpr const char* kHead = "v4 parse failed; raw response head: ";

// Makes `fact_fields` the only fact of one group, so each bad case below differs from a valid
// reply in just that field.
std::string one_fact_reply(const std::string& fact_fields) {
  return R"({"groups":[{"source_text":"s","ashrus":[{)" + fact_fields + R"(}]}]})";
}

TEST(V4Reply, ReadsEveryFieldInAnyOrderAndSkipsUnknownKeys) {
  const std::string answer = R"({
    "extra": {"nested": [1, 2, {"x": null}]},
    "groups": [
      {
        "ashrus": [
          { "original_pronoun": "her", "unresolved_role": "karma_object", "pronoun_unresolved": true,
            "gurut_personal": -3, "vakya_type": "whatever", "kala_time": "Q1",
            "adhikarana_location": "Berlin", "apadana_source": "HQ", "sampradana_recipient": "team",
            "karana_instrument": "CI", "kriya_verb": "ship", "karma_object": null,
            "karta_actor": "Teodan Halvik", "confidence": 0.9 },
          {}
        ],
        "source_text": "Teodan shipped it.",
        "topic_summary": "Release"
      },
      { "topic_summary": null }
    ]
  })";
  // Keys arrive shuffled, and an unknown "extra" key holds nested arrays, objects and null; all of
  // it is skipped. karma_object given as null ends equal to the default in `want`, the same as an
  // absent key.
  auto reply = parse_v4_reply(answer);
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_EQ(reply->groups.size(), 2u);

  const V4Group& g = reply->groups[0];
  EXPECT_EQ(g.topic_summary, "Release");
  EXPECT_EQ(g.source_text, "Teodan shipped it.");
  ASSERT_EQ(g.ashrus.size(), 2u);
  ScrubbedAshru want;
  want.karta_actor = "Teodan Halvik";
  want.kriya_verb = "ship";
  want.karana_instrument = "CI";
  want.sampradana_recipient = "team";
  want.apadana_source = "HQ";
  want.adhikarana_location = "Berlin";
  want.kala_time = "Q1";
  want.vakya_type = "whatever";  // not checked against the six types here
  want.gurut_personal = -3;      // nor clamped
  want.pronoun_unresolved = true;
  want.unresolved_role = "karma_object";
  want.original_pronoun = "her";
  EXPECT_EQ(g.ashrus[0], want);
  // An empty object `{}` reads as a fact equal to a default-constructed one.
  EXPECT_EQ(g.ashrus[1], ScrubbedAshru{});  // every field defaulted

  // A group without source_text or ashrus reads as empty text and no facts.
  EXPECT_EQ(reply->groups[1].topic_summary, std::nullopt);
  EXPECT_EQ(reply->groups[1].source_text, "");
  EXPECT_TRUE(reply->groups[1].ashrus.empty());
}

TEST(V4Reply, SliceRunsFromTheFirstOpeningToTheLastClosingBrace) {
  // The braces inside the string value fall within the slice, so they do no harm; only the
  // outermost '{' and '}' of the whole answer decide the slice.
  const std::string object = R"({"groups":[{"source_text":"a {braced} text"}]})";
  // Fenced code blocks and prose without braces around the object are fine.
  for (const std::string& answer : {object, "```json\n" + object + "\n```", "Here it is:\n" + object + "\nDone."}) {
    auto reply = parse_v4_reply(answer);
    ASSERT_TRUE(reply.ok()) << answer << " → " << reply.error();
    EXPECT_EQ(reply->groups[0].source_text, "a {braced} text");
  }

  // Prose with a brace before the object, a brace after it, two objects, or
  // braces in the wrong order: unreadable, and no narrower slice is tried.
  for (const std::string& answer : {"Result {A}\n" + object, object + "\nNote: done}", object + " " + object,
                                    std::string("} no object {"), std::string("{"), std::string("")}) {
    // Traced: for "Result {A}\n" + object the slice begins at the '{' of "{A}" and is no valid
    // JSON. For two objects it spans both, and "} no object {" has its last '}' before its first
    // '{'. One slice only is tried, so each fails.
    auto reply = parse_v4_reply(answer);
    ASSERT_FALSE(reply.ok()) << answer;
    EXPECT_EQ(reply.error().rfind(kHead, 0), 0u) << reply.error();
  }
}

// The head is cut by code points, not bytes. A 200-character Latin answer keeps its first 80, 100
// two-byte 'ж' keep 80 of them (160 bytes), and an answer under 80 is kept whole.
TEST(V4Reply, HeadOfAnUnreadableAnswerIsEightyCharacters) {
  const std::string latin(200, 'x');
  auto reply = parse_v4_reply(latin);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), kHead + std::string(80, 'x'));

  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "ж";  // two bytes each
  reply = parse_v4_reply(cyrillic);
  ASSERT_FALSE(reply.ok());
  std::string head;
  for (int i = 0; i < 80; ++i) head += "ж";
  EXPECT_EQ(reply.error(), kHead + head);

  reply = parse_v4_reply("short");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), std::string(kHead) + "short");
}

// Fact keys at the top level are not taken as a group, so such an object also reads as having zero
// groups.
TEST(V4Reply, NoGroupsIsItsOwnError) {
  // Any object whose known keys are of the right types reads; without groups it fails.
  for (const char* answer : {R"({"groups":[]})", "{}", R"({"karta_actor":"Teodan","kriya_verb":"ship"})"}) {
    auto reply = parse_v4_reply(answer);
    ASSERT_FALSE(reply.ok()) << answer;
    EXPECT_EQ(reply.error(), "v4 returned zero groups") << answer;
  }
}

// The types are strict. The weight must be an integer literal within int64, so 7.5, 7.0, "7", true
// and 2^63 all fail. The flag must be a real boolean, so null, 1 and "false" fail. A key repeated
// at any level fails instead of taking either value.
TEST(V4Reply, WrongTypesAndRepeatedKeysMakeTheWholeAnswerUnreadable) {
  const std::string bad[] = {
      one_fact_reply(R"("gurut_personal":7.5)"),
      one_fact_reply(R"("gurut_personal":"7")"),
      one_fact_reply(R"("gurut_personal":7.0)"),
      one_fact_reply(R"("gurut_personal":true)"),
      one_fact_reply(R"("gurut_personal":9223372036854775808)"),
      one_fact_reply(R"("karta_actor":42)"),
      one_fact_reply(R"("kala_time":["Q1"])"),
      one_fact_reply(R"("pronoun_unresolved":null)"),
      one_fact_reply(R"("pronoun_unresolved":1)"),
      one_fact_reply(R"("pronoun_unresolved":"false")"),
      one_fact_reply(R"("karta_actor":"A","karta_actor":"B")"),
      R"({"groups":null})",
      R"({"groups":{}})",
      R"({"groups":[{"source_text":null}]})",
      R"({"groups":[{"ashrus":null}]})",
      R"({"groups":[{"topic_summary":1}]})",
      R"({"groups":["not a group"]})",
      R"({"groups":[{"ashrus":["not a fact"]}]})",
      R"({"groups":[{"source_text":"a","source_text":"b"}]})",
      R"({"groups":[{"source_text":"a"}],"groups":[{"source_text":"b"}]})",
  };
  for (const std::string& answer : bad) {
    auto reply = parse_v4_reply(answer);
    ASSERT_FALSE(reply.ok()) << answer;
    // These answers are ASCII, so the 80-code-point head equals the first 80 bytes.
    EXPECT_EQ(reply.error(), kHead + answer.substr(0, 80)) << answer;
  }

  // The extremes of a signed 64-bit weight still read.
  auto reply = parse_v4_reply(one_fact_reply(R"("gurut_personal":-9223372036854775808)"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->groups[0].ashrus[0].gurut_personal, INT64_MIN);
  reply = parse_v4_reply(one_fact_reply(R"("gurut_personal":9223372036854775807)"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->groups[0].ashrus[0].gurut_personal, INT64_MAX);
}

// Runs the pronoun pass over a one-fact group and returns that fact.
ScrubbedAshru resolved(ScrubbedAshru fact, const std::string& user = "Teodan") {
  V4Group g;
  g.ashrus.push_back(std::move(fact));
  resolve_pronouns(g, user);
  return g.ashrus[0];
}

TEST(PronounPass, FirstPersonBecomesTheUserAndThirdPersonIsCleared) {
  ScrubbedAshru f;
  // " Me " is trimmed and lower-cased before matching, then replaced whole by the user name.
  f.karta_actor = " Me ";
  f.karma_object = "Her";
  auto out = resolved(f);
  EXPECT_EQ(out.karta_actor, "Teodan");
  EXPECT_EQ(out.karma_object, std::nullopt);
  EXPECT_TRUE(out.pronoun_unresolved);
  // The pronoun is recorded in its trimmed lower-case form ("Her" becomes "her"), and the role is
  // the name of the field it came from.
  EXPECT_EQ(out.original_pronoun, "her");
  EXPECT_EQ(out.unresolved_role, "karma_object");

  // Only the first third-person field in role order is recorded; all are cleared.
  f = {};
  f.karta_actor = "he";
  f.karma_object = "them";
  // "This Person" is matched as a third-person form as well.
  f.adhikarana_location = "This Person";
  out = resolved(f);
  EXPECT_EQ(out.karta_actor, std::nullopt);
  EXPECT_EQ(out.karma_object, std::nullopt);
  EXPECT_EQ(out.adhikarana_location, std::nullopt);
  EXPECT_EQ(out.original_pronoun, "he");
  EXPECT_EQ(out.unresolved_role, "karta_actor");

  // Every role field is looked at; full Unicode trimming and lower-casing.
  f = {};
  // No-break space (U+00A0) and em space (U+2003) are trimmed like ASCII spaces, so "WE" matches
  // "we".
  f.kriya_verb = "\u00a0WE\u2003";
  f.karana_instrument = "my";
  f.sampradana_recipient = "US";
  f.apadana_source = "Our";
  f.adhikarana_location = "myself";
  out = resolved(f, " Ana ");
  for (const auto* v : {&out.kriya_verb, &out.karana_instrument, &out.sampradana_recipient, &out.apadana_source,
                        &out.adhikarana_location}) {
    EXPECT_EQ(*v, " Ana ");  // a copy of the name, as stored
  }
  // Replacing first-person values alone never sets the unresolved flag.
  EXPECT_FALSE(out.pronoun_unresolved);
}

TEST(PronounPass, ModelMarkedFactsKeepTheirRecordAndOtherValuesStay) {
  ScrubbedAshru f;
  f.pronoun_unresolved = true;
  f.original_pronoun = "it";
  f.unresolved_role = "apadana_source";
  f.karta_actor = "She";
  f.karma_object = " I think ";  // whole values only, kept untrimmed
  f.kala_time = "me";            // not a role field
  f.vakya_type = "they";
  f.gurut_personal = 3;
  auto out = resolved(f);
  EXPECT_EQ(out.karta_actor, std::nullopt);
  EXPECT_EQ(out.original_pronoun, "it");
  EXPECT_EQ(out.unresolved_role, "apadana_source");
  EXPECT_EQ(out.karma_object, " I think ");
  EXPECT_EQ(out.kala_time, "me");
  EXPECT_EQ(out.vakya_type, "they");
  EXPECT_EQ(out.gurut_personal, 3);
}

}  // namespace
}  // namespace zelva::ai
