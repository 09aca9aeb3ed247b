/*
 * Builds JSON event text for tests. MakeEvent seeds a splitmix64 generator from its argument and
 * writes one object member by member with its own escaping. It draws the varying fields from that
 * generator in statement order, so a seed gives the same text on every run of a build.
 * MakeEventBatch joins events with derived seeds into a JSON array. Key decides on the comma by
 * the last character written, so each object must open with "{" right before its first key.
 */
#include "tests/support/event_gen.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace tp::testsupport {

namespace {

// splitmix64: small, and the same sequence everywhere (the standard distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A number in [0, n).
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  template <size_t N>
  std::string_view Pick(const std::array<std::string_view, N>& from) {
    return from[Below(N)];
  }

 private:
  uint64_t state_;
};

// Escapes the way the agents' encoder does: quotation mark, backslash, control characters,
// and <, >, & as \u escapes. Non-ASCII text stays raw UTF-8.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    // Read as unsigned so the bytes of UTF-8 sequences, 0x80 and up, land above 0x20 and pass
    // through raw instead of counting as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string Format(const char* fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  // A negative result from snprintf yields an empty string.
  return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n));
}

void Key(std::string& out, std::string_view k) {
  // out must be nonempty; after "{" Key writes "Channel": with no comma, and after any value it
  // writes ,"Channel":.
  if (out.back() != '{') {
    out.push_back(',');
  }
  AppendString(out, k);
  out.push_back(':');
}

void Text(std::string& out, std::string_view k, std::string_view v) {
  Key(out, k);
  AppendString(out, v);
}

void Number(std::string& out, std::string_view k, uint64_t v) {
  Key(out, k);
  out += std::to_string(v);
}

constexpr std::array<std::string_view, 3> kChannels = {"Security", "System",
                                                       "Microsoft-Windows-Sysmon/Operational"};
constexpr std::array<std::string_view, 3> kProviders = {
    "Microsoft-Windows-Security-Auditing", "Service Control Manager", "Microsoft-Windows-Sysmon"};
constexpr std::array<std::string_view, 6> kUsers = {"alice",      "bob",         "SYSTEM",
                                                    "svc_backup", "Jürgen.Groß", "管理者"};
constexpr std::array<std::string_view, 5> kImages = {
    "C:\\Windows\\System32\\svchost.exe", "C:\\Windows\\System32\\lsass.exe",
    "C:\\Program Files\\Vantrel Agent\\agent.exe", "C:\\Windows\\explorer.exe",
    "C:\\Users\\Public\\Downloads\\setup (1).exe"};
constexpr std::array<std::string_view, 5> kLines = {
    "An account was successfully logged on.",
    "Benutzerkonto wurde erfolgreich angemeldet — Größe der Sitzung: \"groß\"",
    "サービスの状態が変更されました。 ログオン 成功 🔐",
    "The <Windows Update> service entered the running state & reported \"OK\".",
    "Process Create: rule 'T1059' matched\tseverity=high"};
constexpr std::array<std::string_view, 4> kTags = {"auth", "windows", "sysmon", "baseline"};

std::string Guid(Rng& r) {
  // The first group takes the low 32 bits of a draw, the middle three stay below 0x10000 and so
  // within four hex digits, and the 48-bit mask makes %012llX print exactly twelve.
  return Format("{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(r.Next()), r.Below(0x10000),
                r.Below(0x10000), r.Below(0x10000),
                static_cast<unsigned long long>(r.Next() & 0xFFFFFFFFFFFFULL));
}

std::string Sid(Rng& r) {
  // The last part is 1000..5999; the other three stay below 4000000000, which fits %u.
  return Format("S-1-5-21-%u-%u-%u-%u", r.Below(4000000000u), r.Below(4000000000u),
                r.Below(4000000000u), 1000 + r.Below(5000));
}

