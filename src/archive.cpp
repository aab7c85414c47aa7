#include "archive.hpp"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive_reader.hpp"
#include "platform/fs.hpp"
#include "platform/file_io.hpp"
#include "platform/shared_library.hpp"
#include "util/thread_pool.hpp"

namespace archive {

namespace {

// The compressed file is read through one buffer of this size.
constexpr std::size_t kReadBuffer = 262144;
// Decompressed tar data is handed to the tar reader in blocks of this size.
constexpr std::size_t kDecodedBuffer = 1 << 20;

tl::unexpected<util::Error> refuse(std::string text) {
  return tl::unexpected(util::Error{util::ErrorKind::Invalid, std::move(text)});
}

util::ErrorKind kind_of(const std::error_code& ec) {
  return ec == std::errc::file_exists ? util::ErrorKind::AlreadyExists : util::ErrorKind::Io;
}

tl::unexpected<util::Error> io_error(const std::error_code& ec, std::string_view context = {}) {
  std::string text = util::error_text(ec);
  if (!context.empty()) text = fmt::format("{}: {}", context, text);
  return tl::unexpected(util::Error{kind_of(ec), std::move(text)});
}

// ---------------------------------------------------------------------------
// Entry paths

// What one component of a path stored in an archive is.
enum class ComponentKind { Name, Current, Parent, Root, DrivePrefix };

struct Component {
  ComponentKind kind;
  std::string_view text;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Splits a path stored in an archive by the rules of the platforms archives
// come from: "/" and "\" both separate, and a leading drive ("C:") or
// separator makes the path absolute wherever it is unpacked.
std::vector<Component> split_components(std::string_view path) {
  std::vector<Component> components;
  std::size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    components.push_back({ComponentKind::DrivePrefix, path.substr(0, 2)});
    i = 2;
  }
  if (i < path.size() && is_separator(path[i])) {
    components.push_back({ComponentKind::Root, path.substr(i, 1)});
  }
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    if (i == start) break;
    std::string_view name = path.substr(start, i - start);
    ComponentKind kind = name == "."    ? ComponentKind::Current
                         : name == ".." ? ComponentKind::Parent
                                        : ComponentKind::Name;
    components.push_back({kind, name});
  }
  return components;
}

// ---------------------------------------------------------------------------
// Decompression of the tar stream

// The compressed archive, read through one buffer.
class InputFile {
 public:
  static util::IoResult<std::unique_ptr<InputFile>> open(const fs::path& path) {
    auto file = platform::InputFile::open(path);
    if (!file) return util::io_fail(file.error());
    return std::unique_ptr<InputFile>(new InputFile(std::move(*file)));
  }

  // Reads the next block into data(); 0 at the end of the file.
  util::IoResult<std::size_t> read() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      auto n = file_.read(buffer_.data() + filled, buffer_.size() - filled);
      if (!n) return util::io_fail(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    return filled;
  }
  const std::uint8_t* data() const { return buffer_.data(); }

 private:
  explicit InputFile(platform::InputFile file) : file_(std::move(file)), buffer_(kReadBuffer) {}
  platform::InputFile file_;
  std::vector<std::uint8_t> buffer_;
};

// Turns the compressed file into tar data, one block at a time.
class Decoder {
 public:
  explicit Decoder(InputFile& input) : input_(input) {}
  virtual ~Decoder() = default;

  // Fills `out` with the next decoded bytes and returns how many; 0 once the
  // compressed stream has ended and its integrity check was verified.
  virtual util::Result<std::size_t> fill(std::span<std::uint8_t> out) = 0;

 protected:
  InputFile& input_;
  bool input_done_ = false;
  bool finished_ = false;
};

// The functions of liblzma the xz decoder calls, loaded on the first xz
// unpack so that other runs never load it.
struct LzmaApi {
  static constexpr const char* soname = "liblzma.so.5";
  decltype(&lzma_code) code;
  decltype(&lzma_end) end;
#if LZMA_VERSION >= 50040002
  decltype(&lzma_physmem) physmem;
  decltype(&lzma_stream_decoder_mt) stream_decoder_mt;
#else
  decltype(&lzma_stream_decoder) stream_decoder;
#endif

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
    mt.threads = std::max(1u, std::thread::hardware_concurrency());
    mt.timeout = 0;
    std::uint64_t physical = api_->physmem();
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
    return out.size() - stream_.avail_out;
  }

