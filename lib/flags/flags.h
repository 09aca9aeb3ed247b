// Command-line flags with the conventions both programs share.
//
// A flag is written with one or two leading dashes, its value after "=" or as the next
// argument. Parsing stops at the first argument that is not a flag, or after a lone "--";
// the rest is left in Args(). A flag given twice keeps its last value. "-h" and "-help"
// (when not defined) print the usage; an undefined flag or a missing or malformed value
// prints the parser's error line and the usage. All of that goes to the output stream passed
// to Parse; the caller maps the outcome to an exit status with ExitStatus().
//
// Usage text: "Usage of %s:" then, per flag in alphabetical order, "  -name type" and
// "    \t" + usage text, with " (default %q)" (strings) or " (default %v)" (numbers) when
// the default is not empty or zero.
//
// A FlagSet is used from one thread. The pointers that String() and Int64() return stay valid
// as long as the FlagSet lives.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace tp::flags {

enum class Outcome {
  kOk,     // all flags parsed
  kHelp,   // -h or -help: the usage was printed
  kError,  // the error line and the usage were printed
};

// 0 for kOk and kHelp, 2 for kError.
int ExitStatus(Outcome outcome);

class FlagSet {
 public:
  // `name` is what the usage line names: the program path as invoked for the program's own
  // flags, or the name of a subcommand's set ("install").
  explicit FlagSet(std::string name);
  ~FlagSet();
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Defines a text flag (type word "string") and returns where its value is kept. A name in
  // back quotes inside `usage` ("write to `file`") replaces the type word in the usage text.
  // Defining a name twice is a programming error and aborts.
  std::string* String(std::string name, std::string default_value, std::string usage);
  // Defines a signed 64-bit integer flag (type word "int"). Values are read in base 10, or
  // with the prefixes 0x, 0o (or a leading 0) and 0b in base 16, 8 and 2; a sign may lead,
  // and underscores may separate digits (1_000, 0x_1F).
  int64_t* Int64(std::string name, int64_t default_value, std::string usage);
  // Defines a switch (no type word in the usage). "-name" alone sets it; "-name=false" (or
  // 0, f, F, FALSE, False; and 1, t, T, TRUE, True, true) sets it either way. It never takes
  // the next argument as its value.
  bool* Bool(std::string name, bool default_value, std::string usage);

  // Parses `args` (the arguments after the program name, or after the subcommand word).
  Outcome Parse(std::span<const std::string> args, std::ostream& out);
  // Parse for a whole command line: `argv` holds the program name first, which is skipped.
  Outcome ParseCommandLine(std::span<const std::string> argv, std::ostream& out);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // Writes the usage text.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag;
  void Add(std::unique_ptr<Flag> flag);
  Flag* Find(const std::string& name) const;

  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
};

// Parses an integer as Int64 flags do. On failure returns false and sets `why` to
// "parse error" or "value out of range".
bool ParseInt64(const std::string& text, int64_t* out, std::string* why);

}  // namespace tp::flags
