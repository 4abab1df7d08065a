// Reading one line of the command language into the command it names.
//
// Reading never fails: every line becomes a command, the help reply, the
// empty-line reply or the unrecognised reply. Command words are compared with
// a lower-cased copy of the line; arguments are always cut from the line as
// typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelva::tree {

enum class LangCommandKind {
  kEmpty,         // nothing but white space
  kUnrecognized,  // no pattern matched
  kHelp,
  kListZelvas,
  kCreateZelva,
  kOpenZelva,
  kListSuryas,
  kListChildren,
  kCreateNabha,
  kCreateSurya,
  kCreateGraha,
  kSummary,
  kAdd,
  kFind,
  kRename,
  kDelete,
};

// A line as read. The meaning of the arguments depends on the command:
//   create zelva / create nabha: first = name, template_word = optional word
//   open zelva: first = store name (may be empty)
//   list children of, create surya, summary, delete: first = node name
//   create graha: first = new name, second = parent name
//   add, find: first = text, second = node name
//   rename: first = old name, second = new name
struct LangCommand {
  LangCommandKind kind = LangCommandKind::kUnrecognized;
  std::string first;
  std::string second;
  std::optional<std::string> template_word;
};

// Reads `query`: trims it, then tries the language's patterns in their fixed
// order; the first that matches with non-empty arguments decides.
LangCommand read_query(std::string_view query);

}  // namespace zelva::tree
