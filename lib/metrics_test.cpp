#include "metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "test_protobuf.h"

namespace udprtt::metrics {
namespace {

// Label values escape backslash, double quote and newline (and nothing else: other bytes reach
// the scraper as they are); help texts the same but for quotes, in the text format.
TEST(Exposition, EscapesAndLayoutInBothFormats) {
  const std::vector<Family> families = {
      {"x_total",
       "Help \\ with \"quotes\"\nand a line",
       Family::Type::counter,
       {},
       {{{{"log", "a\\b\"c\nd\te"}}, 3, {}, 0, 0}, {{}, 0.1 + 0.2, {}, 0, 0}}},
      {"g", "", Family::Type::gauge, {}, {{{{"k", ""}}, -1.5, {}, 0, 0}}},
      {"h_seconds",
       "H",
       Family::Type::histogram,
       {0, 0.00095, 10.445},
       {{{{"t", "a"}}, 0, {1, 1, 2, 3}, 3, 20.5}, {{}, 0, {0, 0, 0, 0}, 0, 0}}},
  };
  EXPECT_EQ(text_exposition(families),
            "# HELP x_total Help \\\\ with \"quotes\"\\nand a line\n"
            "# TYPE x_total counter\n"
            "x_total{log=\"a\\\\b\\\"c\\nd\te\"} 3\n"
            "x_total 0.3\n"
            "# TYPE g gauge\n"
            "g{k=\"\"} -1.5\n"
            "# HELP h_seconds H\n"
            "# TYPE h_seconds histogram\n"
            "h_seconds_count{t=\"a\"} 3\n"
            "h_seconds_sum{t=\"a\"} 20.5\n"
            "h_seconds_bucket{t=\"a\",le=\"0\"} 1\n"
            "h_seconds_bucket{t=\"a\",le=\"0.00095\"} 1\n"
            "h_seconds_bucket{t=\"a\",le=\"10.445\"} 2\n"
            "h_seconds_bucket{t=\"a\",le=\"+Inf\"} 3\n"
            "h_seconds_count 0\n"
            "h_seconds_sum 0\n"
            "h_seconds_bucket{le=\"0\"} 0\n"
            "h_seconds_bucket{le=\"0.00095\"} 0\n"
            "h_seconds_bucket{le=\"10.445\"} 0\n"
            "h_seconds_bucket{le=\"+Inf\"} 0\n");
  EXPECT_EQ(openmetrics_exposition(families),
            "# TYPE x counter\n"
            "# HELP x Help \\\\ with \\\"quotes\\\"\\nand a line\n"
            "x_total{log=\"a\\\\b\\\"c\\nd\te\"} 3\n"
            "x_total 0.30000000000000004\n"
            "# TYPE g gauge\n"
            "# HELP g \n"
            "g{k=\"\"} -1.5\n"
            "# TYPE h_seconds histogram\n"
            "# HELP h_seconds H\n"
            "h_seconds_bucket{t=\"a\",le=\"0\"} 1\n"
            "h_seconds_bucket{t=\"a\",le=\"0.00095\"} 1\n"
            "h_seconds_bucket{t=\"a\",le=\"10.445\"} 2\n"
            "h_seconds_bucket{t=\"a\",le=\"+Inf\"} 3\n"
            "h_seconds_count{t=\"a\"} 3\n"
            "h_seconds_sum{t=\"a\"} 20.5\n"
            "h_seconds_bucket{le=\"0\"} 0\n"
            "h_seconds_bucket{le=\"0.00095\"} 0\n"
            "h_seconds_bucket{le=\"10.445\"} 0\n"
            "h_seconds_bucket{le=\"+Inf\"} 0\n"
            "h_seconds_count 0\n"
            "h_seconds_sum 0\n"
            "# EOF\n");
}

// A family is described with its first sample, so that one no source has a sample of is left
// out; a page past a block's size comes in blocks that together are the page.
TEST(Exposition, LeavesOutFamiliesWithoutSamplesAndWritesLargePagesInBlocks) {
  Exposition out(Exposition::Format::text);
  out.family("nobody_has_it", "E", Family::Type::gauge);
  out.family("g", "", Family::Type::gauge);
  const std::string value(1000, 'v');
  for (int i = 0; i < 1000; ++i) {
    const LabelView labels[] = {{"k", value}};
    out.sample(labels, i);
  }
  Exposition::Blocks blocks = out.finish();
  EXPECT_GT(blocks.size(), 1u);
  std::string page;
  for (const std::string& block : blocks) page += block;
  EXPECT_EQ(page.find("nobody_has_it"), std::string::npos);
  EXPECT_TRUE(page.starts_with("# TYPE g gauge\ng{k=\"" + value + "\"} 0\ng{k="))
      << page.substr(0, 40);
  EXPECT_TRUE(page.ends_with(value + "\"} 999\n"));
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 1001);

  // The blocks of a page sent are written into again, their old text gone.
  std::vector<const char*> old;
  for (const std::string& block : blocks) old.push_back(block.data());
  Exposition again(Exposition::Format::text, std::move(blocks));
  again.family("h", "", Family::Type::gauge);
  again.sample({}, 1);
  const Exposition::Blocks reused = again.finish();
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused.front(), "# TYPE h gauge\nh 1\n");
  EXPECT_NE(std::find(old.begin(), old.end(), reused.front().data()), old.end());
}

