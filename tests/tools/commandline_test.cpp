// The shared command-line handling: every kind of parse error in the
// programs' words, the validators' messages, and help without the parser
// library's own texts. Durations and sizes as the options read them.
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <usagelog/commandline.h>
#include <usagelog/exitcodes.h>
#include <usagelog/optionchecks.h>
#include <usagelog/quantities.h>

namespace {

using namespace usagelog;

// Exercises the command-line layer and the duration and size parsers inside the test process,
// without starting a program. A Program binds options of several kinds to its own fields, and its
// Parse turns a list of words into an argv and hands back the exit code with the error text. One
// table of bad command lines checks the wording, one good command line checks the stored values,
// and the help is searched for fragments that must not appear. The last test calls ParseDuration
// and ParseByteSize directly, so a failure there points at the parsers and not at the option
// wiring.
enum class Mode { Slow = 3, Fast = 7 };

// A program with one of everything the programs use.
struct Program {
  CLI::App app{"A test program.", "prog"};
  Mode mode = Mode::Slow;
  int code = 0;
  std::int64_t age = 0;
  std::int64_t size = 0;
  std::string format = "table";
  std::string path = "x.db";
  std::string text;
  std::vector<std::string> values;
  bool dump = false;
  bool summary = false;
  CLI::App* run = nullptr;

  // The options hold references to this object's fields and a parse writes straight into them, so
  // a Program has to stay where it was built.
  Program() {
    PrepareCommandLine(app, "prog 1.0");
    // default_str sets the text that help shows and not the value. The starting mode comes from
    // the field's initializer, so the two have to be kept equal by hand.
    app.add_option("--mode", mode, "How fast")
        ->type_name("slow|fast")
        ->transform(OneOf<Mode>({{"slow", Mode::Slow}, {"fast", Mode::Fast}}))
        ->default_str("slow");
    app.add_option("--code", code, "A code")->type_name("N")->check(IntegerOf<int>());
    // check can accept or refuse the text, while transform may also replace it before the
    // conversion. That is how 1h30m can end up in an integer field.
    app.add_option("--max-age", age, "How old")->type_name("DURATION")->transform(Duration());
    app.add_option("--max-size", size, "How big")->type_name("BYTES")->transform(ByteSize());
    app.add_option("-o", format, "Format")->type_name("FORMAT")->transform(OneOf({"jsonl", "csv", "table"}));
    // capture_default_str reads the field at this moment, so path must already hold its default
    // here.
    app.add_option("--db", path, "Database")->type_name("PATH")->check(NotEmpty("a path"))->capture_default_str();
    auto* dumpFlag = app.add_flag("--dump", dump, "Dump");
    // The exclusion needs the option object of --dump, which is why that flag is added first and
    // its pointer kept.
    app.add_flag("--summary", summary, "Summary")->excludes(dumpFlag);
    run = AddCommand(app, "run", "Runs something");
    run->add_option("TEXT", text, "What to run")->required();
    run->add_option("--values", values, "Some values")->type_name("V")->expected(2);
  }

  // The exit code and what went to standard error.
  std::pair<int, std::string> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so the program name is inserted before this loop
    // and args must not change until the parse has returned.
    for (std::string& a : args) argv.push_back(a.data());
    std::ostringstream out, err;
    const std::optional<int> code = ParseCommandLine(app, static_cast<int>(argv.size()), argv.data(), out, err);
    // No code means the program should go on, and -1 stands for that here. Help yields kExitOk
    // instead, so the two outcomes stay distinct.
    return {code.value_or(-1), err.str()};
  }
};

std::string Joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& a : args) text += (text.empty() ? "" : " ") + a;
  return text;
}

TEST(CommandLine, SaysWhatWasWrongInOneLineThenTheUsage) {
  // firstLine has to equal the whole first line of the error text, while usage need only begin a
  // later line. "Usage: prog" therefore also accepts the longer usage of a subcommand.
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
    std::string usage;
  };
  // 2147483648 is a well-formed integer one above the largest int, so its message names the range,
  // unlike the one for abc. The last case holds a real line break, which must come out escaped or
  // the message would spread over two lines.
  const Case cases[] = {
      {{"--mode", "medium"}, "prog: --mode: expected slow or fast, got 'medium'", "Usage: prog [OPTIONS] [COMMAND]"},
      {{"-o", "xml"}, "prog: -o: expected jsonl, csv or table, got 'xml'", "Usage: prog"},
      {{"--code", "abc"}, "prog: --code: expected an integer, got 'abc'", "Usage: prog"},
      {{"--code", "1.5"}, "prog: --code: expected an integer, got '1.5'", "Usage: prog"},
      {{"--code", "2147483648"}, "prog: --code: expected an integer from -2147483648 to 2147483647, got '2147483648'",
       "Usage: prog"},
      {{"--max-age", "soon"}, "prog: --max-age: expected a duration such as 90s, 15m, 36h, 30d or 2w, got 'soon'",
       "Usage: prog"},
      {{"--max-age", "0d"}, "prog: --max-age: expected a duration greater than zero, got '0d'", "Usage: prog"},
      {{"--max-size", "1X"}, "prog: --max-size: expected a size such as 500000, 64K, 10M or 2G, got '1X'",
       "Usage: prog"},
      {{"--max-size", "0"}, "prog: --max-size: expected a size greater than zero, got '0'", "Usage: prog"},
      {{"--db", ""}, "prog: --db: expected a path, got an empty text", "Usage: prog"},
      {{"--db"}, "prog: --db: expected a value", "Usage: prog"},
      {{"--dump=maybe"}, "prog: --dump: 'maybe' is not a valid value", "Usage: prog"},
      {{"--dump", "--summary"}, "prog: --dump and --summary cannot be used together", "Usage: prog"},
      {{"--port", "80"}, "prog: unknown option '--port'", "Usage: prog"},
      {{"stray"}, "prog: unexpected argument 'stray'", "Usage: prog"},
      {{"run"}, "prog: run: expected TEXT", "Usage: prog run [OPTIONS] TEXT"},
      {{"run", "a", "b"}, "prog: run: unexpected argument 'b'", "Usage: prog run"},
      {{"run", "a", "--values", "1"}, "prog: run: --values: expected at least 2 values, got 1", "Usage: prog run"},
      {{"--mode", "bad\nline"}, "prog: --mode: expected slow or fast, got 'bad\\nline'", "Usage: prog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    // A new Program for each case keeps values stored by one parse out of the next.
    Program program;
    const auto [code, err] = program.Parse(c.args);
    EXPECT_EQ(code, kExitUsage);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.firstLine);
    EXPECT_NE(err.find("\n" + c.usage), std::string::npos) << err;
    EXPECT_NE(err.find("--help' for more.\n"), std::string::npos) << err;
  }
}

