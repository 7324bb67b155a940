/*
 * Checks the exact text JsonWriter gives for sequences of calls. The first test runs a table of
 * cases, each with a fresh writer and a callback that writes to it, and compares what take()
 * returns. The second keeps one writer over three takes, to show that nothing of an unfinished
 * document reaches the next.
 */
#include "json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

namespace udprtt::report {
namespace {

TEST(JsonWriter, PlacesCommasAndEscapesStrings) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string json;
  };
  const Case cases[] = {
      {"empty containers as members",
       [](JsonWriter& out) { out.object().key("a").array().end().key("b").object().end().end(); },
       R"({"a":[],"b":{}})"},
      {"a member after a closed container",
       [](JsonWriter& out) {
         // After the inner end() the array is the innermost container again, so the elements that
         // follow must get their commas, also after the empty object.
         out.array().object().key("x").number(1).end().object().end().number(-2).end();
       },
       R"([{"x":1},{},-2])"},
      {"numbers, booleans and null",
       [](JsonWriter& out) {
         // The two limits span the signed and unsigned 64-bit ranges, which a detour through
         // double would round; 14.2857 to two decimals gives 14.29.
         out.array()
             .number(std::numeric_limits<std::int64_t>::min())
             .number(std::numeric_limits<std::uint64_t>::max())
             .fixed(2.5, 3)
             .fixed(14.2857, 2)
             .boolean(true)
             .boolean(false)
             .null()
             .end();
       },
       "[-9223372036854775808,18446744073709551615,2.500,14.29,true,false,null]"},
      {"optionals",
       [](JsonWriter& out) {
         out.object()
             .key("a")
             .number_or_null(std::optional<std::int64_t>{})
             .key("b")
             .number_or_null(std::optional<std::int64_t>{7})
             .key("c")
             .text_or_null(std::nullopt)
             .key("d")
             .string_or_null(std::string("x"));
         // The callback writes to the same writer on which object_or_null() has opened an object.
         // That call closes it again, so the end() after "f" closes only the outermost object.
         const auto members = [&](int v) { out.key("v").number(v); };
         out.key("e").object_or_null(std::optional<int>{}, members);
         out.key("f").object_or_null(std::optional<int>{4}, members).end();
       },
       R"({"a":null,"b":7,"c":null,"d":"x","e":null,"f":{"v":4}})"},
      // Quotes and backslashes escaped, letters beyond ASCII kept; a control character left in
      // a text said to be safe still gives JSON.
      {"a safe text", [](JsonWriter& out) { out.string("a\"b\\c \xc3\xa9 \x01\x7f"); },
       "\"a\\\"b\\\\c \xc3\xa9 \\u0001\\u007f\""},
      // A text from a log: escaped as every output escapes it, then as JSON.
      {"a text from a log",
       [](JsonWriter& out) { out.object().key("k\"").text("a\x1b[2J\\ \xff").end(); },
       R"({"k\"":"a\\x1b[2J\\\\ \\xff"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonWriter out;
    c.write(out);
    EXPECT_EQ(out.take(), c.json);
  }
}

// One writer serves line after line: taking the text starts anew.
TEST(JsonWriter, TakingTheTextStartsAnew) {
  JsonWriter out;
  // Both containers stay open here: take() must drop their pending closers and the need for a
  // comma, or the next object would start with one.
  out.object().key("a").array().number(1);
  EXPECT_EQ(out.take(), R"({"a":[1)");
  out.object().key("b").number(2).end();
  EXPECT_EQ(out.take(), R"({"b":2})");
  out.number(3);
  EXPECT_EQ(out.take(), "3");
}

}  // namespace
}  // namespace udprtt::report
