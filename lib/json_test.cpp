/*
 * Holds the scanner and the string decoder to exact results, mostly through tables of texts. A
 * scan row gives either the whole error text or the kind and raw text expected, and a single
 * parameterised body runs the well-formed, truncated and invalid rows alike. Separate tests push
 * nesting to its limit and across the words that store container kinds, and record what a visitor
 * receives, also when the scan fails afterwards. The last table feeds decode_string() raw text
 * directly, without scanning it first. Error texts are compared whole, so rewording one in the
 * scanner means changing it here too.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace udprtt::json {
namespace {

// Compared with a std::string below, so it is the contents that must match and not the pointer.
constexpr const char* kEnd = "unexpected end of JSON input";

// A row with two fields is a refused text: `kind` and `value` then keep their defaults and are not
// looked at.
struct ScanCase {
  std::string text;
  std::string error;  // empty when the text is well-formed
  Kind kind = Kind::null;
  std::string value = {};  // the value's text as scan() gives it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScanCase. PrintToString quotes the text and escapes control bytes, which keeps rows holding a
// NUL or a line feed readable in a failure.
void PrintTo(const ScanCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class ScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTest, Scans) {
  const ScanCase& c = GetParam();
  const auto value = scan(c.text);
  // The expected error picks the branch, so a well-formed row must leave it empty.
  if (!c.error.empty()) {
    // The streamed operand is evaluated only if the assertion fails, which is exactly when there
    // is a value to dereference. ASSERT rather than EXPECT, because the next line reads error(),
    // which needs the failed state.
    ASSERT_FALSE(value.has_value()) << kind_name(value->kind);
    EXPECT_EQ(value.error().text, c.error);
    return;
  }
  ASSERT_TRUE(value.has_value()) << value.error().text;
  EXPECT_EQ(value->kind, c.kind);
  EXPECT_EQ(value->text, c.value);
}

// White space around a value is dropped but kept inside it: " { } " gives "{ }". A string loses
// its quotes, so `""` gives an empty text and only the kind tells that a string was there. The
// last row repeats a key and has a key "}", which must neither be refused nor close the object.
INSTANTIATE_TEST_SUITE_P(
    WellFormed, ScanTest,
    testing::Values(ScanCase{"null", "", Kind::null, "null"},
                    ScanCase{" \t\r\ntrue \t\r\n", "", Kind::boolean, "true"},
                    ScanCase{"false", "", Kind::boolean, "false"},
                    ScanCase{"0", "", Kind::number, "0"}, ScanCase{"-0", "", Kind::number, "-0"},
                    ScanCase{"-12.50e+10", "", Kind::number, "-12.50e+10"},
                    ScanCase{"1E-2", "", Kind::number, "1E-2"},
                    // No machine type holds it, and it is well-formed all the same.
                    ScanCase{"123456789012345678901234567890.5e999999999999", "", Kind::number,
                             "123456789012345678901234567890.5e999999999999"},
                    ScanCase{"\"\"", "", Kind::string, ""},
                    ScanCase{R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", "", Kind::string,
                             R"(a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00)"},
                    // Escaped lone surrogates, raw bytes that are not UTF-8, and DEL are all taken.
                    ScanCase{R"("\udc00\ud800")", "", Kind::string, R"(\udc00\ud800)"},
                    ScanCase{"\"\xff\xc1\xb3\x7f\"", "", Kind::string, "\xff\xc1\xb3\x7f"},
                    ScanCase{"[]", "", Kind::array, "[]"},
                    ScanCase{" { } ", "", Kind::object, "{ }"},
                    ScanCase{R"([1,[2,{"a":[]}],"]"])", "", Kind::array, R"([1,[2,{"a":[]}],"]"])"},
                    ScanCase{R"({"a" : 1 , "a":{"}":null}})", "", Kind::object,
                             R"({"a" : 1 , "a":{"}":null}})"}));

// Each text here could still be completed into valid JSON, so the fault is the missing rest and
// not a wrong character. A number counts as cut short only where a digit is still required: after
// "-", "1.", "1e" and "1e+".
INSTANTIATE_TEST_SUITE_P(
    Truncated, ScanTest,
    testing::Values(ScanCase{"", kEnd}, ScanCase{" \n\t\r", kEnd}, ScanCase{"[", kEnd},
                    ScanCase{"[1", kEnd}, ScanCase{"[1,", kEnd}, ScanCase{"{", kEnd},
                    ScanCase{R"({"a")", kEnd}, ScanCase{R"({"a":)", kEnd},
                    ScanCase{R"({"a":1)", kEnd}, ScanCase{R"({"a":1,)", kEnd},
                    ScanCase{R"("abc)", kEnd}, ScanCase{R"("\)", kEnd}, ScanCase{R"("\u12)", kEnd},
                    ScanCase{"tru", kEnd}, ScanCase{"n", kEnd}, ScanCase{"-", kEnd},
                    ScanCase{"1.", kEnd}, ScanCase{"1e", kEnd}, ScanCase{"1e+", kEnd}));

// The message names the first byte that cannot continue the text, and where it stood: a printable
// one in quotes, others such as 0x0A in hexadecimal. In "01" the 0 is already a whole number, so
// the 1 is reported as following the top-level value. Texts with a NUL are built with an explicit
// length, since a plain literal would end at it: "null\n\0" is 6 bytes.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ScanTest,
    testing::Values(ScanCase{"x", "invalid character 'x' where a value should begin"},
                    ScanCase{"'a'", "invalid character '\\'' where a value should begin"},
                    ScanCase{"+1", "invalid character '+' where a value should begin"},
                    ScanCase{".5", "invalid character '.' where a value should begin"},
                    ScanCase{"NaN", "invalid character 'N' where a value should begin"},
                    ScanCase{"\xEF\xBB\xBFnull", "invalid byte 0xEF where a value should begin"},
                    ScanCase{"{} x", "invalid character 'x' after top-level value"},
                    ScanCase{"[1]]", "invalid character ']' after top-level value"},
                    ScanCase{std::string("null\n\0", 6), "invalid byte 0x00 after top-level value"},
                    ScanCase{"01", "invalid character '1' after top-level value"},
                    ScanCase{"-x", "invalid character 'x' in number"},
                    ScanCase{"1.e5", "invalid character 'e' after decimal point in number"},
                    ScanCase{"1e+x", "invalid character 'x' in exponent of number"},
                    ScanCase{"nulL", "invalid character 'L' in literal null"},
                    ScanCase{"fals", kEnd},  // a prefix of a literal is only cut short
                    ScanCase{"[1,]", "invalid character ']' where a value should begin"},
                    ScanCase{"[,1]", "invalid character ',' where a value should begin"},
                    ScanCase{R"({"a":1,})",
                             "invalid character '}' where an object key should begin"},
                    ScanCase{"{'a':1}", "invalid character '\\'' where an object key should begin"},
                    ScanCase{"{1:1}", "invalid character '1' where an object key should begin"},
                    ScanCase{R"({"a" 1})", "invalid character '1' after object key"},
                    ScanCase{R"({"a":1 "b":2})", "invalid character '\"' after object member"},
                    ScanCase{R"({"a":1])", "invalid character ']' after object member"},
                    ScanCase{"[1}", "invalid character '}' after array element"},
                    ScanCase{"[1 2]", "invalid character '2' after array element"},
                    ScanCase{R"("\x")", "invalid character 'x' in string escape"},
                    ScanCase{R"("\U0041")", "invalid character 'U' in string escape"},
                    ScanCase{R"("\u12G4")", "invalid character 'G' in \\u escape"},
                    ScanCase{"\"a\nb\"", "invalid byte 0x0A in string"},
                    ScanCase{std::string("\"a\0b\"", 5), "invalid byte 0x00 in string"}));

// `times` must not be negative, as it is converted to an unsigned size for the reservation.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ScanDepthTest, LimitsNesting) {
  const std::string deepest = repeat("[", kMaxDepth) + repeat("]", kMaxDepth);
  EXPECT_TRUE(scan(deepest).has_value());
  // Balanced like the text above, so that one level too many is its only fault.
  const std::string too_deep = repeat("[", kMaxDepth + 1) + repeat("]", kMaxDepth + 1);
  // The limit is spelled out in the message, so a new kMaxDepth needs new text here as well.
  EXPECT_EQ(scan(too_deep).error().text, "nesting deeper than 10000 levels");
  // A megabyte of openers fails cleanly, whichever kind.
  EXPECT_EQ(scan(repeat("[", 1 << 20)).error().text, "nesting deeper than 10000 levels");
  // These texts are truncated too, yet the depth must be what is reported: the scan has to stop at
  // the limit and not run on to the end.
  EXPECT_EQ(scan(repeat(R"({"a":)", 1 << 18)).error().text, "nesting deeper than 10000 levels");
}

// The kind of each open container decides which closer is right, across the 64-level words that
// hold the kinds.
TEST(ScanDepthTest, ClosersMatchTheirOpenersAtAnyDepth) {
  // The inner text adds an object, an array and an object. With 63 outer arrays these are levels
  // 64, 65 and 66, on both sides of a word's edge. The largest value suits `mixed`, which nests
  // two levels a repeat: 2 * 4998 = 9996, still within kMaxDepth.
  for (const int outer : {63, 64, 65, 127, 128, 4'998}) {
    const std::string good = repeat("[", outer) + R"({"a":[{"b":1}]})" + repeat("]", outer);
    EXPECT_TRUE(scan(good).has_value()) << outer;
    // The second "]" stands where the object holding "a" should close. A scanner that lost that
    // level's kind would take it for an array's closer.
    const std::string wrong = repeat("[", outer) + R"({"a":[{"b":1}]])" + repeat("]", outer);
    EXPECT_EQ(scan(wrong).error().text, "invalid character ']' after object member") << outer;
    // Objects and arrays alternate, so a kind read from a neighbouring level would refuse the
    // right closer.
    const std::string mixed = repeat("{\"k\":[", outer) + repeat("]}", outer);
    EXPECT_TRUE(scan(mixed).has_value()) << outer;
  }
}

// Copies what it is given, so its records do not depend on the scanned text staying alive. Nothing
// is cleared between scans: one recorder used twice holds the members of both.
class Recorder final : public MemberVisitor {
 public:
  // Kind and raw text go into one string, so a null member reads "null null" and a mismatch in
  // either shows in the same comparison.
  void member(std::string_view key, Value value) override {
    members.emplace_back(std::string(key),
                         std::string(kind_name(value.kind)) + " " + std::string(value.text));
  }
  std::vector<std::pair<std::string, std::string>> members;
};

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(ScanVisitorTest, GetsTopLevelMembersInOrder) {
  Recorder recorder;
  const std::string text =
      R"( { "timestamp" : "2024-05-01T12:00:00Z", "I\u0044":-7,"x":[1,{"id":2}],)"
      R"("o":{"a":{}} ,"id":null,"id":true, "":"\"q\""} )";
  ASSERT_TRUE(scan(text, &recorder).has_value());
  // Keys and strings arrive with escapes undecoded, a repeated "id" arrives twice, and the "id"
  // nested in "x" appears only as part of that member's text.
  EXPECT_EQ(recorder.members, (Members{{"timestamp", "string 2024-05-01T12:00:00Z"},
                                       {"I\\u0044", "number -7"},
                                       {"x", "array [1,{\"id\":2}]"},
                                       {"o", "object {\"a\":{}}"},
                                       {"id", "null null"},
                                       {"id", "boolean true"},
                                       {"", "string \\\"q\\\""}}));
}

// Both scans share the recorder, so the one check at the end covers an array of objects and a bare
// string.
TEST(ScanVisitorTest, GetsNothingBesideATopLevelObject) {
  Recorder recorder;
  ASSERT_TRUE(scan(R"([{"id":1},{"id":2}])", &recorder).has_value());
  ASSERT_TRUE(scan(R"("id")", &recorder).has_value());
  EXPECT_TRUE(recorder.members.empty());
}

// Only the closing brace is absent, so both members have been handed over by the time the end is
// noticed.
TEST(ScanVisitorTest, SyntaxErrorAfterMembersStillFails) {
  Recorder recorder;
  EXPECT_EQ(scan(R"({"id":1,"id":2)", &recorder).error().text, kEnd);
  EXPECT_EQ(recorder.members.size(), 2u);
}

// `raw` is what stands between the quotes, as a scanned Value or key holds it.
struct DecodeCase {
  std::string raw;
  std::string decoded;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.raw);
}

class DecodeStringTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeStringTest, Decodes) {
  EXPECT_EQ(decode_string(GetParam().raw), GetParam().decoded);
}

// U+FFFD in UTF-8. Rows that join it wrap the first operand in std::string, since two pointers
// cannot be added.
constexpr const char* kFFFD = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Strings, DecodeStringTest,
    testing::Values(
        DecodeCase{"", ""}, DecodeCase{"plain", "plain"},
        DecodeCase{R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        DecodeCase{R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
        DecodeCase{R"(\u0000)", std::string(1, '\0')},
        DecodeCase{R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        DecodeCase{R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        // Surrogates without a partner each become U+FFFD; what follows is kept.
        DecodeCase{R"(\ud83d)", kFFFD}, DecodeCase{R"(\ude00)", kFFFD},
        DecodeCase{R"(\ud83dx)", std::string(kFFFD) + "x"},
        DecodeCase{R"(\ud83d\n)", std::string(kFFFD) + "\n"},
        DecodeCase{R"(\ud83d\u0041)", std::string(kFFFD) + "A"},
        DecodeCase{R"(\ud83d\ud83d\ude00)", std::string(kFFFD) + "\xF0\x9F\x98\x80"},
        DecodeCase{R"(\ude00\ud83d)", std::string(kFFFD) + kFFFD},
        // UTF-8 passes through; bytes that are not UTF-8 do not.
        DecodeCase{"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        DecodeCase{"\xC5\xBF", "\xC5\xBF"}, DecodeCase{"\xFF", kFFFD},
        DecodeCase{"\xC1\xB3", std::string(kFFFD) + kFFFD},              // overlong 's'
        DecodeCase{"\xED\xA0\x80", std::string(kFFFD) + kFFFD + kFFFD},  // encoded surrogate
        DecodeCase{"\xF4\x90\x80\x80"
                   "a",
                   std::string(kFFFD) + kFFFD + kFFFD + kFFFD + "a"},
        DecodeCase{"\xE2\x82", std::string(kFFFD) + kFFFD},
        DecodeCase{"\xE2"
                   "a",
                   std::string(kFFFD) + "a"}));

}  // namespace
}  // namespace udprtt::json
