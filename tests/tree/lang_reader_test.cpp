/*
 * Tests the ZelvaLang command reader, its text helpers and the JSON form of results. read_query
 * turns a typed line into a LangCommand with a kind, a first and second argument and an optional
 * template word. Case-insensitive matching lower-cases each code point on its own, yet every cut
 * is taken from the typed text, so characters whose lower-case form has a different byte length
 * must not shift a cut. The table tests run each case under SCOPED_TRACE, so a failure names its
 * input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tree/lang_reader.h"
#include "tree/lang_result.h"
#include "tree/lang_text.h"

namespace zelva::tree {
namespace {

using Kind = LangCommandKind;

// One expected reading of a line. Fields left at their defaults expect an empty first and second
// and no template word, so every case checks all four outputs.
struct ReadCase {
  const char* line;
  Kind kind;
  const char* first = "";
  const char* second = "";
  std::optional<std::string> template_word = std::nullopt;
};

TEST(LangReader, LinesReadAsTheirCommands) {
  // Cases worth tracing: "address book to Work" reads as add because the "add" prefix needs no
  // word boundary, which leaves "ress book" before the last " to ". In "create graha “A” under “B
  // under C”" the cut falls at the last " under ", so neither side is a whole quoted pair and both
  // keep their stray quotes.
  const ReadCase cases[] = {
      {"", Kind::kEmpty},
      {" \t\n\u3000 ", Kind::kEmpty},
      {"  HELP  ", Kind::kHelp},
      {"?", Kind::kHelp},
      {"help me", Kind::kUnrecognized},
      {"list nabhas", Kind::kUnrecognized},
      {"List Zelvas", Kind::kListZelvas},
      {"show zelvas", Kind::kListZelvas},
      {"list  zelvas", Kind::kUnrecognized},
      {"Show Suryas", Kind::kListSuryas},
      {"list suryas", Kind::kListSuryas},
      {"list suryas now", Kind::kUnrecognized},
      // create zelva: a name and an optional, never unquoted template word.
      {"create zelva", Kind::kUnrecognized},
      {"create zelva \u201C\u201D", Kind::kUnrecognized},
      {"create zelva Home", Kind::kCreateZelva, "Home"},
      {"Create Zelva \u201CHome\u201D with template Developer", Kind::kCreateZelva, "Home", "", "Developer"},
      {"create zelva 'a with template b' with template  x ", Kind::kCreateZelva, "a with template b", "", "x"},
      {"create zelvas", Kind::kCreateZelva, "s"},
      // open zelva: the name may be empty inside quotes.
      {"open zelvas", Kind::kOpenZelva, "s"},
      {"open zelva \u201C\u201D", Kind::kOpenZelva, ""},
      {"OPEN ZELVA  \u00ABHome\u00BB", Kind::kOpenZelva, "Home"},
      {"open zelva", Kind::kUnrecognized},
      {"list children of \u201CHealth\u201D", Kind::kListChildren, "Health"},
      {"list children ofHealth", Kind::kListChildren, "Health"},
      {"list children of \"\"", Kind::kUnrecognized},
      {"create nabha \u201CWork\u201D with template Enterprise", Kind::kCreateNabha, "Work", "", "Enterprise"},
      {"create nabha \u201CWork\u201D with template \u201Centerprise\u201D", Kind::kCreateNabha, "Work", "",
       "\u201Centerprise\u201D"},
      {"create nabha \u201C  \u201D", Kind::kCreateNabha, "  "},
      {"create nabha Scratch", Kind::kCreateNabha, "Scratch"},
      {"create surya \u201CTravel\u201D", Kind::kCreateSurya, "Travel"},
      {"create surya \u201C\u201D", Kind::kUnrecognized},
      // Infix commands cut at the last occurrence in the typed text.
      {"create graha \u201CLife under water\u201D under Ocean", Kind::kCreateGraha, "Life under water", "Ocean"},
      {"create graha \u201CA\u201D under \u201CB under C\u201D", Kind::kCreateGraha, "\u201CA\u201D under \u201CB",
       "C\u201D"},
      {"create graha X under", Kind::kUnrecognized},
      {"summary \u00ABHealth\u00BB", Kind::kSummary, "Health"},
      {"summary \u201CHealth\u201D", Kind::kSummary, "Health"},
      {"summary \u201CHealth'", Kind::kSummary, "\u201CHealth'"},
      {"summary \"\"\"", Kind::kSummary, "\""},
      {"summary \"", Kind::kSummary, "\""},
      {"SUMMARY \u00C9LAN", Kind::kSummary, "\u00C9LAN"},
      {"add \u201Cmeet at 5 to 6\u201D to Work", Kind::kAdd, "meet at 5 to 6", "Work"},
      {"add \u201Ca to b\u201D to \u201CX\u201D", Kind::kAdd, "a to b", "X"},
      {"address book to Work", Kind::kAdd, "ress book", "Work"},
      {"add \u201C   \u201D to Work", Kind::kAdd, "   ", "Work"},
      {"add \u201CCall mum\nabout Sunday\u201D to Spouse", Kind::kAdd, "Call mum\nabout Sunday", "Spouse"},
      {"add x  to  y", Kind::kAdd, "x", "y"},
      {"add x to", Kind::kUnrecognized},
      {"find \u201CMUM\u201D in Family", Kind::kFind, "MUM", "Family"},
      {"FIND zzz IN Family", Kind::kFind, "zzz", "Family"},
      {"rename \u201CWork\u201D to \u201CJob\u201D", Kind::kRename, "Work", "Job"},
      {"rename \u2018A\u2019 TO `B`", Kind::kRename, "A", "B"},
      {"delete \u201CDiet\u201D", Kind::kDelete, "Diet"},
      {"deleted", Kind::kDelete, "d"},
      {"delete", Kind::kUnrecognized},
      // Characters whose lower-case form has another length before the keyword.
      {"add \u0130stanbul trip to Spouse", Kind::kAdd, "\u0130stanbul trip", "Spouse"},
      {"create graha \u0130\u0130\u0130 under \u0130X", Kind::kCreateGraha, "\u0130\u0130\u0130", "\u0130X"},
      {"find \u212Aelvin IN \u212Ailn", Kind::kFind, "\u212Aelvin", "\u212Ailn"},
      {"\u0130\u0130 add", Kind::kUnrecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const LangCommand got = read_query(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.first, c.first);
    EXPECT_EQ(got.second, c.second);
    // Compared as optionals, so an expected nullopt fails on a present but empty template word.
    EXPECT_EQ(got.template_word, c.template_word);
  }
}

// Each code point is mapped alone with no context rules, and bytes that are not valid UTF-8 pass
// through unchanged.
TEST(LangText, FullLowerCasingCodePointByCodePoint) {
  EXPECT_EQ(lower_case("\u0130"), "i\u0307");  // capital I with dot: two code points
  EXPECT_EQ(lower_case("\u212A"), "k");        // Kelvin sign: one byte
  EXPECT_EQ(lower_case("\u00C9LAN"), "\u00E9lan");
  EXPECT_EQ(lower_case("\u03A3\u03A3"), "\u03C3\u03C3");  // no final-sigma context
  EXPECT_EQ(lower_case("A\xFF"
                       "B"),
            "a\xFF"
            "b");  // ill-formed byte kept
  // equals_ci and contains_ci match on the lower-cased forms of both texts.
  EXPECT_TRUE(equals_ci("\u00C9lan", "\u00C9LAN"));
  EXPECT_TRUE(contains_ci("Call mum about Sunday", "MUM"));
  EXPECT_FALSE(contains_ci("Call mum", "zzz"));
}

// Matching runs on lower-cased text but the pieces are cut from the original. İ grows from two
// bytes to three when lowered, and the Kelvin sign shrinks from three bytes to one, so byte
// offsets must be mapped back to the typed text.
TEST(LangText, CutsLandInTheTypedText) {
  // The keyword after a character that grows when lower-cased.
  auto split = split_last_keyword_ci("\u0130\u0130 TO x to y", " to ");
  ASSERT_TRUE(split);
  // The upper-case " TO " also matches, but the split uses the last match, so "İİ TO x" stays
  // exactly as typed.
  EXPECT_EQ(split->first, "\u0130\u0130 TO x");
  EXPECT_EQ(split->second, "y");
  // … and after one that shrinks.
  split = split_last_keyword_ci("\u212A\u212A Under z", " under ");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, "\u212A\u212A");
  EXPECT_EQ(split->second, "z");
  // The Kelvin sign lowers to "k" and so matches the keyword's first letter; the space before
  // "scale" is dropped from the remainder.
  EXPECT_EQ(strip_prefix_ci("\u212Aelvin scale", "kelvin"), std::optional<std::string>("scale"));
  // A match that ends inside one code point's lower-case form is no match.
  EXPECT_FALSE(split_last_keyword_ci("x\u0130y", "i"));
  // İ lowers to "i" plus a combining dot, so "i" would end partway through that code point's
  // lower-case form and is rejected.
  EXPECT_FALSE(strip_prefix_ci("\u0130stanbul", "i"));
  EXPECT_FALSE(strip_prefix_ci("add", "add"));  // the text must go on after the keyword
  // Whitespace after the keyword is stripped from the remainder, including the ideographic space
  // U+3000.
  EXPECT_EQ(strip_prefix_ci("add \u3000 x", "ADD"), std::optional<std::string>("x"));
  EXPECT_FALSE(split_last_keyword_ci("abc", " to "));
}

// Only a matched opening and closing mark of one kind is removed. Reversed guillemets or mixed
// marks leave the text unchanged, and a lone quote stays. Whitespace outside the pair goes with
// it, while whitespace inside is kept. Three quotes lose only the outer two.
TEST(LangText, UnquoteRemovesOnePairOfOneKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"a\"", "a"},
      {"'a'", "a"},
      {"`a`", "a"},
      {"\u00ABa\u00BB", "a"},
      {"\u201Ca\u201D", "a"},
      {"\u2018a\u2019", "a"},
      {"  \"  a  \"  ", "  a  "},
      {"\"a", "\"a"},
      {"\u201Ca\"", "\u201Ca\""},
      {"\u00BBa\u00AB", "\u00BBa\u00AB"},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"\"\"", "\""},
      {"\"\"a\"\"", "\"a\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unquote(in), out);
  }
}

// Top-level keys keep the order ok, message, view, rows. Keys inside rows, nested ones included,
// come out sorted by byte value, so "Alpha" comes before "alpha".
TEST(LangResult, JsonKeysInDeclaredOrderRowsSorted) {
  LangResult r{true, "m", "summary", nlohmann::json::object()};
  r.rows["zeta"] = 1;
  r.rows["Alpha"] = nlohmann::json::object({{"b", 1}, {"a", 2}});
  r.rows["alpha"] = "x";
  EXPECT_EQ(to_json(r).dump(),
            R"({"ok":true,"message":"m","view":"summary","rows":{"Alpha":{"a":2,"b":1},"alpha":"x","zeta":1}})");
  // plain_result gives ok false, view "plain" and an empty rows object.
  EXPECT_EQ(to_json(plain_result("empty content")).dump(),
            R"({"ok":false,"message":"empty content","view":"plain","rows":{}})");
  const LangResult help = help_result();
  EXPECT_TRUE(help.ok);
  EXPECT_EQ(help.message, "ZelvaLang commands");
  EXPECT_EQ(help.view, "summary");
  // The help text holds sixteen command lines. The checks fix index 2 and the last one, index 15,
  // to their exact text.
  ASSERT_EQ(help.rows.at("commands").size(), 16u);
  EXPECT_EQ(help.rows["commands"][2], "create zelva \"Name\"   (Zelva is just the encrypted DB)");
  EXPECT_EQ(help.rows["commands"][15], "delete \"X\"  (cascades; default SURYAs cannot be deleted)");
}

}  // namespace
}  // namespace zelva::tree
