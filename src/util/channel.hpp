#pragma once
// An unbounded multi-producer channel: sends never wait, and the receiver
// learns when every sender is gone. Senders are copied to give each producer
// its own; the last one destroyed closes the channel.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the item is dropped).
    bool send(T item) const {
      if (!state_) return false;
      {
        std::lock_guard guard(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(item));
      }
      state_->ready.notify_one();
      return true;
    }

    void reset() {
      if (!state_) return;
      {
        std::lock_guard guard(state_->mutex);
        --state_->senders;
      }
      state_->ready.notify_all();
      state_.reset();
    }

   private:
    void attach() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      ++state_->senders;
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard guard(state_->mutex);
      state_->receiver_gone = true;
      state_->items.clear();
    }

    // The next item, waiting for one; nothing once the channel is empty and
    // every sender is gone.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

    // As recv, giving up after `timeout`.
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->mutex);
      state_->ready.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
      if (state_->items.empty()) return std::nullopt;
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }

   private:
    std::shared_ptr<State> state_;
  };

  // A new channel: its first sender and its receiver.
  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace util
