#include "tools/tlsmint/test_util.h"

#include <climits>
#include <initializer_list>

#include "lib/timefmt/timefmt.h"

namespace tp::tlsmint::testing {

namespace {

bool ReadElement(std::string_view* in, DerElement* out) {
  std::string_view s = *in;
  if (s.size() < 2 || (s[0] & 0x1f) == 0x1f) {
    return false;
  }
  uint8_t tag = static_cast<uint8_t>(s[0]);
  size_t len = static_cast<uint8_t>(s[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 3 || s.size() < 2 + n) {
      return false;
    }
    len = 0;
    for (size_t i = 0; i < n; ++i) {
      len = len << 8 | static_cast<uint8_t>(s[2 + i]);
    }
    // DER wants the shortest form of every length.
    if (len < 0x80 || (n > 1 && static_cast<uint8_t>(s[2]) == 0)) {
      return false;
    }
    header += n;
  }
  if (s.size() - header < len) {
    return false;
  }
  out->tag = tag;
  out->content = s.substr(header, len);
  out->whole = s.substr(0, header + len);
  in->remove_prefix(header + len);
  return true;
}

// Parses `der` as exactly `n` elements with the given tags (0 matches any tag).
bool Children(std::string_view der, std::vector<DerElement>* out, std::initializer_list<int> tags) {
  if (!ParseDer(der, out) || out->size() != tags.size()) {
    return false;
  }
  size_t i = 0;
  for (int tag : tags) {
    if (tag != 0 && (*out)[i].tag != tag) {
      return false;
    }
    ++i;
  }
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

}  // namespace

bool ParseDer(std::string_view der, std::vector<DerElement>* out) {
  out->clear();
  while (!der.empty()) {
    DerElement e;
    if (!ReadElement(&der, &e)) {
      return false;
    }
    out->push_back(e);
  }
  return true;
}

std::string ParseCertificate(std::string_view der, CertView* out) {
  std::vector<DerElement> top;
  if (!Children(der, &top, {kSequence})) {
    return "not one SEQUENCE";
  }
  std::vector<DerElement> cert;
  if (!Children(top[0].content, &cert, {kSequence, kSequence, kBitString})) {
    return "Certificate is not TBS, AlgorithmIdentifier, BIT STRING";
  }
  out->tbs = cert[0].whole;
  out->outer_algorithm = cert[1].whole;
  if (cert[2].content.empty() || cert[2].content[0] != 0) {
    return "signature BIT STRING has unused bits";
  }
  out->signature = cert[2].content.substr(1);

  std::vector<DerElement> tbs;
  if (!Children(cert[0].content, &tbs,
                {0xa0, kInteger, kSequence, kSequence, kSequence, kSequence, kSequence, 0xa3})) {
    return "TBSCertificate fields are not version, serial, signature, issuer, validity, "
           "subject, subjectPublicKeyInfo, extensions";
  }
  std::vector<DerElement> version;
  if (!Children(tbs[0].content, &version, {kInteger}) || version[0].content.size() != 1) {
    return "bad version";
  }
  out->version = static_cast<uint8_t>(version[0].content[0]);
  out->serial = tbs[1];
  out->tbs_algorithm = tbs[2].whole;
  out->issuer = tbs[3].whole;
  std::vector<DerElement> validity;
  if (!Children(tbs[4].content, &validity, {0, 0})) {
    return "bad validity";
  }
  out->not_before = validity[0];
  out->not_after = validity[1];
  out->subject = tbs[5].whole;
  out->spki = tbs[6].whole;
  std::vector<DerElement> spki;
  if (!Children(tbs[6].content, &spki, {kSequence, kBitString}) || spki[1].content.empty() ||
      spki[1].content[0] != 0) {
    return "bad subjectPublicKeyInfo";
  }
  out->spki_algorithm = spki[0].whole;
  out->public_key = spki[1].content.substr(1);

  std::vector<DerElement> ext_seq;
  if (!Children(tbs[7].content, &ext_seq, {kSequence})) {
    return "extensions are not one SEQUENCE";
  }
  std::vector<DerElement> exts;
  if (!ParseDer(ext_seq[0].content, &exts)) {
    return "bad extension list";
  }
  out->extensions.clear();
  for (const DerElement& e : exts) {
    std::vector<DerElement> parts;
    Extension ext;
    if (e.tag == kSequence && Children(e.content, &parts, {kOid, kBoolean, kOctetString})) {
      if (parts[1].content.size() != 1) {
        return "bad critical flag";
      }
      ext.critical_written = true;
      ext.critical = parts[1].content[0] != 0;
      ext.oid = parts[0].content;
      ext.value = parts[2].content;
    } else if (e.tag == kSequence && Children(e.content, &parts, {kOid, kOctetString})) {
      ext.oid = parts[0].content;
      ext.value = parts[1].content;
    } else {
      return "bad extension";
    }
    out->extensions.push_back(ext);
  }
  return "";
}

std::string ParseECPrivateKey(std::string_view der, std::string* scalar, std::string* point) {
  std::vector<DerElement> top;
  if (!Children(der, &top, {kSequence})) {
    return "not one SEQUENCE";
  }
  std::vector<DerElement> fields;
  if (!Children(top[0].content, &fields, {kInteger, kOctetString, 0xa0, 0xa1})) {
    return "fields are not version, privateKey, [0] parameters, [1] publicKey";
  }
  if (fields[0].content != std::string_view("\x01", 1)) {
    return "version is not 1";
  }
  if (fields[1].content.size() != 32) {
    return "private scalar has " + std::to_string(fields[1].content.size()) + " bytes";
  }
  std::vector<DerElement> curve;
  if (!Children(fields[2].content, &curve, {kOid}) ||
      curve[0].content != Unhex("2a8648ce3d030107")) {
    return "[0] is not the P-256 curve OID";
  }
  std::vector<DerElement> pub;
  if (!Children(fields[3].content, &pub, {kBitString}) || pub[0].content.size() != 66 ||
      pub[0].content[0] != 0 || pub[0].content[1] != 4) {
    return "[1] is not an uncompressed point";
  }
  *scalar = std::string(fields[1].content);
  *point = std::string(pub[0].content.substr(1));
  return "";
}

std::vector<std::pair<uint8_t, std::string>> SubjectAltNames(const CertView& cert) {
  static const std::string kSanOid = Unhex("551d11");
  std::vector<std::pair<uint8_t, std::string>> names;
  for (const Extension& ext : cert.extensions) {
    if (ext.oid != kSanOid) {
      continue;
    }
    std::vector<DerElement> seq;
    std::vector<DerElement> entries;
    if (!Children(ext.value, &seq, {kSequence}) || !ParseDer(seq[0].content, &entries)) {
      names.emplace_back(0, "malformed");
      return names;
    }
    for (const DerElement& e : entries) {
      names.emplace_back(e.tag, std::string(e.content));
    }
  }
  return names;
}

std::string ParseStrictPem(std::string_view text, std::string* label, std::string* der) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      return "last line not ended by a line feed";
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) {
    return "fewer than two lines";
  }
  std::string_view first = lines.front();
  if (!first.starts_with(kBegin) || !first.ends_with(kDashes) ||
      first.size() < kBegin.size() + kDashes.size()) {
    return "bad BEGIN line";
  }
  *label = std::string(first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size()));
  if (lines.back() != "-----END " + *label + "-----") {
    return "bad END line";
  }
  std::string b64;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = lines[i];
    bool last = i + 2 == lines.size();
    if (line.empty() || line.size() > 64 || (!last && line.size() != 64)) {
      return "base64 line " + std::to_string(i) + " has " + std::to_string(line.size()) +
             " characters";
    }
    b64.append(line);
  }
  if (b64.size() % 4 != 0) {
    return "base64 length not a multiple of 4";
  }
  der->clear();
  for (size_t i = 0; i < b64.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = b64[i + k];
      if (c == '=' && i + 4 == b64.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = Base64Value(c)) < 0) {
        return std::string("bad base64 character ") + c;
      }
    }
    uint32_t bits = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    der->push_back(static_cast<char>(bits >> 16));
    if (pad < 2) {
      der->push_back(static_cast<char>(bits >> 8));
    }
    if (pad < 1) {
      der->push_back(static_cast<char>(bits));
    }
  }
  return "";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : bytes) {
    hex.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return bytes;
}

int64_t DerTimeSeconds(const DerElement& time) {
  std::string_view s = time.content;
  size_t year_digits = time.tag == kUtcTime ? 2 : time.tag == kGeneralizedTime ? 4 : 0;
  if (year_digits == 0 || s.size() != year_digits + 11 || s.back() != 'Z') {
    return INT64_MIN;
  }
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return INT64_MIN;
    }
  }
  auto num = [&](size_t pos, size_t n) {
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v = v * 10 + (s[pos + i] - '0');
    }
    return v;
  };
  int64_t year = num(0, year_digits);
  if (year_digits == 2) {
    year += year >= 50 ? 1900 : 2000;
  }
  size_t p = year_digits;
  const auto month = static_cast<int32_t>(num(p, 2));
  const auto day = static_cast<int32_t>(num(p + 2, 2));
  return timefmt::DaysFromCivil(year, month, day) * 86400 + num(p + 4, 2) * 3600 +
         num(p + 6, 2) * 60 + num(p + 8, 2);
}

}  // namespace tp::tlsmint::testing