 private:
  static std::string describe(lzma_ret ret) {
    switch (ret) {
      case LZMA_MEM_ERROR: return "xz: out of memory";
      case LZMA_MEMLIMIT_ERROR: return "xz: the stream needs more memory than allowed";
      case LZMA_FORMAT_ERROR: return "xz: not an xz stream";
      case LZMA_OPTIONS_ERROR: return "xz: unsupported compression options";
      case LZMA_DATA_ERROR: return "xz: the compressed data is corrupt";
      case LZMA_BUF_ERROR: return "xz: the compressed data ends early";
      case LZMA_UNSUPPORTED_CHECK: return "xz: unsupported integrity check";
      default: return fmt::format("xz: decoder error {}", static_cast<int>(ret));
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
        stream_.next_in = const_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*n);
      }
      int ret = inflate(&stream_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        finished_ = true;
        break;
      }
      if (ret == Z_BUF_ERROR && input_done_) return util::fail("gzip: the compressed data ends early");
      if (ret == Z_DATA_ERROR)
        return util::fail(fmt::format("gzip: the compressed data is corrupt ({})",
                                      stream_.msg ? stream_.msg : "bad data"));
      if (ret == Z_MEM_ERROR) return util::fail("gzip: out of memory");
      if (ret != Z_OK && ret != Z_BUF_ERROR) return util::fail(fmt::format("gzip: inflate error {}", ret));
    }
    return out.size() - stream_.avail_out;
  }

 private:
  z_stream stream_{};
  bool started_ = false;
};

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

util::Error already_exists(const fs::path& destination) {
  return {util::ErrorKind::AlreadyExists, fmt::format("{} exists already", destination.string())};
}

util::Result<void> make_destination(const fs::path& destination) {
  std::error_code ec;
  fs::path parent = destination.parent_path();
  if (!parent.empty()) fs::create_directories(parent, ec);
  if (ec) return io_error(ec, parent.string());
  // A plain create rather than "create all" so that a destination that
  // appeared since the check is refused, not shared with another unpack.
  if (!fs::create_directory(destination, ec)) {
    if (ec) return io_error(ec, destination.string());
    return tl::unexpected(already_exists(destination));
  }
  return {};
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

const char* type_name(archive_reader::EntryType type) {
  using archive_reader::EntryType;
  switch (type) {
    case EntryType::File: return "Regular";
    case EntryType::Directory: return "Directory";
    case EntryType::Symlink: return "Symlink";
    case EntryType::HardLink: return "Link";
    case EntryType::Char: return "Char";
    case EntryType::Block: return "Block";
    case EntryType::Fifo: return "Fifo";
    case EntryType::Socket: return "Socket";
    case EntryType::Sparse: return "GNUSparse";
    case EntryType::Other: break;
  }
  return "Unknown";
}

// The one check every entry of either format passes before anything is
// written for it, and the directories made for it: the entry has a path,
// lies under the top directory, is made of plain names only, and no ancestor
// of it inside the destination is a link or something else than a directory.
class EntryPaths {
 public:
  EntryPaths(std::string_view top_dir, const fs::path& destination) : top_dir_(top_dir), destination_(destination) {}

  // The entry's path relative to the destination; nothing for the top
  // directory itself.
  util::Result<std::optional<fs::path>> check(std::string_view name) {
    if (name.empty()) return refuse("an entry without a readable path");
    // The zip reader hands over some names with "\" already turned into "/";
    // messages show every name so, whichever format it came from.
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '\\', '/');
    auto relative = strip_top_dir(shown, top_dir_);
    if (!relative) return refuse(relative.error().message);
    if (!*relative) return std::optional<fs::path>();
    auto checked = check_entry_path(destination_, **relative, verified_);
    if (!checked) return refuse(fmt::format("{}: {}", shown, checked.error().message));
    return relative;
  }

  fs::path full(const fs::path& relative) const { return destination_ / relative; }

  // Creates the directories above `relative` that are not known to be there.
  util::Result<void> make_parents(const fs::path& relative) {
    fs::path parent = relative.parent_path();
    if (parent.empty() || verified_.contains(parent.generic_string())) return {};
    std::error_code ec;
    fs::create_directories(destination_ / parent, ec);
    if (ec) return io_error(ec, (destination_ / parent).string());
    return {};
  }

  util::Result<void> make_dir(std::string_view name, const fs::path& relative) {
    std::error_code ec;
    fs::create_directories(full(relative), ec);
    if (ec) return io_error(ec, name);
    return {};
  }

 private:
  std::string_view top_dir_;
  const fs::path& destination_;
  VerifiedDirs verified_;
};