void EventData(std::string& out, Rng& r) {
  out += "{";
  Text(out, "SubjectUserSid", Sid(r));
  Text(out, "SubjectUserName", r.Pick(kUsers));
  Text(out, "SubjectDomainName", "CORP");
  Text(out, "SubjectLogonId", Format("0x%x", r.Below(0x100000)));
  Text(out, "TargetUserSid", Sid(r));
  Text(out, "TargetUserName", r.Pick(kUsers));
  Text(out, "TargetDomainName", "CORP");
  // LogonType is 2..10.
  Number(out, "LogonType", 2 + r.Below(9));
  Text(out, "LogonProcessName", "User32 ");
  Text(out, "AuthenticationPackageName", r.Below(2) ? "Negotiate" : "Kerberos");
  Text(out, "WorkstationName", Format("WS-%04u", r.Below(10000)));
  Text(out, "LogonGuid", Guid(r));
  // A multiple of 4 from 4 to 79996.
  Number(out, "ProcessId", 4 + 4 * r.Below(20000));
  Text(out, "ProcessName", r.Pick(kImages));
  Text(out, "IpAddress", Format("10.%u.%u.%u", r.Below(256), r.Below(256), r.Below(256)));
  // 1024..65023.
  Number(out, "IpPort", 1024 + r.Below(64000));
  // About one event in three gets a null member here.
  if (r.Below(3) == 0) {
    Key(out, "ImpersonationLevel");
    out += "null";
  }
  out += "}";
}

std::string Message(Rng& r, std::string_view user, std::string_view image) {
  // Two independent picks from kLines, so the same line can appear twice; user and image are
  // MakeEvent's draws, while EventData draws its own names.
  std::string m(r.Pick(kLines));
  m += "\r\n\r\nSubject:\r\n\tSecurity ID:\t\tS-1-5-18\r\n\tAccount Name:\t\t";
  m += user;
  m += "\r\n\tAccount Domain:\t\tCORP\r\n\r\nProcess Information:\r\n\tProcess Name:\t\t";
  m += image;
  m += Format("\r\n\tProcess ID:\t\t0x%x\r\n", r.Below(0x10000));
  m += r.Pick(kLines);
  m += "\r\n\r\nThis event is generated when a logon session is created. It is generated on "
       "the computer that was accessed.";
  return m;
}

}  // namespace

std::string MakeEvent(uint32_t seed) {
  Rng r(0x7A11'0000'0000ULL + seed);
  std::string out;
  out.reserve(1536);
  out += "{";
  // Drawn before Message so its text can use them. Every later field depends on how many draws
  // came before, so adding or moving a draw changes all fields after it, for every seed.
  std::string_view channel = r.Pick(kChannels);
  std::string_view user = r.Pick(kUsers);
  std::string_view image = r.Pick(kImages);
  // Members in the order an agent writes them, which is not sorted.
  Text(out, "Message", Message(r, user, image));
  Text(out, "Channel", channel);
  Number(out, "EventID", std::array<uint64_t, 6>{4624, 4625, 4688, 7036, 1, 11}[r.Below(6)]);
  Text(out, "@timestamp",
       Format("2024-03-%02uT%02u:%02u:%02u.%07u%s", 1 + r.Below(28), r.Below(24), r.Below(60),
              r.Below(60), r.Below(10000000), r.Below(2) ? "Z" : "+01:00"));
  Number(out, "Level", r.Below(5));
  Text(out, "Computer", Format("host%02u.example.local", r.Below(100)));
  Text(out, "ProviderName", r.Pick(kProviders));
  Number(out, "RecordNumber", 1000000000ULL + r.Below(1000000000));
  Text(out, "Keywords", "0x8020000000000000");
  Key(out, "Elevated");
  out += r.Below(2) ? "true" : "false";
  Key(out, "EventData");
  EventData(out, r);
  Key(out, "Tags");
  out += "[";
  // One to three tags, taken by seed rather than by the generator: seed 5 with two tags gives
  // kTags[1] and kTags[2], "windows" and "sysmon".
  for (uint32_t i = 0, n = 1 + r.Below(3); i < n; ++i) {
    if (i > 0) {
      out += ",";
    }
    AppendString(out, kTags[(seed + i) % kTags.size()]);
  }
  out += "]";
  if (r.Below(2) == 0) {
    Key(out, "Correlation");
    out += "null";
  }
  Key(out, "Version");
  // Written as a bare number such as 2.7, not a string.
  out += Format("%u.%u", r.Below(3), 1 + r.Below(9));
  out += "}";
  return out;
}

std::string MakeEventBatch(int events, uint32_t seed) {
  std::string out = "[";
  for (int i = 0; i < events; ++i) {
    if (i > 0) {
      out += ",";
    }
    // Each event's seed comes from the batch seed and its index, e.g. seed 2, index 3 → 2*7919+3 =
    // 15841, wrapping modulo 2^32 for large seeds; events ≤ 0 gives "[]".
    out += MakeEvent(seed * 7919u + static_cast<uint32_t>(i));
  }
  out += "]";
  return out;
}

}  // namespace tp::testsupport
