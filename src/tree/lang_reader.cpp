/*
 * Turns one typed line into a LangCommand by trying fixed command forms in a set order and taking
 * the first that matches. Commands without arguments are matched by exact comparison of the
 * lower-cased line. The other forms go through one_argument, two_arguments or name_with_template,
 * which strip a case-insensitive prefix, then trim, cut and unquote the arguments. A form whose
 * argument checks fail falls through to later forms and finally to kUnrecognized.
 */
#include "tree/lang_reader.h"

#include "platform/text.h"
#include "tree/lang_text.h"

namespace zelva::tree {
namespace {

using Kind = LangCommandKind;

// Prefix with one argument: the rest, trimmed and unquoted, must not be empty.
std::optional<LangCommand> one_argument(std::string_view line, std::string_view words, Kind kind) {
  auto rest = strip_prefix_ci(line, words);
  if (!rest) return std::nullopt;
  std::string arg = unquote(platform::trim(*rest));
  // An empty argument means the form does not match, so `delete ""` falls through instead of
  // producing an empty name.
  if (arg.empty()) return std::nullopt;
  return LangCommand{kind, std::move(arg), {}, std::nullopt};
}

// Prefix with an infix: the rest cut at the infix's last occurrence; both
// sides, trimmed and unquoted, must not be empty.
std::optional<LangCommand> two_arguments(std::string_view line, std::string_view words, std::string_view infix,
                                         Kind kind) {
  auto rest = strip_prefix_ci(line, words);
  if (!rest) return std::nullopt;
  // Cutting at the last infix lets the first argument contain it. "add go to the shop to Errands"
  // gives the text "go to the shop" and the node "Errands".
  auto parts = split_last_keyword_ci(*rest, infix);
  if (!parts) return std::nullopt;
  std::string before = unquote(platform::trim(parts->first));
  std::string after = unquote(platform::trim(parts->second));
  if (before.empty() || after.empty()) return std::nullopt;
  return LangCommand{kind, std::move(before), std::move(after), std::nullopt};
}

// `create zelva` and `create nabha`: a name and an optional template word
// (trimmed, never unquoted).
std::optional<LangCommand> name_with_template(std::string_view line, std::string_view words, Kind kind) {
  auto rest = strip_prefix_ci(line, words);
  if (!rest) return std::nullopt;
  LangCommand cmd{kind, {}, {}, std::nullopt};
  if (auto parts = split_last_keyword_ci(*rest, " with template ")) {
    cmd.first = unquote(platform::trim(parts->first));
    // The template word is only trimmed and may be empty. Only the name is checked for emptiness.
    cmd.template_word = std::string(platform::trim(parts->second));
  } else {
    cmd.first = unquote(platform::trim(*rest));
  }
  if (cmd.first.empty()) return std::nullopt;
  return cmd;
}

}  // namespace

LangCommand read_query(std::string_view query) {
  const std::string_view line = platform::trim(query);
  if (line.empty()) return LangCommand{Kind::kEmpty, {}, {}, std::nullopt};
  // The lower-cased copy serves only the exact comparisons. The prefix forms work on the original
  // line and keep the argument's case.
  const std::string lower = lower_case(line);

  if (lower == "help" || lower == "?") return LangCommand{Kind::kHelp, {}, {}, std::nullopt};
  if (lower == "list zelvas" || lower == "show zelvas") {
    return LangCommand{Kind::kListZelvas, {}, {}, std::nullopt};
  }
  if (auto c = name_with_template(line, "create zelva", Kind::kCreateZelva)) return *c;
  if (auto name = match_open_zelva(line)) {
    return LangCommand{Kind::kOpenZelva, std::move(*name), {}, std::nullopt};
  }
  if (lower == "list suryas" || lower == "show suryas") {
    return LangCommand{Kind::kListSuryas, {}, {}, std::nullopt};
  }
  if (auto c = one_argument(line, "list children of", Kind::kListChildren)) return *c;
  if (auto c = name_with_template(line, "create nabha", Kind::kCreateNabha)) return *c;
  if (auto c = one_argument(line, "create surya", Kind::kCreateSurya)) return *c;
  if (auto c = two_arguments(line, "create graha", " under ", Kind::kCreateGraha)) return *c;
  if (auto c = one_argument(line, "summary", Kind::kSummary)) return *c;
  if (auto c = two_arguments(line, "add", " to ", Kind::kAdd)) return *c;
  if (auto c = two_arguments(line, "find", " in ", Kind::kFind)) return *c;
  if (auto c = two_arguments(line, "rename", " to ", Kind::kRename)) return *c;
  if (auto c = one_argument(line, "delete", Kind::kDelete)) return *c;
  // Every line that matches no form ends here, including a known prefix whose argument is missing
  // or empty.
  return LangCommand{Kind::kUnrecognized, {}, {}, std::nullopt};
}

}  // namespace zelva::tree