// One tar unpack: the decoder feeding the tar reader, and what was written.
class TarUnpack {
 public:
  TarUnpack(Decoder& decoder, std::string_view top_dir, const fs::path& destination, std::uint64_t limit)
      : decoded_(decoder), paths_(top_dir, destination), limit_(limit) {}

  util::Result<Unpacked> run() {
    auto opened = archive_reader::Reader::open_tar([this]() -> util::Result<std::span<const std::uint8_t>> {
      auto block = decoded_.next();
      if (!block) decode_error_ = block.error();
      return block;
    });
    if (!opened) return refuse(cause(opened.error().message));
    archive_reader::Reader& reader = *opened;

    for (;;) {
      auto entry = reader.next();
      if (!entry) return refuse(cause(entry.error().message));
      if (!*entry) break;
      auto done = unpack_entry(reader, **entry);
      if (!done) return tl::unexpected(done.error());
    }
    // The tar reader stops at the end-of-archive blocks; the rest of the
    // stream still carries the integrity check of the last block.
    for (;;) {
      auto block = decoded_.next();
      if (!block) return refuse(block.error().message);
      if (block->empty()) break;
    }
    return totals_;
  }

 private:
  // A decoding failure is the cause of whatever the tar reader then says.
  std::string cause(const std::string& reader_error) const {
    return decode_error_ ? decode_error_->message : reader_error;
  }

  util::Result<void> unpack_entry(archive_reader::Reader& reader, const archive_reader::Entry& entry) {
    using archive_reader::EntryType;
    // Long names and pax headers were already applied to this entry by the reader.
    const std::string& name = entry.name;
    auto relative = paths_.check(name);
    if (!relative) return tl::unexpected(relative.error());
    if (!*relative) return {};
    fs::path full = paths_.full(**relative);

    switch (entry.type) {
      case EntryType::File: return unpack_file(reader, entry, **relative, full);
      case EntryType::Directory: return paths_.make_dir(name, **relative);
      case EntryType::Symlink: {
        if (!entry.link_target) return refuse(fmt::format("{}: a symbolic link without a target", name));
        const std::string& target = *entry.link_target;
        if (!link_stays_inside(**relative, target))
          return refuse(fmt::format("{} links outside the archive ({})", name, target));
        auto made = paths_.make_parents(**relative);
        if (!made) return made;
        return refuse(fmt::format("{} is a symbolic link (to {}), which is not unpacked on this platform",
                                  full.string(), target));
      }
      default:
        return refuse(fmt::format("{}: entries of type {} are not unpacked", name, type_name(entry.type)));
    }
  }

