// The command-line parser with the flag sets both programs define, fed an argument list: the
// input after its first byte, split at NUL bytes. The first byte picks the set: tallyport's own
// flags (and those of its install subcommand, the same "-config"), or tlsmint's.
//
// Whatever the outcome, what the parser prints is its contract: nothing on success, the usage
// alone for help, an error line and then the usage on failure; the arguments left over are the
// tail of those given. Every argument is also read as an integer flag value, and whatever reads
// is held against the standard library's reading of the same digits.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/flags/flags.h"
#include "tools/tlsmint/run.h"

namespace {

using namespace tp;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// `rest` is the tail of `args`.
bool IsTail(std::span<const std::string> args, const std::vector<std::string>& rest) {
  if (rest.size() > args.size()) {
    return false;
  }
  const std::size_t from = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (args[from + i] != rest[i]) {
      return false;
    }
  }
  return true;
}

// The printed text of `outcome`, held to the parser's contract; `usage` is the set's usage.
void CheckPrinted(flags::Outcome outcome, const std::string& printed, const std::string& usage) {
  switch (outcome) {
    case flags::Outcome::kOk:
      Check(printed.empty());
      Check(flags::ExitStatus(outcome) == 0);
      break;
    case flags::Outcome::kHelp:
      Check(printed == usage);
      Check(flags::ExitStatus(outcome) == 0);
      break;
    case flags::Outcome::kError: {
      Check(EndsWith(printed, usage) && printed.size() > usage.size());
      // One error line before the usage.
      const std::string_view line(printed.data(), printed.size() - usage.size());
      Check(line.back() == '\n');
      Check(flags::ExitStatus(outcome) == 2);
      break;
    }
  }
}

// tallyport's own flags, as its entry defines them.
void TallyportFlags(std::span<const std::string> args, bool install) {
  flags::FlagSet set(install ? "install" : "tallyport");
  std::string* config = set.String("config", "config.json", "path to tallyport config JSON");
  std::ostringstream printed;
  const flags::Outcome outcome = set.Parse(args, printed);
  std::ostringstream usage;
  set.PrintUsage(usage);
  CheckPrinted(outcome, printed.str(), usage.str());
  Check(IsTail(args, set.Args()));
  if (outcome == flags::Outcome::kOk && set.Args().size() == args.size()) {
    Check(*config == "config.json");  // no flag was taken
  }
}

void TlsmintFlags(std::span<const std::string> args) {
  tlsmint::Settings settings;
  std::ostringstream printed;
  const flags::Outcome outcome = tlsmint::ParseCommandLine("tlsmint", args, printed, &settings);
  const std::string text = printed.str();
  switch (outcome) {
    case flags::Outcome::kOk:
      Check(text.empty());
      Check(settings.days >= -tlsmint::kMaxDays && settings.days <= tlsmint::kMaxDays);
      break;
    case flags::Outcome::kHelp:
      Check(text.starts_with("Usage of tlsmint:\n"));
      break;
    case flags::Outcome::kError:
      Check(text.find("\nUsage of tlsmint:\n") != std::string::npos);
      Check(settings.days == tlsmint::Settings{}.days);  // left alone
      break;
  }
}

// An integer flag's value against std::from_chars, for the spellings both read the same way:
// an optional minus and plain decimal digits without a leading zero, or 0x and hex digits.
void Integer(const std::string& arg) {
  int64_t got = 0;
  std::string why;
  const bool ok = flags::ParseInt64(arg, &got, &why);
  Check(ok ? why.empty() : (why == "parse error" || why == "value out of range"));
  if (ok) {
    // What reads is read again, from its plain decimal text, to the same value.
    int64_t again = 0;
    Check(flags::ParseInt64(std::to_string(got), &again, &why) && again == got);
  }
  std::string_view s = arg;
  const bool negative = s.starts_with('-');
  if (negative) {
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.empty() || (s[0] == '0' && s.size() > 1)) {
    return;  // octal, or nothing to compare
  }
  for (char c : s) {
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) {
      return;
    }
  }
  std::string text = negative ? "-" + std::string(s) : std::string(s);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want, base);
  Check(end == text.data() + text.size() || ec != std::errc());
  if (ec == std::errc()) {
    Check(ok && got == want);
  } else {
    Check(!ok && why == "value out of range");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const uint8_t which = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> args;
  if (!rest.empty()) {
    for (;;) {
      const std::size_t nul = rest.find('\0');
      args.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(nul + 1);
    }
  }
  switch (which % 3) {
    case 0:
      TallyportFlags(args, false);
      break;
    case 1:
      TallyportFlags(args, true);
      break;
    default:
      TlsmintFlags(args);
      break;
  }
  for (const std::string& arg : args) {
    Integer(arg);
  }
  return 0;
}
