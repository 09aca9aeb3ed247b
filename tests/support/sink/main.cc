// tp-sink: a stand-in for OpenSearch and Loki for demonstrations and manual runs of tallyport.
//
//   tp-sink -addr 127.0.0.1:9200 -dir <folder> [-bulk-delay-ms N] [-bodies keep|count]
//
// Answers _bulk, heartbeat _doc and Loki push requests as the real services do when all goes
// well, and appends what it receives to files in the folder: bulk.ndjson (each bulk body as
// received), heartbeats.jsonl (one line per heartbeat PUT: the document id and the body),
// loki.jsonl (each push body on one line) and requests.log (one line per request: method,
// target and body size in bytes). With -bodies count, bodies are read and counted but not
// kept: only requests.log is written, and a body of any size costs the sink no memory (load
// and memory tests). -bulk-delay-ms holds every _bulk answer back that long (a slow
// OpenSearch). Runs until SIGINT or SIGTERM.
//
// While it runs, a POST to /_tp/mode (bulk), /_tp/mode/heartbeat or /_tp/mode/push with a mode
// as its body (ok, slow:MS, hang, status:N, errors, html, close, close:N; see sink.h) makes it
// misbehave from the next request on. Only what it took (modes ok and slow) goes to the files
// above, so their lines count what the storage holds; a request answered by a failing mode is only
// listed in refused.log (method, target, body size), when it arrives.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "lib/flags/flags.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "tests/support/sink/sink.h"

namespace {

using tp::testing::SinkRequest;

// Appends whole records to one file; every record is flushed at once so that a reader sees
// it while the sink runs.
class AppendFile {
 public:
  explicit AppendFile(std::string path) : path_(std::move(path)) {
    file_ = std::fopen(path_.c_str(), "ab");
  }
  ~AppendFile() {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  bool ok() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }

  void Append(std::string_view record) {
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size() ||
        std::fflush(file_) != 0) {
      tp::log::Print("writing " + path_ + " failed");
    }
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// A body on one line: the JSON texts the server sends hold no line feed, but a body from
// elsewhere might, and one record must stay one line.
std::string OneLine(std::string_view body) {
  std::string out(body);
  for (char& c : out) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return out;
}

struct Files {
  AppendFile bulk;
  AppendFile heartbeats;
  AppendFile loki;
  AppendFile requests;
  AppendFile refused;
  bool keep_bodies = true;

  void Record(const SinkRequest& req) {
    const std::string line =
        req.method + " " + req.target + " " + std::to_string(req.body_size) + "\n";
    if (!req.stored) {
      refused.Append(line);
      return;
    }
    requests.Append(line);
    if (!keep_bodies) {
      return;
    }
    std::string_view path = req.Path();
    if (path.starts_with(tp::testing::kBulkPath)) {
      bulk.Append(req.body);
    } else if (path.starts_with(tp::testing::kDocPath)) {
      std::string line = "{\"id\":";
      tp::json::AppendString(line, path.substr(tp::testing::kDocPath.size()));
      line += ",\"doc\":";
      std::string doc = OneLine(req.body);
      line += doc.empty() ? "null" : doc;
      line += "}\n";
      heartbeats.Append(line);
    } else if (path.starts_with(tp::testing::kPushPath)) {
      loki.Append(OneLine(req.body) + "\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tp::flags::FlagSet set(args.empty() ? "tp-sink" : args[0]);
  std::string* addr = set.String("addr", "127.0.0.1:9200", "`address` to listen on (host:port)");
  std::string* dir = set.String(
      "dir", ".",
      "`folder` for bulk.ndjson, heartbeats.jsonl, loki.jsonl, requests.log and refused.log");
  int64_t* bulk_delay_ms =
      set.Int64("bulk-delay-ms", 0, "answer each _bulk request after this many `milliseconds`");
  std::string* bodies = set.String(
      "bodies", "keep", "`mode`: keep (write them to the files) or count (read and count only)");
  std::span<const std::string> rest(args);
  if (!rest.empty()) {
    rest = rest.subspan(1);
  }
  tp::flags::Outcome outcome = set.Parse(rest, std::cerr);
  if (outcome != tp::flags::Outcome::kOk) {
    return tp::flags::ExitStatus(outcome);
  }

  if (*bodies != "keep" && *bodies != "count") {
    std::cerr << "invalid value \"" << *bodies << "\" for flag -bodies: keep or count\n";
    set.PrintUsage(std::cerr);
    return 2;
  }
  if (*bulk_delay_ms < 0) {
    std::cerr << "invalid value " << *bulk_delay_ms << " for flag -bulk-delay-ms: negative\n";
    set.PrintUsage(std::cerr);
    return 2;
  }
  const bool keep_bodies = *bodies == "keep";
  Files files{AppendFile(*dir + "/bulk.ndjson"), AppendFile(*dir + "/heartbeats.jsonl"),
              AppendFile(*dir + "/loki.jsonl"), AppendFile(*dir + "/requests.log"),
              AppendFile(*dir + "/refused.log"), keep_bodies};
  for (const AppendFile* f :
       {&files.bulk, &files.heartbeats, &files.loki, &files.requests, &files.refused}) {
    if (!f->ok()) {
      tp::log::Fatal("tp-sink: cannot open " + f->path() + " for appending");
    }
  }

  // The sink's thread must not take the stop signals: they are awaited here.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tp::testing::Sink::Options options;
  options.address = *addr;
  options.record = false;
  options.keep_bodies = keep_bodies;
  auto sink = tp::testing::Sink::Start(options);
  if (!sink.ok()) {
    tp::log::Fatal("tp-sink: " + sink.error().message());
  }
  if (*bulk_delay_ms > 0) {
    tp::testing::SinkReply slow = tp::testing::BulkOk();
    slow.delay = std::chrono::milliseconds(*bulk_delay_ms);
    (*sink)->SetReply(std::string(tp::testing::kBulkPath), slow);
  }
  (*sink)->SetObserver([&files](const SinkRequest& req) { files.Record(req); });
  std::cout << "tp-sink listening on " << (*sink)->Address() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*sink)->Stop();
  return 0;
}
