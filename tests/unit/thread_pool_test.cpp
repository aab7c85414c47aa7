#include "util/thread_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One worker runs the tasks one after another, in the order handed over, on
// a thread that is not the caller's; what a task throws comes out of its future.
TEST(ThreadPool, OneWorkerRunsTasksInOrderOffTheCallersThread) {
  auto pool = util::ThreadPool::start(1);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->workers(), 1u);
  std::vector<int> order;
  std::vector<std::future<void>> done;
  std::atomic<bool> off_thread{true};
  const auto caller = std::this_thread::get_id();
  for (int i = 0; i < 50; ++i)
    done.push_back(pool->submit([&, i] {
      if (std::this_thread::get_id() == caller) off_thread = false;
      order.push_back(i);
    }));
  auto failing = pool->submit([] { throw std::runtime_error("task failed"); });
  for (auto& task : done) task.get();
  EXPECT_THROW(failing.get(), std::runtime_error);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(off_thread);
}

// A pool that goes away drops what has not started and waits for what runs:
// nothing runs after it is gone.
TEST(ThreadPool, DestructionDropsQueuedTasksAndWaitsForTheRunningOne) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  std::future<void> running, queued;
  {
    auto pool = util::ThreadPool::start(1);
    ASSERT_TRUE(pool);
    std::atomic<bool> started{false};
    running = pool->submit([&] {
      started = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++ran;
    });
    queued = pool->submit([&] { ++ran; });
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      release = true;
    });
    releaser.detach();
  }
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NO_THROW(running.get());
  try {
    queued.get();
    ADD_FAILURE() << "the queued task ran";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
}

TEST(ThreadPool, WithoutThreadsRunsEachTaskInSubmit) {
  auto pool = util::ThreadPool::without_threads();
  EXPECT_EQ(pool.workers(), 0u);
  std::thread::id ran_on;
  auto done = pool.submit([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Bytes of address space the process has mapped.
std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// With no room for a thread's stack the system refuses the thread: `start`
// says so as a value, and `start_or_inline` still gets the work done.
TEST(ThreadPoolDeathTest, RefusedThreadIsAnErrorValueAndTheFallbackRunsInline) {
  EXPECT_EXIT(
      {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = mapped_bytes() + (1u << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        auto pool = util::ThreadPool::start(1);
        if (pool) ::_exit(3);
        if (!pool.error()) ::_exit(4);
        auto fallback = util::ThreadPool::start_or_inline(1);
        bool ran = false;
        fallback.submit([&] { ran = true; });
        ::_exit(ran && fallback.workers() == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StartThread, GivesTheRunningThread) {
  std::atomic<bool> ran{false};
  auto thread = util::start_thread([&] { ran = true; });
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_TRUE(ran);
}

}  // namespace