  util::Result<void> unpack_file(archive_reader::Reader& reader, const archive_reader::Entry& entry,
                                 const fs::path& relative, const fs::path& full) {
    const std::string& name = entry.name;
    // Declared sizes are checked before anything is written.
    if (entry.size > limit_ - totals_.bytes)
      return refuse(fmt::format("the archive holds more than {} bytes", limit_));
    auto made = paths_.make_parents(relative);
    if (!made) return made;
    // Of the stored mode only the execute bits are kept: an unpacked
    // toolchain's programs must run.
    auto file = platform::NewFile::create(full, entry.perm & 0111);
    if (!file) return io_error(file.error(), name);

    std::uint64_t copied = 0;
    for (;;) {
      auto block = reader.read_block();
      if (!block) {
        if (decode_error_) return refuse(decode_error_->message);
        return refuse(fmt::format("{} ends after {} of {} bytes", name, copied, entry.size));
      }
      if (block->empty()) break;
      auto written = file->write_all(block->data(), block->size());
      if (!written) return io_error(written.error(), name);
      copied += block->size();
    }
    if (copied < entry.size) return refuse(fmt::format("{} ends after {} of {} bytes", name, copied, entry.size));
    if (entry.mtime) {
      auto set = file->set_modified(*entry.mtime);
      if (!set) return io_error(set.error(), name);
    }
    auto closed = file->close();
    if (!closed) return io_error(closed.error(), name);
    totals_.files += 1;
    totals_.bytes += entry.size;
    return {};
  }

  DecodeAhead decoded_;
  EntryPaths paths_;
  std::uint64_t limit_;
  Unpacked totals_;
  std::optional<util::Error> decode_error_;
};

util::Result<Unpacked> unpack_tar_stream(InputFile& input, Compression compression, std::string_view top_dir,
                                         const fs::path& destination, std::uint64_t limit) {
  std::unique_ptr<Decoder> decoder;
  if (compression == Compression::Gzip) {
    auto gz = std::make_unique<GzipDecoder>(input);
    if (auto started = gz->start(); !started) return refuse(started.error().message);
    decoder = std::move(gz);
  } else {
    auto xz = std::make_unique<XzDecoder>(input);
    if (auto started = xz->start(); !started) return refuse(started.error().message);
    decoder = std::move(xz);
  }
  return TarUnpack(*decoder, top_dir, destination, limit).run();
}

util::Result<Unpacked> unpack_zip_entries(const fs::path& archive_path, std::string_view top_dir,
                                          const fs::path& destination, std::uint64_t limit) {
  auto opened = archive_reader::Reader::open_zip(archive_path, kReadBuffer);
  if (!opened) return refuse(fmt::format("not a zip archive: {}", opened.error()));
  archive_reader::Reader& reader = *opened;

  EntryPaths paths(top_dir, destination);
  Unpacked totals;
  for (std::uint64_t index = 0;; ++index) {
    auto next = reader.next();
    if (!next) {
      // The central directory is read with the first entry.
      if (index == 0) return refuse(fmt::format("not a zip archive: {}", next.error()));
      return refuse(fmt::format("entry {}: {}", index, next.error()));
    }
    if (!*next) break;
    const archive_reader::Entry& entry = **next;
    if (entry.encrypted) return refuse(fmt::format("entry {}: the entry is encrypted", index));

    const std::string& stored = entry.name;
    auto relative = paths.check(stored);
    if (!relative) return tl::unexpected(relative.error());
    if (!*relative) continue;
    fs::path full = paths.full(**relative);

    if (is_separator(stored.back())) {
      if (auto made = paths.make_dir(stored, **relative); !made) return tl::unexpected(made.error());
      continue;
    }
    // The reader gives entries without a recorded type (MS-DOS ones, or
    // external attributes of 0) the regular-file type.
    if (entry.type != archive_reader::EntryType::File)
      return refuse(fmt::format("{}: only directories and regular files are unpacked from a zip", stored));

    if (auto made = paths.make_parents(**relative); !made) return tl::unexpected(made.error());
    auto file = platform::NewFile::create(full, 0);
    if (!file) return io_error(file.error(), stored);

    // Counted as decompressed, so a small archive cannot fill the disk.
    std::uint64_t allowed = limit - totals.bytes;
    std::uint64_t copied = 0;
    while (copied <= allowed) {
      auto block = reader.read_block();
      if (!block) return refuse(fmt::format("entry {}: {}", index, block.error()));
      if (block->empty()) break;
      std::size_t take = block->size();
      if (allowed - copied < take) take = static_cast<std::size_t>(allowed - copied + 1);
      auto written = file->write_all(block->data(), take);
      if (!written) return io_error(written.error(), stored);
      copied += take;
    }
    if (copied > allowed) return refuse(fmt::format("the archive holds more than {} bytes", limit));
    auto closed = file->close();
    if (!closed) return io_error(closed.error(), stored);
    totals.files += 1;
    totals.bytes += copied;
  }
  return totals;
}

}  // namespace

