#include "flags.h"

#include <gtest/gtest.h>

namespace udprtt {
namespace {

constexpr const char* kUsage =
    "Usage of ./udprtt:\n"
    "  -port string\n"
    "    \tServer port (default \"9600\")\n"
    "  -server string\n"
    "    \tServer address (default \"localhost\")\n";

struct Case {
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  std::string server = {};  // for ok: the values after parsing; otherwise the first message line
  std::string port = {};
  std::size_t rest = 0;
};

// Names each case by its command line in test listings.
void PrintTo(const Case& c, std::ostream* out) {
  *out << "[";
  for (const std::string& arg : c.args) *out << (&arg == c.args.data() ? "" : " ") << arg;
  *out << "]";
}

class FlagsTest : public testing::TestWithParam<Case> {};

TEST_P(FlagsTest, Parses) {
  const Case& c = GetParam();
  FlagSet flags("./udprtt");
  const std::string& server = flags.add("server", "localhost", "Server address");
  const std::string& port = flags.add("port", "9600", "Server port");
  ASSERT_EQ(flags.parse(c.args), c.outcome);
  switch (c.outcome) {
    case FlagSet::Outcome::ok:
      EXPECT_EQ(server, c.server);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(flags.rest().size(), c.rest);
      break;
    case FlagSet::Outcome::help:
      EXPECT_EQ(flags.message(), kUsage);
      break;
    case FlagSet::Outcome::bad:
      EXPECT_EQ(flags.message(), c.server + "\n" + kUsage);
      break;
  }
}

using enum FlagSet::Outcome;
INSTANTIATE_TEST_SUITE_P(
    CommandLines, FlagsTest,
    testing::Values(Case{{}, ok, "localhost", "9600"},
                    Case{{"-port", "9601"}, ok, "localhost", "9601"},
                    Case{{"--port=9601"}, ok, "localhost", "9601"},
                    Case{{"-port=a=b"}, ok, "localhost", "a=b"},  // split at the first "="
                    Case{{"-server="}, ok, "", "9600"},
                    Case{{"-server", "-port"}, ok, "-port", "9600"},  // a value may begin with "-"
                    Case{{"-port", "1", "-port", "2"}, ok, "localhost", "2"},
                    Case{{"example", "9601"}, ok, "localhost", "9600", 2},
                    Case{{"-port", "9601", "example", "-server", "x"}, ok, "localhost", "9601", 3},
                    Case{{"-", "-server", "x"}, ok, "localhost", "9600", 3},
                    Case{{"--", "-server", "x"}, ok, "localhost", "9600", 2},  // "--" is consumed
                    Case{{"-h"}, help}, Case{{"--help"}, help}, Case{{"-help=no"}, help},
                    Case{{"-port", "1", "-h", "-x"}, help},
                    Case{{"-x"}, bad, "flag provided but not defined: -x"},
                    Case{{"--x=1"}, bad, "flag provided but not defined: -x"},
                    Case{{"-port"}, bad, "flag needs an argument: -port"},
                    Case{{"---x"}, bad, "bad flag syntax: ---x"},
                    Case{{"-=x"}, bad, "bad flag syntax: -=x"},
                    Case{{"--=x"}, bad, "bad flag syntax: --=x"},
                    Case{{"-x", "-h"}, bad, "flag provided but not defined: -x"}));

TEST(FlagsUsage, ShowsKindAndLeavesOutEmptyDefaults) {
  FlagSet flags("echo");
  flags.add("rate", "1000", "Datagrams per second", "int");
  flags.add("delay", "", "Hold each reply", "duration");
  EXPECT_EQ(flags.usage(),
            "Usage of echo:\n"
            "  -delay duration\n"
            "    \tHold each reply\n"
            "  -rate int\n"
            "    \tDatagrams per second (default 1000)\n");
}

TEST(FlagsCheck, RejectsAValueTheCheckRefuses) {
  FlagSet flags("echo");
  const std::string& rate = flags.add("rate", "1000", "Rate", "int", [](std::string_view v) {
    return v == "abc" ? std::optional<std::string>("not a number") : std::nullopt;
  });
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-rate", "abc"}), FlagSet::Outcome::bad);
  EXPECT_TRUE(flags.message().starts_with("invalid value \"abc\" for flag -rate: not a number\n"));
  EXPECT_EQ(flags.parse(std::vector<std::string>{"-rate=5"}), FlagSet::Outcome::ok);
  EXPECT_EQ(rate, "5");
}

TEST(FlagsSwitch, TakesNoValueButAcceptsOneAfterEquals) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string json;
    std::size_t rest = 0;
  };
  const Case cases[] = {
      {{}, FlagSet::Outcome::ok, "false"},
      {{"-json"}, FlagSet::Outcome::ok, "true"},
      {{"--json", "log.txt"}, FlagSet::Outcome::ok, "true", 1},  // the next argument stays a file
      {{"-json=false"}, FlagSet::Outcome::ok, "false"},
      {{"-json=T"}, FlagSet::Outcome::ok, "true"},
      {{"-json=yes"}, FlagSet::Outcome::bad, "false"},
  };
  for (const Case& c : cases) {
    FlagSet flags("report");
    const std::string& json = flags.add("json", "false", "Write JSON", "bool");
    EXPECT_EQ(flags.parse(c.args), c.outcome) << testing::PrintToString(c.args);
    EXPECT_EQ(json, c.json) << testing::PrintToString(c.args);
    EXPECT_EQ(flags.rest().size(), c.rest) << testing::PrintToString(c.args);
  }
  FlagSet flags("report");
  flags.add("json", "false", "Write JSON", "bool");
  EXPECT_EQ(flags.usage(), "Usage of report:\n  -json\n    \tWrite JSON\n");
  flags.parse(std::vector<std::string>{"-json=yes"});
  EXPECT_TRUE(
      flags.message().starts_with("invalid boolean value \"yes\" for -json: parse error\n"));
}

}  // namespace
}  // namespace udprtt
