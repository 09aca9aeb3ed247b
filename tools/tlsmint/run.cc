#include "tools/tlsmint/run.h"

#include <openssl/crypto.h>

#include <chrono>
#include <string_view>

#include "lib/fileio/fileio.h"
#include "lib/text/text.h"
#include "tools/tlsmint/cert.h"

namespace tp::tlsmint {

namespace {

// The text of the last `-days` value among the arguments the parser took. The parser hands
// back the number only, while the complaint about its range quotes it as it was written.
std::string LastDaysText(std::span<const std::string> parsed) {
  std::string raw;
  for (size_t i = 0; i < parsed.size();) {
    std::string_view arg = parsed[i];
    if (arg == "--") {
      break;
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    size_t eq = arg.find('=');
    if (eq != std::string_view::npos) {
      if (arg.substr(0, eq) == "days") {
        raw = arg.substr(eq + 1);
      }
      ++i;
      continue;
    }
    // Every flag of this program takes a value, so the next argument belongs to this one.
    if (arg == "days" && i + 1 < parsed.size()) {
      raw = parsed[i + 1];
    }
    i += 2;
  }
  return raw;
}

int64_t NowSeconds() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return now.time_since_epoch().count();
}

// Drops the copy of secret key material that a string holds.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

flags::Outcome ParseCommandLine(const std::string& program, std::span<const std::string> args,
                                std::ostream& err, Settings* settings) {
  flags::FlagSet set(program);
  Settings defaults;
  std::string* out_cert =
      set.String("out-cert", defaults.out_cert, "output path for the PEM certificate");
  std::string* out_key =
      set.String("out-key", defaults.out_key, "output path for the PEM private key");
  std::string* hosts =
      set.String("hosts", defaults.hosts, "comma-separated hostnames/IPs the cert should cover");
  int64_t* days = set.Int64("days", defaults.days, "validity period in days");

  flags::Outcome outcome = set.Parse(args, err);
  if (outcome != flags::Outcome::kOk) {
    return outcome;
  }
  if (*days > kMaxDays || *days < -kMaxDays) {
    std::string raw = LastDaysText(args.first(args.size() - set.Args().size()));
    if (raw.empty()) {
      raw = std::to_string(*days);
    }
    err << "invalid value " << text::Quote(raw) << " for flag -days: value out of range\n";
    set.PrintUsage(err);
    return flags::Outcome::kError;
  }
  settings->out_cert = *out_cert;
  settings->out_key = *out_key;
  settings->hosts = *hosts;
  settings->days = *days;
  return flags::Outcome::kOk;
}

Error Run(const Settings& settings, std::ostream& out) {
  if (settings.days > kMaxDays || settings.days < -kMaxDays) {
    return Error::New("validity period of " + std::to_string(settings.days) + " days out of range");
  }
  auto key = PrivateKey::Generate();
  if (!key.ok()) {
    return Error::Wrap("generating key", key.error());
  }
  auto serial = DrawSerial();
  if (!serial.ok()) {
    return Error::Wrap("generating serial number", serial.error());
  }

  CertificateRequest request;
  request.serial = *serial;
  // The clock is read twice on purpose: each bound is taken from its own reading.
  request.not_before = NowSeconds() - 3600;
  request.not_after = NowSeconds() + settings.days * 86400;
  request.hosts = SplitHosts(settings.hosts);

  // Nothing is written until the certificate exists, so a refused host name leaves no files.
  auto der = CreateCertificate(request, *key);
  if (!der.ok()) {
    return Error::Wrap("creating certificate", der.error());
  }

  auto cert_file = fileio::File::Create(settings.out_cert, 0666, /*read_write=*/true);
  if (!cert_file.ok()) {
    return Error::Wrap("opening " + settings.out_cert, cert_file.error());
  }
  if (Error e = cert_file->Write(EncodePEM("CERTIFICATE", *der)); !e.ok()) {
    return Error::Wrap("writing " + settings.out_cert, e);
  }

  auto key_der = MarshalECPrivateKey(*key);
  if (!key_der.ok()) {
    return Error::Wrap("marshaling private key", key_der.error());
  }
  Wipe wipe_der{*key_der};
  // Opened only now, after the certificate is complete: when both paths name the same file,
  // the key block replaces the certificate.
  auto key_file = fileio::File::Create(settings.out_key, 0600, /*read_write=*/false);
  if (!key_file.ok()) {
    return Error::Wrap("opening " + settings.out_key, key_file.error());
  }
  std::string pem = EncodePEM("EC PRIVATE KEY", *key_der);
  Wipe wipe_pem{pem};
  if (Error e = key_file->Write(pem); !e.ok()) {
    return Error::Wrap("writing " + settings.out_key, e);
  }

  out << "Wrote " << settings.out_cert << " and " << settings.out_key << ", valid " << settings.days
      << " days, covering: " << settings.hosts << "\n";
  out << "Copy " << settings.out_cert
      << " to each agent as ca_cert_path in agent.json so they can verify this server.\n";
  out.flush();

  // The key file is closed before the certificate file; neither close can change the outcome.
  (void)key_file->Close();
  (void)cert_file->Close();
  return Error();
}

}  // namespace tp::tlsmint