// The names are given in capitals on purpose: FAST must still select Mode::Fast, and CSV must be
// stored in the listed spelling, csv.
TEST(CommandLine, ValidatorsStoreWhatTheTextNames) {
  Program program;
  const auto [code, err] = program.Parse(
      {"--mode", "FAST", "-o", "CSV", "--max-age", "1h30m", "--max-size", "10MiB", "--code", "-7"});
  ASSERT_EQ(code, -1) << err;
  EXPECT_EQ(program.mode, Mode::Fast);
  EXPECT_EQ(program.format, "csv");
  // Ages are held in microseconds: 1h30m is 5400 seconds, stored as 5400000000.
  EXPECT_EQ(program.age, 5400LL * 1000000);
  EXPECT_EQ(program.size, 10LL << 20);
  EXPECT_EQ(program.code, -7);
}

TEST(CommandLine, HelpShowsNoneOfTheParsersOwnTexts) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"run", "--help"}}) {
    SCOPED_TRACE(Joined(args));
    Program program;
    std::vector<std::string> full = args;
    full.insert(full.begin(), "prog");
    std::vector<char*> argv;
    for (std::string& a : full) argv.push_back(a.data());
    std::ostringstream out, err;
    EXPECT_EQ(ParseCommandLine(program.app, static_cast<int>(argv.size()), argv.data(), out, err), kExitOk);
    const std::string help = out.str();
    // The search is case-sensitive and matches anywhere in the help, so a description containing a
    // word such as PRINT would trip over INT as well.
    for (const char* internal : {"REQUIRED", "Excludes", "Needs:", "->", "value in", "TEXT TEXT", "INT", "=slow",
                                 "Positionals", "SUBCOMMAND", "Display program version"}) {
      EXPECT_EQ(help.find(internal), std::string::npos) << internal << " in\n" << help;
    }
    EXPECT_EQ(err.str(), "");
  }
  Program program;
  const std::string help = program.app.help();
  EXPECT_NE(help.find("--mode slow|fast"), std::string::npos) << help;
  EXPECT_NE(help.find("(default: slow)"), std::string::npos) << help;
  EXPECT_NE(help.find("Commands:\n  run"), std::string::npos) << help;
}

TEST(Quantities, ReadsDurationsAndSizesAndRefusesTheRest) {
  constexpr std::int64_t kSecond = 1000000;
  struct Case {
    const char* text;
    bool ok;
    std::int64_t value;
  };
  // The last two rows sit on either side of the 64-bit limit: 106751991 days are
  // 9223372022400000000 microseconds, and one more day passes 9223372036854775807. Zero is
  // accepted here although --max-age refuses 0d, because that rule belongs to the option and not
  // to the parser.
  const Case durations[] = {
      {"90s", true, 90 * kSecond},     {"15m", true, 900 * kSecond},      {"36h", true, 36 * 3600 * kSecond},
      {"30d", true, 30 * 86400 * kSecond}, {"2w", true, 14 * 86400 * kSecond}, {"1h30m", true, 5400 * kSecond},
      {"0s", true, 0},                 {"", false, 0},                     {"10", false, 0},
      {"h", false, 0},                 {"-1h", false, 0},                  {"1.5h", false, 0},
      {"1 h", false, 0},               {"1y", false, 0},                   {"106751992d", false, 0},
      {"106751991d", true, 106751991LL * 86400 * kSecond},
  };
  for (const Case& c : durations) {
    SCOPED_TRACE(c.text);
    std::int64_t value = -1;
    // The number is compared after a success alone; nothing is claimed about what a refusal leaves
    // in value.
    EXPECT_EQ(ParseDuration(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
  // The suffixes count in powers of 1024, even when written 1TB. 8388608T is 2^23 times 2^40,
  // which is 2^63 and so one more than the type can hold.
  const Case sizes[] = {
      {"500000", true, 500000},   {"64K", true, 64 << 10},         {"64k", true, 64 << 10},
      {"10MiB", true, 10 << 20},  {"2G", true, 2LL << 30},         {"1TB", true, 1LL << 40},
      {"7B", true, 7},            {"0", true, 0},                  {"", false, 0},
      {"M", false, 0},            {"1.5M", false, 0},              {"-1", false, 0},
      {"10 M", false, 0},         {"1P", false, 0},                {"8388608T", false, 0},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", false, 0},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.text);
    std::int64_t value = -1;
    EXPECT_EQ(ParseByteSize(c.text, &value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

}  // namespace
