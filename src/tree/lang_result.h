// LangResult: what one command-language line answers.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelva::tree {

// `ok` is false only for a soft failure. `view` tells the front end how to
// draw `rows`: "plain", "summary" or "detail". `rows` is always an object;
// nlohmann::json keeps its keys (and those of nested objects) in byte order.
struct LangResult {
  bool ok = false;
  std::string message;
  std::string view;
  nlohmann::json rows = nlohmann::json::object();
};

// The JSON form, keys in the order ok, message, view, rows.
nlohmann::ordered_json to_json(const LangResult& result);

// A soft failure: not ok, view "plain", rows the empty object.
LangResult plain_result(std::string message);

// The help reply: the sixteen command lines.
LangResult help_result();

}  // namespace zelva::tree