// A page handed to a sink comes a block at a time, every block within the block size, the last
// by finish(), and together they are the page written into blocks, in every format.
TEST(Exposition, SinkTakesThePageABlockAtATime) {
  const std::string value(1000, 'v');
  const auto write = [&value](Exposition& out) {
    out.family("c_total", "C", Family::Type::counter);
    for (int i = 0; i < 1000; ++i) {
      const LabelView labels[] = {{"k", value}};
      out.sample(labels, i);
    }
  };
  for (const Exposition::Format format : Exposition::kFormats) {
    Exposition whole(format);
    write(whole);
    std::string expected;
    for (const std::string& block : whole.finish()) expected += block;

    std::vector<std::string> sunk;
    Exposition out(format, [&sunk](std::string_view block) { sunk.emplace_back(block); });
    write(out);
    EXPECT_TRUE(out.finish().empty());
    EXPECT_GT(sunk.size(), 1u);
    std::string page;
    for (const std::string& block : sunk) {
      EXPECT_LE(block.size(), Exposition::kBlockBytes);
      page += block;
    }
    EXPECT_EQ(page, expected) << static_cast<int>(format);
  }
}

// The protobuf page: the same families read back, label values as they are (no escaping), a
// histogram without native buckets with its classic ones and +Inf, a family with no sample
// left out, and a family larger than a block cut across blocks and whole again.
TEST(Exposition, ProtobufFamiliesReadBack) {
  const std::vector<Family> families = {
      {"x_total", "Help", Family::Type::counter, {}, {{{{"log", "a\\b\"c\nd"}}, 3, {}, 0, 0}}},
      {"nobody", "", Family::Type::gauge, {}, {}},
      {"h_seconds",
       "",
       Family::Type::histogram,
       {0, 0.00095},
       {{{{"t", "a"}}, 0, {1, 1, 3}, 3, 20.5}}},
  };
  std::string error;
  const auto read = protobuf::test::decode(protobuf_exposition(families), error);
  ASSERT_TRUE(read) << error;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "x_total");
  EXPECT_EQ((*read)[0].help, "Help");
  EXPECT_EQ((*read)[0].type, 0u);
  EXPECT_EQ((*read)[0].metrics.at(0).label("log"), "a\\b\"c\nd");
  EXPECT_EQ((*read)[0].metrics.at(0).counter, 3);
  const protobuf::test::Metric& h = (*read)[1].metrics.at(0);
  EXPECT_EQ((*read)[1].type, 4u);
  EXPECT_FALSE(h.schema);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.sum, 20.5);
  EXPECT_EQ(h.classic, (std::vector<std::pair<double, std::uint64_t>>{
                           {0, 1}, {0.00095, 1}, {std::numeric_limits<double>::infinity(), 3}}));

  Exposition big(Exposition::Format::protobuf);
  big.family("g", "", Family::Type::gauge);
  const std::string value(1000, 'v');
  for (int i = 0; i < 1000; ++i) {
    const LabelView labels[] = {{"k", value}};
    big.sample(labels, i);
  }
  const Exposition::Blocks blocks = big.finish();
  EXPECT_GT(blocks.size(), 1u);
  std::string page;
  for (const std::string& block : blocks) page += block;
  const auto whole = protobuf::test::decode(page, error);
  ASSERT_TRUE(whole) << error;
  ASSERT_EQ(whole->size(), 1u);
  ASSERT_EQ(whole->front().metrics.size(), 1000u);
  EXPECT_EQ(whole->front().metrics.back().gauge, 999);
}

// Native buckets as the wire has them: a span's offset from the end of the one before (the
// first's from 0), a gap of up to two empty buckets sent as zeros inside a span, a longer one
// a new span; each count a delta from the bucket before, zigzag encoded.
TEST(Exposition, NativeSpansAndDeltas) {
  struct Case {
    const char* name;
    std::vector<NativeBucket> positive;
    std::string wire;  // the spans (field 12) and deltas (field 13)
  };
  const Case cases[] = {
      {"a gap of three: two spans",
       {{0, 1}, {1, 2}, {5, 1}},
       "\x62\x04\x08\x00\x10\x02\x62\x04\x08\x06\x10\x01\x68\x02\x68\x02\x68\x01"},
      {"a gap of two: zeros",
       {{0, 1}, {3, 1}},
       "\x62\x04\x08\x00\x10\x04\x68\x02\x68\x01\x68\x00\x68\x02"},
      {"a negative first index",
       {{-361, 5}},
       std::string("\x62\x05\x08\xd1\x05\x10\x01\x68\x0a", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exposition out(Exposition::Format::protobuf);
    out.family("h", "", Family::Type::histogram);
    std::uint64_t count = 0;
    for (const NativeBucket& b : c.positive) count += b.count;
    const NativeHistogram native{0, c.positive, {}};
    out.histogram({}, {}, count, 0, &native);
    std::string page;
    for (const std::string& block : out.finish()) page += block;
    EXPECT_NE(page.find(c.wire), std::string::npos);
    std::string error;
    const auto read = protobuf::test::decode(page, error);
    ASSERT_TRUE(read) << error;
    std::map<std::int64_t, std::uint64_t> expected;
    for (const NativeBucket& b : c.positive) expected[b.index] = b.count;
    EXPECT_EQ(read->at(0).metrics.at(0).positive, expected);
  }
}

// A value's bucket: (2^((i-1)/64), 2^(i/64)], so a power of two is the top of its bucket.
TEST(Exposition, NativeIndexOfAValue) {
  const std::pair<double, std::int32_t> cases[] = {{1, 0},        {2, 64},      {0.5, -64},
                                                   {1.0001, 1},   {0.02, -361}, {-0.02, -361},
                                                   {0.001, -637}, {10, 213}};
  for (const auto& [value, index] : cases) EXPECT_EQ(native_index(value), index) << value;
}

}  // namespace
}  // namespace udprtt::metrics
