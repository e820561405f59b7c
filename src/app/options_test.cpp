#include "app/options.h"

#include <gtest/gtest.h>

namespace nusk {
namespace {

using Kind = ParsedCommandLine::Kind;

TEST(ParseCommandLine, ErrorsAndHelp) {
  const struct {
    std::vector<std::string> args;
    Kind kind;
    std::string error;
  } cases[] = {
      {{"-h"}, Kind::HelpRequested, ""},
      {{"--h", "--bogus"}, Kind::HelpRequested, ""},
      {{"-h=1"}, Kind::HelpRequested, ""},
      {{"--bogus"}, Kind::Failed, "flag provided but not defined: -bogus"},
      {{"--help", "--bogus=1"}, Kind::Failed, "flag provided but not defined: -bogus"},
      {{"-p", "hi", "-m"}, Kind::Failed, "flag needs an argument: -m"},
      {{"---x"}, Kind::Failed, "bad flag syntax: ---x"},
      {{"-=x"}, Kind::Failed, "bad flag syntax: -=x"},
      {{"--=x"}, Kind::Failed, "bad flag syntax: --=x"},
      {{"--version=maybe"}, Kind::Failed, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"-v="}, Kind::Failed, "invalid boolean value \"\" for -v: parse error"},
      {{"-help=no"}, Kind::Failed, "invalid boolean value \"no\" for -help: parse error"},
      {{"-x", "two"}, Kind::Failed, "invalid value \"two\" for flag -x: parse error"},
      {{"--extract="}, Kind::Failed, "invalid value \"\" for flag -extract: parse error"},
      {{"-x", "1.5"}, Kind::Failed, "invalid value \"1.5\" for flag -x: parse error"},
      {{"-x", "99999999999999999999"}, Kind::Failed, "invalid value \"99999999999999999999\" for flag -x: parse error"},
      {{"-x=0"},
       Kind::Failed,
       "invalid value \"0\" for flag -x: code blocks are numbered from 1, or from -1 for the last"},
      {{"-x", "-0"},
       Kind::Failed,
       "invalid value \"-0\" for flag -x: code blocks are numbered from 1, or from -1 for the last"},
      {{"-x"}, Kind::Failed, "flag needs an argument: -x"},
      {{"--json=maybe"}, Kind::Failed, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"--json", "-x", "1"}, Kind::Failed, "--json and --extract cannot be used together"},
      {{"--extract=-1", "-json", "--help"}, Kind::Failed, "--json and --extract cannot be used together"},
      {{"-x", "2", "--json=false"}, Kind::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ParsedCommandLine parsed = parseCommandLine(c.args);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_EQ(parsed.error, c.error);
  }
}

TEST(ParseCommandLine, ValuesSwitchesAndWhereParsingStops) {
  ParsedCommandLine p = parseCommandLine({"-m", "x", "--model=y", "-p", "-v", "-version=false", "--help=T"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_EQ(p.options.modelShort, "x");
  EXPECT_EQ(p.options.model, "y");
  EXPECT_EQ(p.options.promptShort, "-v");
  EXPECT_FALSE(p.options.versionShort);
  EXPECT_FALSE(p.options.version);
  EXPECT_TRUE(p.options.help);

  for (const auto& [args, on] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"-c"}, true}, {{"--continue"}, true}, {{"-continue=false"}, false}, {{"--c=1", "-p", "x"}, true}}) {
    p = parseCommandLine(args);
    ASSERT_EQ(p.kind, Kind::Ok) << args[0];
    EXPECT_EQ(p.options.continueConversation || p.options.continueShort, on) << args[0];
  }

  p = parseCommandLine({"-p", "hi", "extra", "--bogus"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_EQ(p.options.promptShort, "hi");

  for (const char* stop : {"-", "--"}) {
    p = parseCommandLine({"-s", "sys", stop, "--bogus"});
    ASSERT_EQ(p.kind, Kind::Ok) << stop;
    EXPECT_EQ(p.options.systemShort, "sys");
  }

  p = parseCommandLine({"-t", "review", "--template=commit"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_EQ(p.options.templateShort, "review");
  EXPECT_EQ(pickFlag(p.options.templateName, p.options.templateShort), "commit");

  p = parseCommandLine({"-S=dir", "--o", "out.png", "-image-output", "", "-session-dir", "a=b"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_EQ(p.options.sessionDirShort, "dir");
  EXPECT_EQ(p.options.sessionDir, "a=b");
  EXPECT_EQ(p.options.imageOutputShort, "out.png");
  EXPECT_EQ(pickFlag(p.options.imageOutput, p.options.imageOutputShort), "out.png");
}

TEST(ParseCommandLine, BlockNumbersAndTheOneShotRule) {
  ParsedCommandLine p = parseCommandLine({"-x", "-1", "--extract=+2", "-p", "hi"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_EQ(p.options.extractShort, "-1");
  EXPECT_EQ(blockNumber(pickFlag(p.options.extract, p.options.extractShort)), 2);
  EXPECT_EQ(oneShotOnlyError(p.options, true), "");
  EXPECT_EQ(oneShotOnlyError(p.options, false), "--extract requires --prompt");
  p = parseCommandLine({"--json"});
  ASSERT_EQ(p.kind, Kind::Ok);
  EXPECT_TRUE(p.options.json);
  EXPECT_EQ(oneShotOnlyError(p.options, false), "--json requires --prompt");
  EXPECT_EQ(oneShotOnlyError(Options{}, false), "");
  EXPECT_EQ(blockNumber("-9223372036854775808"), -9223372036854775807LL - 1);
  EXPECT_EQ(blockNumber("+-1"), std::nullopt);
  EXPECT_EQ(blockNumber(" 1"), std::nullopt);
}

TEST(HelpText, NineteenLinesWithAlignedOptions) {
  std::string_view help = helpText();
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 18);
  EXPECT_NE(help.back(), '\n');
  EXPECT_NE(help.find("\n  -o, --image-output <path>  save generated image to file (requires -p)\n"
                      "  -x, --extract <n>          print only code block n of the reply (requires -p)\n"
                      "      --json                 print the reply as one JSON object (requires -p)\n"
                      "  -c, --continue             continue this terminal's last kept conversation\n"
                      "  -t, --template <name>      use a template: its prompt, model and settings\n"
                      "  -v, --version "),
            std::string_view::npos);
  EXPECT_EQ(versionLine(), "nusk v002\n");
}

}  // namespace
}  // namespace nusk
