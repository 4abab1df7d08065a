// The generation model's answer to the extraction prompt: topic groups, each
// with the facts (ashrus) of its sentences in the kaaraka roles, and the
// pronoun pass that names the active user and clears third-person words for
// later review.
//
// Reading rules shared by the three records: keys in any order; an unknown key
// is skipped with its value; a key given twice, or a value of the wrong JSON
// type (including null in a field that is not optional), makes the whole
// answer unreadable. Nothing is compared with the prompt's rules here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zelva::ai {

// What one extraction needs, made by the worker once per cycle.
struct ExtractionSettings {
  std::string model;        // the generation model's tag, e.g. "gemma3:4b"
  std::string active_user;  // replaces first-person words; never empty ("User" by default)
};

// One fact as the model wrote it. The columns of the same names in zelva_ashru
// receive these fields.
struct ScrubbedAshru {
  std::optional<std::string> karta_actor;
  std::optional<std::string> karma_object;
  std::optional<std::string> kriya_verb;
  std::optional<std::string> karana_instrument;
  std::optional<std::string> sampradana_recipient;
  std::optional<std::string> apadana_source;
  std::optional<std::string> adhikarana_location;
  std::optional<std::string> kala_time;
  std::optional<std::string> vakya_type;
  std::optional<std::int64_t> gurut_personal;
  bool pronoun_unresolved = false;
  std::optional<std::string> unresolved_role;
  std::optional<std::string> original_pronoun;

  bool operator==(const ScrubbedAshru&) const = default;
};

// One topic group: a summary, the slice of the input it covers, its facts.
struct V4Group {
  std::optional<std::string> topic_summary;
  std::string source_text;
  std::vector<ScrubbedAshru> ashrus;
};

// The whole answer: its groups in reply order.
struct V4Response {
  std::vector<V4Group> groups;
};

// The role fields the pronoun pass looks at, in the order it looks at them
// (kala_time is not a role field).
inline constexpr std::array<const char*, 7> kRoleFields = {
    "karta_actor",          "karma_object",   "kriya_verb",          "karana_instrument",
    "sampradana_recipient", "apadana_source", "adhikarana_location",
};

// Whole values, after trimming and lower-casing, that name the speaker or
// someone else.
inline constexpr std::array<std::string_view, 7> FIRST_PERSON_WORDS = {"i", "me", "my", "myself", "we", "us", "our"};
inline constexpr std::array<std::string_view, 7> THIRD_PERSON_WORDS = {"he",  "she",  "they",       "him",
                                                                       "her", "them", "this person"};

// Reads the model's answer: the slice from its first "{" to its last "}" must
// be exactly one object of the V4Response shape. Errors: "v4 parse failed; raw
// response head: {}" (the answer's first kShownValueChars characters), "v4 returned zero
// groups". One attempt only; the result has at least one group.
Result<V4Response> parse_v4_reply(std::string_view answer);

// The pronoun pass over every fact of `group`, in place. For each role field in
// role order: a first-person word becomes `active_user`; a third-person word is
// cleared, and the first one found in a fact not yet marked unresolved marks it
// (original_pronoun = the trimmed lower-cased word, unresolved_role = the
// field's name). Other values stay exactly as written.
void resolve_pronouns(V4Group& group, const std::string& active_user);

}  // namespace zelva::ai
