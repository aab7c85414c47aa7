#pragma once
// Worker threads for work that overlaps the caller's own I/O: hashing a block
// while the next one is read or written, decoding ahead of the unpacker. A
// thread the system will not start is an error value, and a pool without
// threads runs each task on the caller's thread, so no caller needs a second
// way to get its work done.

#include <cstddef>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "util/error.hpp"

namespace util {

// Starts a thread of its own for `body`.
template <class Body>
IoResult<std::thread> start_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& error) {
    return io_fail(error.code());
  }
}

// Tasks start in the order they are handed over; with one worker each runs
// after the one before it has ended, so a task may go on from where the
// previous one left a shared state (a decoder, a hasher).
class ThreadPool {
 public:
  // Starts `workers` threads (at least one). When one cannot be started the
  // ones already running are stopped and the error is the result.
  static IoResult<ThreadPool> start(std::size_t workers);

  // A pool that runs each task inside `submit`, on the caller's thread.
  static ThreadPool without_threads();

  // `start`, or a pool without threads when none could be started: the work
  // is done either way, only without the overlap.
  static ThreadPool start_or_inline(std::size_t workers);

  ThreadPool(ThreadPool&&) noexcept;
  ThreadPool& operator=(ThreadPool&&) noexcept;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Drops the tasks not yet started (their futures report a broken promise)
  // and waits for those running.
  ~ThreadPool();

  std::size_t workers() const;

  // Queues `task`; the future is ready once it has run, and gives what it threw.
  template <class Task>
  std::future<void> submit(Task&& task) {
    return enqueue(std::packaged_task<void()>(std::forward<Task>(task)));
  }

 private:
  struct State;
  explicit ThreadPool(std::unique_ptr<State> state);
  std::future<void> enqueue(std::packaged_task<void()> task);
  void stop();

  std::unique_ptr<State> state_;
};

}  // namespace util
