/*
 * Checks command-line parsing through the status, the error message, the bound variables and the
 * leftover arguments. Flags are bound to variables by pointer before parsing, and a run writes its
 * results through those pointers. The two tables build a fresh flag set for each row, so no value
 * carries over from one row to the next. A last test compares the complete usage text.
 */
#include <gtest/gtest.h>

#include "pkg/flags/flags.h"

namespace ferrolane::flags {
namespace {

// Everything a parse leaves behind, copied out so that it outlives the flag set.
struct Parsed {
  std::string config;
  std::int64_t port = 0;
  ParseResult result;
  std::vector<std::string> rest;
};

// Binds the two flags to members of the local result, which therefore has to exist for as long as
// the flag set is used. The leftover arguments are read after parsing and before the set is
// destroyed.
Parsed ParseDaemonFlags(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet fs("ferrolane");
  fs.String(&p.config, "config", "/etc/ferrolane/config.yaml", "Path to YAML config file");
  fs.Int(&p.port, "port", 8080, "Local HTTP server port (overrides config)");
  p.result = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

// Each row gives one argument list and all it should yield. Rows that fail also state the values
// of the variables, which stay at their defaults when the bad argument is the first one.
TEST(FlagSet, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    ParseStatus status;
    std::string config;
    std::int64_t port;
    std::string message;
    std::vector<std::string> rest;
  };
  const std::string kDef = "/etc/ferrolane/config.yaml";
  // Some rows pin down finer rules. A value is split at the first equals sign, so --config=/a=b
  // gives /a=b. Flags take effect as they are read, so -port 1 -help reports help with port
  // already 1. Messages name an unknown flag with a single dash even if two were typed.
  // 9223372036854775808 is one above the largest 64-bit signed integer and gets a range error, not
  // a parse error.
  const Case cases[] = {
      {"defaults", {}, ParseStatus::kOk, kDef, 8080, "", {}},
      {"separate values", {"-config", "/tmp/c.yaml", "-port", "9000"}, ParseStatus::kOk, "/tmp/c.yaml", 9000, "", {}},
      {"double dash and equals", {"--config=/a=b", "--port=0"}, ParseStatus::kOk, "/a=b", 0, "", {}},
      {"mixed forms", {"-port=-1", "--config", "x"}, ParseStatus::kOk, "x", -1, "", {}},
      {"value may start with a dash", {"-config", "-port"}, ParseStatus::kOk, "-port", 8080, "", {}},
      {"empty value", {"-config="}, ParseStatus::kOk, "", 8080, "", {}},
      {"last one wins", {"-port", "1", "-port", "2"}, ParseStatus::kOk, kDef, 2, "", {}},
      {"stops at double dash", {"-port", "1", "--", "-port", "2"}, ParseStatus::kOk, kDef, 1, "", {"-port", "2"}},
      {"stops at first non-flag", {"run", "-port", "2"}, ParseStatus::kOk, kDef, 8080, "", {"run", "-port", "2"}},
      {"lone dash is a non-flag", {"-", "-port", "2"}, ParseStatus::kOk, kDef, 8080, "", {"-", "-port", "2"}},
      {"help short", {"-h"}, ParseStatus::kHelp, kDef, 8080, "", {}},
      {"help long", {"--help"}, ParseStatus::kHelp, kDef, 8080, "", {}},
      {"help after a flag", {"-port", "1", "-help"}, ParseStatus::kHelp, kDef, 1, "", {}},
      {"unknown flag", {"-verbose"}, ParseStatus::kError, kDef, 8080, "flag provided but not defined: -verbose", {}},
      {"unknown with value", {"--x=1"}, ParseStatus::kError, kDef, 8080, "flag provided but not defined: -x", {}},
      {"port not a number", {"-port", "abc"}, ParseStatus::kError, kDef, 8080,
       "invalid value \"abc\" for flag -port: parse error", {}},
      {"port with trailing text", {"-port=80x"}, ParseStatus::kError, kDef, 8080,
       "invalid value \"80x\" for flag -port: parse error", {}},
      {"port empty", {"-port="}, ParseStatus::kError, kDef, 8080, "invalid value \"\" for flag -port: parse error",
       {}},
      {"port out of range", {"-port", "9223372036854775808"}, ParseStatus::kError, kDef, 8080,
       "invalid value \"9223372036854775808\" for flag -port: value out of range", {}},
      {"missing value", {"-port"}, ParseStatus::kError, kDef, 8080, "flag needs an argument: -port", {}},
      {"bad syntax", {"---port", "1"}, ParseStatus::kError, kDef, 8080, "bad flag syntax: ---port", {}},
      {"bad syntax equals", {"-=1"}, ParseStatus::kError, kDef, 8080, "bad flag syntax: -=1", {}},
  };
  for (const auto& c : cases) {
    Parsed p = ParseDaemonFlags(c.args);
    EXPECT_EQ(p.result.status, c.status) << c.name;
    EXPECT_EQ(p.result.message, c.message) << c.name;
    EXPECT_EQ(p.config, c.config) << c.name;
    EXPECT_EQ(p.port, c.port) << c.name;
    // Leftover arguments are compared for successful parses alone; the table promises nothing
    // about them after help or an error.
    if (c.status == ParseStatus::kOk) {
      EXPECT_EQ(p.rest, c.rest) << c.name;
    }
  }

  // The smallest 64-bit value has no positive counterpart, so a parser that read the digits first
  // and negated afterwards would overflow here.
  Parsed extreme = ParseDaemonFlags({"-port", "-9223372036854775808"});
  EXPECT_EQ(extreme.result.status, ParseStatus::kOk);
  EXPECT_EQ(extreme.port, INT64_MIN);
}

TEST(FlagSet, BoolSwitch) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    bool check;
    std::int64_t port;
    std::vector<std::string> rest;
  };
  // A switch takes a value only through the equals form. With -check false the switch turns on,
  // parsing stops at the bare word, and that word is left over. A value that is not a boolean
  // leaves the switch at its default.
  const Case cases[] = {
      {{}, ParseStatus::kOk, false, 8080, {}},
      {{"-check"}, ParseStatus::kOk, true, 8080, {}},
      {{"--check", "-port", "1"}, ParseStatus::kOk, true, 1, {}},
      {{"-check=false"}, ParseStatus::kOk, false, 8080, {}},
      {{"-check=T"}, ParseStatus::kOk, true, 8080, {}},
      // The next argument is never its value.
      {{"-check", "false"}, ParseStatus::kOk, true, 8080, {"false"}},
      {{"-check=maybe"}, ParseStatus::kError, false, 8080, {}},
  };
  for (const auto& c : cases) {
    bool check = false;
    // Starts at 0 so that an expected 8080 can only have come from the registered default.
    std::int64_t port = 0;
    FlagSet fs("ferrolane");
    fs.Bool(&check, "check", false, "Check the configuration");
    fs.Int(&port, "port", 8080, "port");
    ParseResult r = fs.Parse(c.args);
    // Labels a failure with the first argument, since these rows have no name of their own.
    std::string name = c.args.empty() ? "none" : c.args[0];
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(check, c.check) << name;
    EXPECT_EQ(port, c.port) << name;
    if (c.status == ParseStatus::kOk) {
      EXPECT_EQ(fs.Args(), c.rest) << name;
    }
  }
}

TEST(FlagSet, UsageListsTypeHelpAndDefault) {
  std::string config;
  std::int64_t port = 0, zero = 0;
  bool check = false;
  // Registered as check, port, config, zero, yet listed by name, so the output does not depend on
  // registration order. A switch shows no type, a string default is quoted, and the defaults false
  // and 0 are left out.
  FlagSet fs("ferrolane");
  fs.Bool(&check, "check", false, "Check the configuration file and exit");
  fs.Int(&port, "port", 8080, "Local HTTP server port (overrides config)");
  fs.String(&config, "config", "/etc/ferrolane/config.yaml", "Path to YAML config file");
  fs.Int(&zero, "zero", 0, "No default shown");
  EXPECT_EQ(fs.Usage(),
            "Usage of ferrolane:\n"
            "  -check\n"
            "    \tCheck the configuration file and exit\n"
            "  -config string\n"
            "    \tPath to YAML config file (default \"/etc/ferrolane/config.yaml\")\n"
            "  -port int\n"
            "    \tLocal HTTP server port (overrides config) (default 8080)\n"
            "  -zero int\n"
            "    \tNo default shown\n");
}

}  // namespace
}  // namespace ferrolane::flags
