#include "app/options.h"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

using Outcome = ParsedOptions::Outcome;

TEST(ParseOptions, FollowsTheOptionRules) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    Options want;
  };
  const Case cases[] = {
      {"nothing", {}, Outcome::Run, {}},
      {"one dash bool", {"-background"}, Outcome::Run, {.background = true}},
      {"two dash bool", {"--open"}, Outcome::Run, {.open = true}},
      {"bool with value", {"--open=false", "-version=1"}, Outcome::Run, {.version = true}},
      {"value after equals", {"--port=4900"}, Outcome::Run, {.port = 4900}},
      {"value as next argument",
       {"-port", "4901", "-demo", "dh"},
       Outcome::Run,
       {.port = 4901, .demo = "dh"}},
      {"bool takes no next argument", {"-open", "true", "-version"}, Outcome::Error, {}},
      {"double dash at the end", {"-open", "--"}, Outcome::Run, {.open = true}},
      {"uninstall", {"--uninstall"}, Outcome::Run, {.uninstall = true}},
      {"lowest and highest port", {"-port", "1", "--port=65535"}, Outcome::Run, {.port = 65535}},
      {"demo value that looks like a flag", {"-demo", "-x"}, Outcome::Run, {.demo = "-x"}},
      {"pair with demo and port",
       {"--pair", "--demo", "dh", "--port=4902"},
       Outcome::Run,
       {.port = 4902, .demo = "dh", .pair = true}},
      {"pair turned off again", {"-pair", "-pair=false"}, Outcome::Run, {}},
      {"help", {"-h"}, Outcome::Help, {}},
      {"long help", {"--help"}, Outcome::Help, {}},
      {"help after options", {"-open", "-help"}, Outcome::Help, {}},
      {"unknown", {"-verbose"}, Outcome::Error, {}},
      {"bad number", {"-port", "abc"}, Outcome::Error, {}},
      {"missing value", {"-port"}, Outcome::Error, {}},
      {"bad bool", {"-open=maybe"}, Outcome::Error, {}},
      {"three dashes", {"---open"}, Outcome::Error, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedOptions got = ParseOptions(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    if (c.outcome != Outcome::Run) continue;
    EXPECT_EQ(got.options.background, c.want.background);
    EXPECT_EQ(got.options.open, c.want.open);
    EXPECT_EQ(got.options.port, c.want.port);
    EXPECT_EQ(got.options.demo, c.want.demo);
    EXPECT_EQ(got.options.version, c.want.version);
    EXPECT_EQ(got.options.pair, c.want.pair);
    EXPECT_EQ(got.options.uninstall, c.want.uninstall);
  }
}

// Values and words the program would otherwise ignore or misuse: each is refused with a sentence
// that names it.
TEST(ParseOptions, RefusesPortsOutOfRangeAndStrayArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--port", "0"}, "The port must be a number from 1 to 65535, not 0."},
      {{"--port=65536"}, "The port must be a number from 1 to 65535, not 65536."},
      {{"-port", "-1"}, "The port must be a number from 1 to 65535, not -1."},
      {{"--demo", "d", "x"},
       "Brevanto takes no argument \"x\"; the options it understands are below."},
      {{"-open", "x", "--version"},
       "Brevanto takes no argument \"x\"; the options it understands are below."},
      {{"--", "-version"},
       "Brevanto takes no argument \"-version\"; the options it understands are below."},
      {{"-"}, "Brevanto takes no argument \"-\"; the options it understands are below."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ParsedOptions got = ParseOptions(c.args);
    EXPECT_EQ(got.outcome, Outcome::Error);
    EXPECT_EQ(got.error, c.error);
  }
}

TEST(ParseOptions, ErrorsNameTheOption) {
  EXPECT_EQ(ParseOptions({"-verbose"}).error, "flag provided but not defined: -verbose");
  EXPECT_EQ(ParseOptions({"-port"}).error, "flag needs an argument: -port");
}

TEST(UsageText, ListsEveryOptionWithItsHelp) {
  const std::string usage = UsageText();
  for (const char* part :
       {"-background", "run without opening the dashboard (used at login)", "-demo string",
        "treat this folder as the home folder (demos and testing)", "-open",
        "open the dashboard once running", "-port int",
        "port for the dashboard and phone page (default 4848)", "-version", "print the version",
        "-pair", "-uninstall"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace brevanto
