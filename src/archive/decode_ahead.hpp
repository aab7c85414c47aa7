#pragma once
// Decompression on a worker thread while the unpacking thread writes files.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <future>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "archive/decoder.hpp"
#include "util/error.hpp"
#include "util/thread_pool.hpp"

namespace archive {

// Decompressed tar data is handed to the tar reader in blocks of this size.
constexpr std::size_t kDecodedBuffer = 1 << 20;

// Runs the decoder on a worker thread, so that decompression goes on while
// the unpacking thread writes files. A few buffers take turns: each is handed
// to the worker to be filled, then to the unpacker, then back to the worker.
// The worker fills them in the order they were handed over, which is the
// order of the stream.
class DecodeAhead {
 public:
  explicit DecodeAhead(Decoder& decoder) : decoder_(decoder) {
    for (auto& buffer : buffers_) {
      buffer.bytes.resize(kDecodedBuffer);
      decode_into(buffer);
    }
  }

  // The next decoded block, valid until the next call; empty at the end.
  util::Result<std::span<const std::uint8_t>> next() {
    if (error_) return util::fail(*error_);
    if (ended_) return std::span<const std::uint8_t>();
    if (current_) decode_into(*std::exchange(current_, nullptr));
    Filled filled = std::move(filling_.front());
    filling_.pop_front();
    filled.done.get();
    Buffer& buffer = *filled.buffer;
    if (!buffer.size) {
      error_ = std::move(buffer.size.error());
      return util::fail(*error_);
    }
    if (*buffer.size == 0) {
      ended_ = true;
      return std::span<const std::uint8_t>();
    }
    current_ = &buffer;
    return std::span<const std::uint8_t>(buffer.bytes.data(), *buffer.size);
  }

 private:
  static constexpr int kBuffers = 4;

  struct Buffer {
    std::vector<std::uint8_t> bytes;
    util::Result<std::size_t> size = 0;
  };

  struct Filled {
    Buffer* buffer;
    std::future<void> done;
  };

  // Once the stream has ended or failed the decoder is not asked again: the
  // buffers handed over after that read as the end.
  void decode_into(Buffer& buffer) {
    auto done = worker_.submit([this, &buffer] {
      buffer.size = stream_over_ ? util::Result<std::size_t>(0) : decoder_.fill(buffer.bytes);
      stream_over_ = !buffer.size || *buffer.size == 0;
    });
    filling_.push_back({&buffer, std::move(done)});
  }

  Decoder& decoder_;
  Buffer buffers_[kBuffers];
  std::deque<Filled> filling_;  // handed to the worker, in stream order
  Buffer* current_ = nullptr;   // the buffer the unpacker holds
  bool stream_over_ = false;    // the worker's own: only its tasks read and write it
  bool ended_ = false;
  std::optional<util::Error> error_;
  // Last, so that it stops before the buffers it fills go.
  util::ThreadPool worker_ = util::ThreadPool::start_or_inline(1);
};

}  // namespace archive
