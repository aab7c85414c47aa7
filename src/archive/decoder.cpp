/*
 * Decodes xz and gzip tar streams behind the Decoder interface, pulling compressed blocks from the
 * InputFile buffer and writing decoded bytes into the caller's span. start_decoder builds the
 * decoder for the compression, runs its start step, and returns the decoder only if that step
 * succeeded. liblzma is reached through function pointers bound at run time from the system
 * library, while zlib is called directly. Each fill keeps its position across calls: unconsumed
 * input stays in the stream, input_done_ marks the end of the file, and finished_ makes every
 * later call return 0.
 */
#include "archive/decoder.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "platform/shared_library.hpp"

namespace archive {

namespace {

// The functions of liblzma the xz decoder calls, loaded on the first xz
// unpack so that other runs never load it.
struct LzmaApi {
  static constexpr platform::SystemLibrary library = platform::SystemLibrary::Xz;
  decltype(&lzma_code) code;
  decltype(&lzma_end) end;
#if LZMA_VERSION >= 50040002
  decltype(&lzma_physmem) physmem;
  decltype(&lzma_stream_decoder_mt) stream_decoder_mt;
#else
  decltype(&lzma_stream_decoder) stream_decoder;
#endif

  // Which functions are bound follows the same LZMA_VERSION check as start, so the fields bound
  // are exactly those start and fill call.
  void bind_functions(platform::FunctionBinder& bind) {
    bind("lzma_code", code);
    bind("lzma_end", end);
#if LZMA_VERSION >= 50040002
    bind("lzma_physmem", physmem);
    bind("lzma_stream_decoder_mt", stream_decoder_mt);
#else
    bind("lzma_stream_decoder", stream_decoder);
#endif
  }
};

class XzDecoder : public Decoder {
 public:
  using Decoder::Decoder;
  ~XzDecoder() override {
    // api_ is set only after the library loaded, so a decoder whose library failed to load never
    // calls into liblzma.
    if (api_) api_->end(&stream_);
  }

  util::Result<void> start() {
    const auto& loaded = platform::library_functions<LzmaApi>();
    if (!loaded) return tl::unexpected(loaded.error());
    api_ = &*loaded;
    lzma_ret ret;
#if LZMA_VERSION >= 50040002
    // Streams written in several blocks (xz -T) decode in parallel; a single
    // block decodes on one thread as before.
    lzma_mt mt{};
    mt.flags = 0;
    // hardware_concurrency may report 0, so at least one thread is asked for.
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.timeout = 0;
    std::uint64_t physical = api_->physmem();
    // Threading may use a quarter of physical memory, e.g. 4 GiB on a 16 GiB machine, or 1 GiB
    // when physmem reports 0; memlimit_stop at the maximum means no stream is refused for its
    // memory needs.
    mt.memlimit_threading = physical ? physical / 4 : (std::uint64_t{1} << 30);
    mt.memlimit_stop = UINT64_MAX;
    ret = api_->stream_decoder_mt(&stream_, &mt);
#else
    ret = api_->stream_decoder(&stream_, UINT64_MAX, 0);
#endif
    if (ret != LZMA_OK) return util::fail(describe(ret));
    return {};
  }

  util::Result<std::size_t> fill(std::span<std::uint8_t> out) override {
    if (finished_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = out.size();
    // Decoding goes on until out is full or the stream ends; input is refilled only once the
    // previous block is used up, and after the file's end LZMA_FINISH tells liblzma that no more
    // input follows.
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !input_done_) {
        auto n = input_.read();
        if (!n) return util::fail(util::error_text(n.error()));
        input_done_ = *n == 0;
        stream_.next_in = input_.data();
        stream_.avail_in = *n;
      }
      lzma_ret ret = api_->code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
      if (ret == LZMA_STREAM_END) {
        finished_ = true;
        break;
      }
      if (ret != LZMA_OK) return util::fail(describe(ret));
    }
    // avail_out is what is left of out, so the difference is the bytes produced: a 1 MiB span with
    // the stream ending after 300 KiB returns 300 KiB, and the next call returns 0.
    return out.size() - stream_.avail_out;
  }

 private:
  static std::string describe(lzma_ret ret) {
    switch (ret) {
      case LZMA_MEM_ERROR:
        return "xz: out of memory";
      case LZMA_MEMLIMIT_ERROR:
        return "xz: the stream needs more memory than allowed";
      case LZMA_FORMAT_ERROR:
        return "xz: not an xz stream";
      case LZMA_OPTIONS_ERROR:
        return "xz: unsupported compression options";
      case LZMA_DATA_ERROR:
        return "xz: the compressed data is corrupt";
      case LZMA_BUF_ERROR:
        return "xz: the compressed data ends early";
      case LZMA_UNSUPPORTED_CHECK:
        return "xz: unsupported integrity check";
      default:
        return fmt::format("xz: decoder error {}", static_cast<int>(ret));
    }
  }

  const LzmaApi* api_ = nullptr;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class GzipDecoder : public Decoder {
 public:
  using Decoder::Decoder;
  ~GzipDecoder() override {
    if (started_) inflateEnd(&stream_);
  }

  util::Result<void> start() {
    // 16 + window bits: a gzip header and trailer, one member.
    if (inflateInit2(&stream_, 16 + MAX_WBITS) != Z_OK) return util::fail("gzip: out of memory");
    started_ = true;
    return {};
  }

  util::Result<std::size_t> fill(std::span<std::uint8_t> out) override {
    if (finished_) return 0;
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    while (stream_.avail_out > 0) {
      if (stream_.avail_in == 0 && !input_done_) {
        auto n = input_.read();
        if (!n) return util::fail(util::error_text(n.error()));
        input_done_ = *n == 0;
        // zlib's next_in is not const; inflate only reads through it.
        stream_.next_in = const_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*n);
      }
      int ret = inflate(&stream_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      // Z_BUF_ERROR only means no progress was possible; while input remains the loop reads more,
      // and only after the file's end does it mean the data is cut short.
      if (ret == Z_BUF_ERROR && input_done_) return util::fail("gzip: the compressed data ends early");
      if (ret == Z_DATA_ERROR)
        return util::fail(
            fmt::format("gzip: the compressed data is corrupt ({})", stream_.msg ? stream_.msg : "bad data"));
      if (ret == Z_MEM_ERROR) return util::fail("gzip: out of memory");
      if (ret != Z_OK && ret != Z_BUF_ERROR) return util::fail(fmt::format("gzip: inflate error {}", ret));
    }
    return out.size() - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool started_ = false;
};

}  // namespace

util::Result<std::unique_ptr<Decoder>> start_decoder(InputFile& input, Compression compression) {
  if (compression == Compression::Gzip) {
    auto gz = std::make_unique<GzipDecoder>(input);
    if (auto started = gz->start(); !started) return tl::unexpected(started.error());
    return std::unique_ptr<Decoder>(std::move(gz));
  }
  auto xz = std::make_unique<XzDecoder>(input);
  if (auto started = xz->start(); !started) return tl::unexpected(started.error());
  return std::unique_ptr<Decoder>(std::move(xz));
}

}  // namespace archive
