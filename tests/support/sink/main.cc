// tp-sink: a stand-in for OpenSearch and Loki for demonstrations and manual runs of tallyport.
//
//   tp-sink -addr 127.0.0.1:9200 -dir <folder>
//
// Answers _bulk, heartbeat _doc and Loki push requests as the real services do when all goes
// well, and appends what it receives to files in the folder: bulk.ndjson (each bulk body as
// received), heartbeats.jsonl (one line per heartbeat PUT: the document id and the body) and
// loki.jsonl (each push body on one line). Runs until SIGINT or SIGTERM.
#include <signal.h>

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
std::string oneLine(std::string_view body) {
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

  void Record(const SinkRequest& req) {
    std::string_view path = req.Path();
    if (path.starts_with(tp::testing::kBulkPath)) {
      bulk.Append(req.body);
    } else if (path.starts_with(tp::testing::kDocPath)) {
      std::string line = "{\"id\":";
      tp::json::AppendString(line, path.substr(tp::testing::kDocPath.size()));
      line += ",\"doc\":";
      std::string doc = oneLine(req.body);
      line += doc.empty() ? "null" : doc;
      line += "}\n";
      heartbeats.Append(line);
    } else if (path.starts_with(tp::testing::kPushPath)) {
      loki.Append(oneLine(req.body) + "\n");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  tp::flags::FlagSet set(args.empty() ? "tp-sink" : args[0]);
  std::string* addr = set.String("addr", "127.0.0.1:9200", "`address` to listen on (host:port)");
  std::string* dir =
      set.String("dir", ".", "`folder` for bulk.ndjson, heartbeats.jsonl and loki.jsonl");
  std::span<const std::string> rest(args);
  if (!rest.empty()) {
    rest = rest.subspan(1);
  }
  tp::flags::Outcome outcome = set.Parse(rest, std::cerr);
  if (outcome != tp::flags::Outcome::kOk) {
    return tp::flags::ExitStatus(outcome);
  }

  Files files{AppendFile(*dir + "/bulk.ndjson"), AppendFile(*dir + "/heartbeats.jsonl"),
              AppendFile(*dir + "/loki.jsonl")};
  for (const AppendFile* f : {&files.bulk, &files.heartbeats, &files.loki}) {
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
  auto sink = tp::testing::Sink::Start(options);
  if (!sink.ok()) {
    tp::log::Fatal("tp-sink: " + sink.error().message());
  }
  (*sink)->SetObserver([&files](const SinkRequest& req) { files.Record(req); });
  std::cout << "tp-sink listening on " << (*sink)->Address() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*sink)->Stop();
  return 0;
}
