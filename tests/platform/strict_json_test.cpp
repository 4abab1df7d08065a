// The strict JSON reader: duplicate keys, nesting limit, trailing text.
#include "platform/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace zelva::platform {
namespace {

// The default result type sorts object keys on dump, so "a" comes out before "b" although the
// input gives "b" first. The ordered_json instantiation keeps insertion order. White space around
// the value is accepted.
TEST(StrictJson, ReadsOrdinaryJson) {
  auto v = read_json_strict(R"( {"b": [1, -2, 3.5, "x", null, true], "a": {"c": {}}} )");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->dump(), R"({"a":{"c":{}},"b":[1,-2,3.5,"x",null,true]})");

  auto ordered = read_json_strict<nlohmann::ordered_json>(R"({"z":1,"a":2})");
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
}

TEST(StrictJson, RefusesWhatTheLenientParserWouldAccept) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Each text must be refused with an error containing error_part. Duplicate keys are caught at
  // any depth, even inside an array element.
  for (const Case& c : std::vector<Case>{
           {R"({"response":"a","response":"b"})", "duplicate key \"response\""},
           {R"({"x":[{"k":1,"k":1}]})", "duplicate key \"k\""},
           {R"({"a":1} {"b":2})", "parse error"},
           {R"({"a":1}})", "parse error"},
           {"{\"a\":\"\xff\"}", "parse error"},
           {R"({"a":)", "parse error"},
           {"", "parse error"},
           // A NUL byte ends nothing: whatever follows the value, it is refused.
           {std::string("{\"id\":7}\0{\"junk\":", 17), "NUL byte at byte 8 is not JSON"},
           {std::string("12\0\xff\xfe", 5), "NUL byte at byte 2 is not JSON"},
           {std::string("\0", 1), "NUL byte at byte 0 is not JSON"},
           {std::string("\"a\0b\"", 5), "NUL byte at byte 2 is not JSON"},
           {"\"\\ud800\"", "surrogate"},
           {"\"\\udc00\"", "surrogate"},
       }) {
    auto v = read_json_strict(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.text << " -> " << v.error();
    // The library's own exception text must not reach the message.
    EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
  }
  // Equal keys in different objects are fine.
  EXPECT_TRUE(read_json_strict(R"({"a":{"a":1},"b":{"a":2}})").ok());
}

// 100,000 brackets exceed the default limit and get a fixed message. Exactly 128 levels pass, and
// the same text fails when the second argument lowers the limit to 127, so the limit counts levels
// inclusively.
TEST(StrictJson, RefusesNestingDeeperThanTheLimit) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  auto v = read_json_strict(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "JSON nested deeper than 128 levels");

  std::string ok_depth = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(read_json_strict(ok_depth).ok());
  EXPECT_FALSE(read_json_strict(ok_depth, 127).ok());
}

// 0xFF is not valid UTF-8. dump_compact writes U+FFFD (EF BF BD) in its place instead of failing,
// and keeps "a" and "b" around it.
TEST(StrictJson, DumpReplacesIllFormedUtf8) {
  nlohmann::json j = {{"t", std::string("a\xff") + "b"}};
  EXPECT_EQ(dump_compact(j),
            "{\"t\":\"a\xEF\xBF\xBD"
            "b\"}");
}

}  // namespace
}  // namespace zelva::platform
