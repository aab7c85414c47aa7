/*
 * Worker threads share one State: the pool owns it through a unique pointer, and the workers hold
 * its raw address. enqueue pushes a task under the mutex and wakes one worker; stop clears the
 * queue, wakes all workers and joins them. A pool with no threads, including a moved-from or
 * stopped one, runs each task at once on the caller's thread.
 */
#include "util/thread_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

namespace util {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::packaged_task<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !queue.empty(); });
      // stop has already cleared the queue under the lock, so a worker that sees stopping leaves
      // with nothing pending.
      if (stopping) return;
      auto task = std::move(queue.front());
      queue.pop_front();
      // The lock is released while the task runs, so enqueue and other workers are not held up.
      // Anything the task throws is kept in its future.
      lock.unlock();
      task();
      lock.lock();
    }
  }
};

ThreadPool::ThreadPool(std::unique_ptr<State> state) : state_(std::move(state)) {}
ThreadPool::ThreadPool(ThreadPool&&) noexcept = default;

ThreadPool& ThreadPool::operator=(ThreadPool&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ThreadPool::~ThreadPool() { stop(); }

IoResult<ThreadPool> ThreadPool::start(std::size_t workers) {
  ThreadPool pool(std::make_unique<State>());
  State* state = pool.state_.get();
  // Zero workers still starts one thread.
  for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
    auto thread = start_thread([state] { state->work(); });
    // The pool going out of scope stops the threads already started.
    if (!thread) return io_fail(thread.error());
    state->threads.push_back(std::move(*thread));
  }
  return pool;
}

ThreadPool ThreadPool::without_threads() { return ThreadPool(std::make_unique<State>()); }

ThreadPool ThreadPool::start_or_inline(std::size_t workers) {
  auto pool = start(workers);
  if (!pool) return without_threads();
  return std::move(*pool);
}

std::size_t ThreadPool::workers() const { return state_ ? state_->threads.size() : 0; }

std::future<void> ThreadPool::enqueue(std::packaged_task<void()> task) {
  auto done = task.get_future();
  if (workers() == 0) {
    task();
    return done;
  }
  {
    std::lock_guard guard(state_->mutex);
    state_->queue.push_back(std::move(task));
  }
  state_->changed.notify_one();
  return done;
}

void ThreadPool::stop() {
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->stopping = true;
    // Dropping the queued tasks here breaks their promises. Tasks already running finish before
    // the joins return.
    state_->queue.clear();
  }
  state_->changed.notify_all();
  for (auto& thread : state_->threads) thread.join();
  // After the reset, a later stop or destructor does nothing, and enqueue runs tasks inline
  // because workers() is 0.
  state_.reset();
}

}  // namespace util
