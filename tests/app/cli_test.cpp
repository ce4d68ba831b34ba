/*
 * Tests the command-line App by building one with a single string flag, "conf" with alias "c", and
 * an action that counts its calls and records the flag's value. Each case runs the App over an
 * argument vector, with an ostringstream as its output, and then checks the returned Error, the
 * call count and the printed text. The cases cover the accepted flag spellings, help and version
 * stopping the action from running, parse failures followed by the usage text, and the action's
 * own error coming back from Run.
 */
#include "internal/app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace quillon::app::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The action writes through the captured raw pointers, so conf and calls must outlive every Run of
// the returned App.
App MakeApp(std::string* conf, int* calls) {
  App app;
  app.name = "quillon";
  app.version = "v3.0.2";
  app.usage = "Zanthe流程Http客户端服务";
  app.flags = {{"conf", {"c"}, "配置文件(.json,.yaml,.toml)", true, true}};
  app.action = [conf, calls](const Values& v) {
    ++*calls;
    *conf = v.String("conf");
    return Error();
  };
  return app;
}

// Single or double dash, long or short name, and a space or "=" all set conf. A repeated flag
// keeps its last value, "y" then "x.yaml" giving "x.yaml". A trailing positional word is ignored.
TEST(CliTest, ConfForms) {
  const std::vector<std::vector<std::string>> forms = {
      {"-c", "x.yaml"}, {"--c", "x.yaml"},           {"-conf", "x.yaml"},       {"--conf", "x.yaml"}, {"--conf=x.yaml"},
      {"-c=x.yaml"},    {"-c", "y", "-c", "x.yaml"}, {"-c", "x.yaml", "extra"}, {"--", "ignored"},
  };
  for (const auto& form : forms) {
    std::vector<std::string> args = {"quillon"};
    args.insert(args.end(), form.begin(), form.end());
    SCOPED_TRACE(testing::PrintToString(args));
    std::string conf;
    int calls = 0;
    std::ostringstream out;
    Error err = MakeApp(&conf, &calls).Run(args, out);
    // "--" ends flag parsing before any -c is seen, so conf stays unset and the required-flag
    // check is the only expected outcome.
    if (form[0] == "--") {
      EXPECT_EQ(err.message(), "Required flag \"conf\" not set");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(conf, "x.yaml");
    EXPECT_EQ(out.str(), "");
  }
}

// Help and version run even though the required conf flag is absent. The help flag wins over the
// version flag ("-h -v"), and the version flag wins over the help command ("-v help"). "-h=0" is
// false, so "-v=true -h=0 h" prints the version.
TEST(CliTest, HelpAndVersionSkipTheAction) {
  struct Case {
    std::vector<std::string> args;
    bool version;
  } cases[] = {
      {{"quillon", "-v"}, true},
      {{"quillon", "--version"}, true},
      {{"quillon", "-h"}, false},
      {{"quillon", "--help"}, false},
      {{"quillon", "help"}, false},
      {{"quillon", "h"}, false},
      {{"quillon", "-c", "x", "-h"}, false},
      {{"quillon", "-h", "-v"}, false},
      {{"quillon", "-v", "-c", "x"}, true},
      {{"quillon", "-v", "help"}, true},
      {{"quillon", "-v=true", "-h=0", "h"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string conf;
    int calls = 0;
    std::ostringstream out;
    Error err = MakeApp(&conf, &calls).Run(c.args, out);
    EXPECT_FALSE(err);
    EXPECT_EQ(calls, 0);
    if (c.version) {
      EXPECT_EQ(out.str(), "quillon version v3.0.2\n");
    } else {
      // The help text holds the usage line and every flag with its aliases, including the built-in
      // help and version flags.
      EXPECT_THAT(out.str(), HasSubstr("Zanthe流程Http客户端服务"));
      EXPECT_THAT(out.str(), HasSubstr("--conf value, -c value  配置文件(.json,.yaml,.toml)"));
      EXPECT_THAT(out.str(), HasSubstr("--help, -h"));
      EXPECT_THAT(out.str(), HasSubstr("show help"));
      EXPECT_THAT(out.str(), HasSubstr("--version, -v"));
      EXPECT_THAT(out.str(), HasSubstr("print the version"));
    }
  }
}

// A missing required flag prints the plain help. Parse failures print "Incorrect Usage." first. An
// unknown long flag is reported with one dash, so "--unknown=1" becomes "-unknown".
TEST(CliTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool incorrect_usage;
  } cases[] = {
      {{"quillon"}, "Required flag \"conf\" not set", false},
      {{"quillon", "-x"}, "flag provided but not defined: -x", true},
      {{"quillon", "--unknown=1"}, "flag provided but not defined: -unknown", true},
      {{"quillon", "-c"}, "flag needs an argument: -c", true},
      {{"quillon", "---c", "x"}, "bad flag syntax: ---c", true},
      {{"quillon", "-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::string conf;
    int calls = 0;
    std::ostringstream out;
    Error err = MakeApp(&conf, &calls).Run(c.args, out);
    EXPECT_EQ(err.message(), c.err);
    EXPECT_EQ(calls, 0);
    if (c.incorrect_usage) {
      EXPECT_THAT(out.str(), StartsWith("Incorrect Usage. " + c.err + "\n\nNAME:"));
    } else {
      EXPECT_THAT(out.str(), StartsWith("NAME:"));
    }
  }
}

// Whatever Error the action returns is Run's result unchanged, even for an App with no flags or
// version.
TEST(CliTest, ActionErrorIsTheResult) {
  App app;
  app.name = "a";
  app.action = [](const Values&) { return Error("start failed"); };
  std::ostringstream out;
  EXPECT_EQ(app.Run({"a"}, out).message(), "start failed");
}

}  // namespace
}  // namespace quillon::app::cli
