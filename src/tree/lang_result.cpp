/*
 * Turns a command-language reply into JSON and builds the two fixed replies: the soft failure and
 * the help list. to_json copies the fields into an ordered object so the keys come out as ok,
 * message, view, rows, while the rows keep the byte order of the sorted object they came from.
 */
#include "tree/lang_result.h"

namespace zelva::tree {

nlohmann::ordered_json to_json(const LangResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = result.ok;
  out["message"] = result.message;
  out["view"] = result.view;
  // The sorted object is copied key by key in its byte order, which the
  // ordered copy keeps.
  out["rows"] = nlohmann::ordered_json(result.rows);
  return out;
}

LangResult plain_result(std::string message) {
  return LangResult{false, std::move(message), "plain", nlohmann::json::object()};
}

LangResult help_result() {
  nlohmann::json rows = nlohmann::json::object();
  rows["commands"] = nlohmann::json::array({
      "help",
      "list zelvas",
      "create zelva \"Name\"   (Zelva is just the encrypted DB)",
      "open zelva \"Name\"",
      "create nabha \"Name\"   (defaults to empty template)",
      "create nabha \"Name\" with template empty|enterprise|developer",
      "list nabhas",
      "list suryas",
      "list children of \"<node>\"",
      "create surya \"X\"",
      "create graha \"Y\" under \"X\"",
      "summary <node>",
      "add \"<paragraph>\" to <node>",
      "find \"<text>\" in <node>",
      "rename \"X\" to \"Y\"",
      "delete \"X\"  (cascades; default SURYAs cannot be deleted)",
  });
  // The help reply is ok and drawn as a summary, with its lines under the single key "commands" in
  // the order written above.
  return LangResult{true, "ZelvaLang commands", "summary", std::move(rows)};
}

}  // namespace zelva::tree
