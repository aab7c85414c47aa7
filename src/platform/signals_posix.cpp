#include "platform/signals.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace platform {
namespace {

constexpr std::array<int, 3> kTerminationSignals = {SIGINT, SIGTERM, SIGHUP};

// The handler reads and writes only these: lock-free atomics are
// async-signal-safe where a mutex is not.
std::atomic<int> received_signal{0};
std::atomic<int> child_pid{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::array<struct sigaction, kTerminationSignals.size()> previous_actions{};
// Values alive now: only the outermost installs and restores the handler.
int depth = 0;

extern "C" void on_termination_signal(int sig) {
  const int saved = errno;
  int none = 0;
  received_signal.compare_exchange_strong(none, sig);
  if (int pid = child_pid.load(); pid > 0) ::kill(pid, sig);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  child_pid.store(0);
  if (depth++ > 0) return;
  received_signal.store(0);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  // Reads and waits of the session's threads go on after the handler ran.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i)
    ::sigaction(kTerminationSignals[i], &action, &previous_actions[i]);
}

TerminationSignals::~TerminationSignals() {
  child_pid.store(0);
  if (--depth > 0) return;
  for (std::size_t i = 0; i < kTerminationSignals.size(); ++i)
    ::sigaction(kTerminationSignals[i], &previous_actions[i], nullptr);
}

void TerminationSignals::forward_to(int pid) {
  child_pid.store(pid);
  // A signal that came while the child was being started found no child.
  if (int sig = received_signal.load(); sig != 0 && pid > 0) ::kill(pid, sig);
}

std::optional<int> TerminationSignals::received() const {
  int sig = received_signal.load();
  if (sig == 0) return std::nullopt;
  return sig;
}

void kill_current_process() {
  ::raise(SIGKILL);
  // SIGKILL is neither caught nor blocked: never reached.
  std::abort();
}

}  // namespace platform
