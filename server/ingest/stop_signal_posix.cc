// Stop signals on POSIX systems: blocked in every thread and taken by sigwait on a thread of
// the watcher's own.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "lib/syserr/syserr.h"
#include "server/ingest/stop_signal.h"

namespace tp::ingest {

namespace {

struct Named {
  int number;
  std::string_view name;
};
constexpr Named kStopSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

std::string_view NameOf(int sig) {
  for (const Named& s : kStopSignals) {
    if (s.number == sig) {
      return s.name;
    }
  }
  return "a stop signal";  // not reached: sigwait returns only the signals above
}

std::atomic<bool> watching{false};

// Ends the process the way `sig` ends one that does not watch it. Only the calling thread
// unblocks it, so the signal is delivered here, at once.
[[noreturn]] void DieOf(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // Not reached: the default action of every stop signal ends the process.
  std::_Exit(128 + sig);
}

}  // namespace

struct StopSignals::Impl {
  OnFirst on_first;
  sigset_t watched;
  int wake = 0;  // a watched signal, sent to the thread to end its wait; 0: none is watched
  sigset_t caller_mask;
  std::atomic<bool> closing{false};
  std::thread thread;

  void Run() {
    bool first = true;
    for (;;) {
      int sig = 0;
      // sigwait fails only for a set it cannot wait on, which it would refuse again.
      if (sigwait(&watched, &sig) != 0 || closing.load()) {
        return;
      }
      if (!first) {
        DieOf(sig);
      }
      first = false;
      on_first(NameOf(sig));
    }
  }
};

Result<std::unique_ptr<StopSignals>> StopSignals::Watch(OnFirst on_first) {
  if (watching.exchange(true)) {
    return Error::New("watching stop signals: another watcher exists");
  }
  auto impl = std::make_unique<Impl>();
  impl->on_first = std::move(on_first);
  sigemptyset(&impl->watched);
  for (const Named& s : kStopSignals) {
    struct sigaction current{};
    if (sigaction(s.number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      continue;  // ignored by whoever started us, as nohup does with SIGHUP
    }
    sigaddset(&impl->watched, s.number);
    impl->wake = impl->wake != 0 ? impl->wake : s.number;
  }
  if (int rc = pthread_sigmask(SIG_BLOCK, &impl->watched, &impl->caller_mask); rc != 0) {
    watching = false;
    return syserr::SystemErrorf("blocking stop signals", rc);
  }
  if (impl->wake != 0) {
    impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  }
  return std::unique_ptr<StopSignals>(new StopSignals(std::move(impl)));
}

StopSignals::StopSignals(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

StopSignals::~StopSignals() {
  if (impl_->thread.joinable()) {
    impl_->closing = true;
    pthread_kill(impl_->thread.native_handle(), impl_->wake);
    impl_->thread.join();
  }
  pthread_sigmask(SIG_SETMASK, &impl_->caller_mask, nullptr);
  watching = false;
}

}  // namespace tp::ingest