util::Result<std::optional<fs::path>> strip_top_dir(std::string_view entry, std::string_view top_dir) {
  auto components = split_components(entry);
  std::size_t i = 0;
  while (i < components.size() && components[i].kind == ComponentKind::Current) ++i;
  if (i == components.size() || components[i].kind != ComponentKind::Name || components[i].text != top_dir)
    return util::fail(fmt::format("{} is not inside {}/", entry, top_dir));
  fs::path relative;
  for (++i; i < components.size(); ++i) {
    if (components[i].kind == ComponentKind::Current) continue;
    if (components[i].kind != ComponentKind::Name)
      return util::fail(fmt::format("{} is not a plain relative path", entry));
    relative /= fs::path(components[i].text);
  }
  if (relative.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(std::move(relative));
}

util::Result<void> check_entry_path(const fs::path& destination, const fs::path& relative,
                                    VerifiedDirs& verified) {
  fs::path current;
  for (const auto& name : relative.parent_path()) {
    current /= name;
    std::string key = current.generic_string();
    if (verified.contains(key)) continue;
    fs::path full = destination / current;
    std::error_code ec;
    auto status = fs::symlink_status(full, ec);
    if (status.type() == fs::file_type::not_found) return {};
    if (ec) return io_error(ec, full.string());
    if (status.type() == fs::file_type::symlink || platform::is_name_surrogate(full))
      return refuse(fmt::format("{} is a symbolic link", full.string()));
    if (status.type() != fs::file_type::directory) return refuse(fmt::format("{} is not a directory", full.string()));
    verified.insert(std::move(key));
  }
  return {};
}

bool link_stays_inside(const fs::path& relative, std::string_view target) {
  std::size_t depth = 0;
  for (auto it = relative.begin(); it != relative.end(); ++it) ++depth;
  if (depth > 0) --depth;
  for (const auto& component : split_components(target)) {
    switch (component.kind) {
      case ComponentKind::Current: break;
      case ComponentKind::Name: ++depth; break;
      case ComponentKind::Parent:
        if (depth == 0) return false;
        --depth;
        break;
      case ComponentKind::Root:
      case ComponentKind::DrivePrefix: return false;
    }
  }
  return true;
}

util::Result<Unpacked> unpack_tar(const fs::path& archive, Compression compression, std::string_view top_dir,
                                  const fs::path& destination, std::uint64_t limit) {
  auto input = InputFile::open(archive);
  if (!input) return io_error(input.error());

  bool created = false;
  auto result = [&]() -> util::Result<Unpacked> {
    if (path_exists(destination)) return tl::unexpected(already_exists(destination));
    if (auto made = make_destination(destination); !made) return tl::unexpected(made.error());
    created = true;
    return unpack_tar_stream(**input, compression, top_dir, destination, limit);
  }();
  if (result) return result;
  if (created) {
    std::error_code ignored;
    fs::remove_all(destination, ignored);
  }
  return tl::unexpected(
      util::Error{result.error().kind, fmt::format("{}: {}", archive.string(), result.error().message)});
}

util::Result<Unpacked> unpack_zip(const fs::path& archive, std::string_view top_dir,
                                  const fs::path& destination, std::uint64_t limit) {
  if (path_exists(destination)) return tl::unexpected(already_exists(destination));
  {
    auto input = InputFile::open(archive);
    if (!input) return io_error(input.error());
  }
  if (auto made = make_destination(destination); !made) return tl::unexpected(made.error());

  auto result = unpack_zip_entries(archive, top_dir, destination, limit);
  if (result) return result;
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return tl::unexpected(
      util::Error{result.error().kind, fmt::format("{}: {}", archive.string(), result.error().message)});
}

}  // namespace archive
