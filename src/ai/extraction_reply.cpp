/*
 * Turns the model's free-text answer into a V4Response. It first cuts out the outermost brace
 * slice and parses it strictly. It then walks the objects with small readers that each refuse a
 * wrong JSON type. Any failure collapses into one message carrying the head of the raw answer.
 * resolve_pronouns later rewrites a group's role fields in place.
 */
#include "ai/extraction_reply.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/strict_json.h"
#include "platform/text.h"

namespace zelva::ai {
namespace {

using nlohmann::json;

// The readers below fail without a text: any fault makes the answer unreadable
// as a whole, and the reader's own message is not kept.

Result<std::optional<std::string>> optional_text(const json& v) {
  // JSON null gives an empty value, the same as a key left out, which keeps the default.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail("");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::string> text(const json& v) {
  if (!v.is_string()) return fail("");
  return v.get<std::string>();
}

Result<std::optional<std::int64_t>> optional_whole_number(const json& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  // The library keeps non-negative integer literals such as 7 as unsigned, so they take this
  // branch; negative ones come as signed below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 2^63 (9223372036854775808) and above are refused rather than wrapped to a negative number.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fail("");
    return std::optional<std::int64_t>(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) return std::optional<std::int64_t>(v.get<std::int64_t>());
  // A fraction such as 7.0 is refused even though its value is whole.
  return fail("");  // fractions, texts, booleans
}

Result<bool> boolean(const json& v) {
  if (!v.is_boolean()) return fail("");
  return v.get<bool>();
}

Result<ScrubbedAshru> read_ashru(const json& v) {
  if (!v.is_object()) return fail("");
  ScrubbedAshru a;
  struct TextField {
    const char* key;
    std::optional<std::string> ScrubbedAshru::*field;
  };
  // Maps each text key to its member, so the eleven optional text fields share one reading path.
  static constexpr TextField kTexts[] = {
      {"karta_actor", &ScrubbedAshru::karta_actor},
      {"karma_object", &ScrubbedAshru::karma_object},
      {"kriya_verb", &ScrubbedAshru::kriya_verb},
      {"karana_instrument", &ScrubbedAshru::karana_instrument},
      {"sampradana_recipient", &ScrubbedAshru::sampradana_recipient},
      {"apadana_source", &ScrubbedAshru::apadana_source},
      {"adhikarana_location", &ScrubbedAshru::adhikarana_location},
      {"kala_time", &ScrubbedAshru::kala_time},
      {"vakya_type", &ScrubbedAshru::vakya_type},
      {"unresolved_role", &ScrubbedAshru::unresolved_role},
      {"original_pronoun", &ScrubbedAshru::original_pronoun},
  };
  // Only keys present are visited: missing ones keep their defaults (unset, or false for
  // pronoun_unresolved), and keys matched by neither check are skipped.
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (const TextField& f : kTexts) {
      if (key != f.key) continue;
      ZELVA_ASSIGN(a.*(f.field), optional_text(value));
      known = true;
      break;
    }
    if (known) continue;
    if (key == "gurut_personal") {
      ZELVA_ASSIGN(a.gurut_personal, optional_whole_number(value));
    } else if (key == "pronoun_unresolved") {
      // Not optional, so null here fails.
      ZELVA_ASSIGN(a.pronoun_unresolved, boolean(value));
    }
  }
  return a;
}

Result<V4Group> read_group(const json& v) {
  if (!v.is_object()) return fail("");
  V4Group g;
  for (const auto& [key, value] : v.items()) {
    if (key == "topic_summary") {
      ZELVA_ASSIGN(g.topic_summary, optional_text(value));
    } else if (key == "source_text") {
      // A null source_text fails, while a missing one leaves it empty.
      ZELVA_ASSIGN(g.source_text, text(value));
    } else if (key == "ashrus") {
      // One unreadable fact fails its group, and through it the whole answer.
      if (!value.is_array()) return fail("");
      for (const json& item : value) {
        ZELVA_ASSIGN(ScrubbedAshru a, read_ashru(item));
        g.ashrus.push_back(std::move(a));
      }
    }
  }
  return g;
}

Result<V4Response> read_response(const json& v) {
  if (!v.is_object()) return fail("");
  V4Response r;
  for (const auto& [key, value] : v.items()) {
    // Without a "groups" key the response stays empty, which parse_v4_reply reports as zero
    // groups.
    if (key != "groups") continue;
    if (!value.is_array()) return fail("");
    for (const json& item : value) {
      ZELVA_ASSIGN(V4Group g, read_group(item));
      r.groups.push_back(std::move(g));
    }
  }
  return r;
}

// The one object between the answer's first "{" and its last "}", both included.
Result<V4Response> read_slice(std::string_view answer) {
  const std::size_t first = answer.find('{');
  const std::size_t last = answer.rfind('}');
  // Example: "} x {" gives first 4, last 0 and fails. An answer with two objects yields one slice
  // that spans both, which the strict reader then refuses.
  if (first == std::string_view::npos || last == std::string_view::npos || last <= first) return fail("");
  // The strict reader refuses anything after the value, and a key given twice.
  ZELVA_ASSIGN(json value, platform::read_json_strict(answer.substr(first, last - first + 1)));
  return read_response(value);
}

bool is_one_of(std::string_view word, const auto& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Indices follow kRoleFields; index 6 and above all land on adhikarana_location, and the caller's
// loop stops at 6.
std::optional<std::string>& role_field(ScrubbedAshru& a, std::size_t i) {
  switch (i) {
    case 0:
      return a.karta_actor;
    case 1:
      return a.karma_object;
    case 2:
      return a.kriya_verb;
    case 3:
      return a.karana_instrument;
    case 4:
      return a.sampradana_recipient;
    case 5:
      return a.apadana_source;
    default:
      return a.adhikarana_location;
  }
}

}  // namespace

Result<V4Response> parse_v4_reply(std::string_view answer) {
  auto read = read_slice(answer);
  if (!read.ok()) {
    // The reader's own reason is dropped; only the start of the raw answer is shown.
    return fail("v4 parse failed; raw response head: " + platform::shown_value(answer));
  }
  if (read->groups.empty()) return fail("v4 returned zero groups");
  return std::move(read).value();
}

void resolve_pronouns(V4Group& group, const std::string& active_user) {
  for (ScrubbedAshru& fact : group.ashrus) {
    for (std::size_t i = 0; i < kRoleFields.size(); ++i) {
      std::optional<std::string>& field = role_field(fact, i);
      if (!field) continue;
      // Only the comparison copy is trimmed and lower-cased. Example: " Me " → "me" matches and
      // the field becomes `active_user`; an unmatched field keeps its original spacing and case.
      const std::string word = platform::to_lower(platform::trim(*field));
      if (is_one_of(word, FIRST_PERSON_WORDS)) {
        field = active_user;
      } else if (is_one_of(word, THIRD_PERSON_WORDS)) {
        // Only the first third-person word of a fact is recorded, and so are unresolved markings
        // the model wrote itself. Later such words are still cleared.
        if (!fact.pronoun_unresolved) {
          fact.pronoun_unresolved = true;
          fact.original_pronoun = word;
          fact.unresolved_role = kRoleFields[i];
        }
        field.reset();
      }
    }
  }
}

}  // namespace zelva::ai
