#pragma once
// The signals that ask a process to end (interrupt, terminate, hang-up) while
// a child does its work: caught, remembered and passed on to the child, so
// that the child ends first and this process can still tell how it ended.

#include <optional>

namespace platform {

// While a value lives, the three signals no longer end this process: the
// first one received is remembered, and each is sent on to the child named
// by `forward_to`. Values may nest (a benchmark around each of its
// sessions): a signal the outer one caught is seen by the inner one, and
// only when the outermost goes do the dispositions it found come back. Used
// from one thread.
class TerminationSignals final {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // The child that receives the signals from now on; 0 for none. A signal
  // that came before the child existed is sent to it at once.
  void forward_to(int pid);

  // The number of the first signal received, if one was.
  std::optional<int> received() const;
};

// Ends this process at once, as `kill -9` would: nothing is flushed or
// cleaned up.
[[noreturn]] void kill_current_process();

}  // namespace platform
