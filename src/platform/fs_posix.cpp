#include "platform/fs.hpp"

#include "platform/unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

util::IoResult<FileIdentity> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return util::io_fail();
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_nlink)};
}

std::string_view exe_suffix() { return ""; }

std::string_view host_triple() {
#if defined(__x86_64__)
  return "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
#error "unsupported host"
#endif
}

char path_list_separator() { return ':'; }

std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) entries.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

std::vector<fs::path> exe_candidates(const fs::path& dir, std::string_view program) {
  std::string name(program);
  std::string_view suffix = exe_suffix();
  if (suffix.empty()) return {dir / name};
  return {dir / (name + std::string(suffix)), dir / name};
}

std::optional<fs::path> find_program(std::string_view program, std::string_view path_list) {
  for (const auto& entry : split_path_list(path_list)) {
    for (auto& candidate : exe_candidates(entry, program)) {
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
        return std::move(candidate);
    }
  }
  return std::nullopt;
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

util::IoResult<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::io_fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::IoResult<std::size_t> read_some(int fd, void* data, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return util::io_fail();
  }
}

bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

util::IoResult<void> check_writable(const fs::path& path) {
  if (::access(path.c_str(), W_OK) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> flush_fd(int fd) {
  if (::fsync(fd) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> flush_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return util::io_fail();
  return {};
}

namespace {

FileStat describe(const struct stat& st) {
  FileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0)
    out.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                   static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // st_blocks counts 512-byte units whatever the file system's block size.
  out.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512u;
  out.exec_bits = static_cast<std::uint32_t>(st.st_mode & 0111);
  out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.regular = S_ISREG(st.st_mode);
  out.directory = S_ISDIR(st.st_mode);
  out.link = S_ISLNK(st.st_mode);
  out.volume = static_cast<std::uint64_t>(st.st_dev);
  out.index = static_cast<std::uint64_t>(st.st_ino);
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

util::IoResult<FileStat> stat_path(const fs::path& path, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return util::io_fail();
  return describe(st);
}

util::IoResult<void> list_dir(const fs::path& dir, const DirEntryVisitor& visit) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::io_fail();
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    auto failed = util::io_fail();
    ::close(fd);
    return failed;
  }
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (!item) {
      if (errno != 0) return util::io_fail();
      return {};
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      visit(name, util::io_fail());
    else
      visit(name, describe(st));
  }
}

namespace {

// Directories held open at once along one branch of a walk; deeper ones are
// reached through the deepest held one, so that a deep tree cannot use up the
// process's descriptors.
constexpr std::size_t kHeldDirs = 64;

int open_dir_at(int at, const char* path) {
  return ::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Where a subdirectory of the directory open on `fd` is opened from: that
// directory itself while it is held, else `anchor` through `below_anchor`.
struct SubdirBase {
  int at;
  std::string path;
};

SubdirBase subdir_base(bool held, int fd, int anchor, const std::string& below_anchor, std::string name) {
  if (held) return {fd, std::move(name)};
  return {anchor, below_anchor + '/' + name};
}

struct TreeWalk {
  const TreeEntryVisitor& visit;
  std::uint64_t unlisted = 0;
};

// Lists the directory open on `fd` (owned here), then walks into the
// subdirectories chosen, the last listed first.
void walk_dir(TreeWalk& walk, int fd, std::size_t depth, int anchor, const std::string& below_anchor) {
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    ::close(fd);
    ++walk.unlisted;
    return;
  }
  std::vector<std::string> subdirs;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (!item) {
      if (errno != 0) ++walk.unlisted;
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      walk.visit(name, util::io_fail());
      continue;
    }
    if (walk.visit(name, describe(st)) && S_ISDIR(st.st_mode)) subdirs.emplace_back(name);
  }
  const bool held = depth < kHeldDirs;
  if (!held) stream.reset();
  for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
    SubdirBase base = subdir_base(held, fd, anchor, below_anchor, std::move(*it));
    int child = open_dir_at(base.at, base.path.c_str());
    if (child < 0) {
      ++walk.unlisted;
      continue;
    }
    walk_dir(walk, child, depth + 1, base.at, base.path);
  }
}

struct TreeRemoval {
  std::error_code first;
  void failed() {
    if (errno != ENOENT && !first) first = util::last_os_error();
  }
};

// Threads that delete the subdirectories of a tree's first directory with
// several of them, each its share: the unlinking of many files goes about as
// many times faster while the file system keeps up.
constexpr unsigned kRemovalThreads = 4;

void empty_dir(TreeRemoval& removal, int fd, std::size_t depth, int anchor, const std::string& below_anchor,
               bool spread);

// Empties and removes one subdirectory; one replaced by a file or link since
// the listing is unlinked as one.
void remove_subdir(TreeRemoval& removal, const SubdirBase& base, std::size_t depth, bool spread) {
  int child = open_dir_at(base.at, base.path.c_str());
  const bool replaced = child < 0 && (errno == ENOTDIR || errno == ELOOP);
  if (child >= 0)
    empty_dir(removal, child, depth, base.at, base.path, spread);
  else if (!replaced)
    removal.failed();
  if (::unlinkat(base.at, base.path.c_str(), replaced ? 0 : AT_REMOVEDIR) != 0) removal.failed();
}

// Removes the subdirectories, shared among threads when `spread`; the
// first failure any of them met is the removal's.
void remove_subdirs(TreeRemoval& removal, const std::vector<SubdirBase>& subdirs, std::size_t depth, bool spread) {
  unsigned threads =
      spread ? std::min<unsigned>(kRemovalThreads, std::max(1u, std::thread::hardware_concurrency())) : 1;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, subdirs.size()));
  std::atomic<std::size_t> next{0};
  std::vector<TreeRemoval> shares(std::max(threads, 1u));
  auto work = [&](TreeRemoval& share) {
    for (std::size_t i; (i = next.fetch_add(1)) < subdirs.size();) remove_subdir(share, subdirs[i], depth, false);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, std::ref(shares[t]));
    } catch (const std::system_error&) {
      break;  // no thread to be had: this one does the rest
    }
  }
  work(shares[0]);
  for (auto& helper : helpers) helper.join();
  for (const auto& share : shares)
    if (share.first && !removal.first) removal.first = share.first;
}

// Deletes everything in the directory open on `fd` (owned here): its
// entries are read to the end before any goes, files and links are
// unlinked, subdirectories emptied and removed; with `spread`, the first
// directory met with several subdirectories shares them among threads.
void empty_dir(TreeRemoval& removal, int fd, std::size_t depth, int anchor, const std::string& below_anchor,
               bool spread) {
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    removal.failed();
    ::close(fd);
    return;
  }
  std::vector<std::pair<std::string, bool>> names;  // (name, is a directory)
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (!item) {
      if (errno != 0) removal.failed();
      break;
    }
    std::string_view name(item->d_name);
    if (name == "." || name == "..") continue;
    bool directory = item->d_type == DT_DIR;
    if (item->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        removal.failed();
        continue;
      }
      directory = S_ISDIR(st.st_mode);
    }
    names.emplace_back(name, directory);
  }
  const bool held = depth < kHeldDirs;
  std::vector<SubdirBase> subdirs;
  for (auto& [name, directory] : names) {
    if (directory)
      subdirs.push_back(subdir_base(held, fd, anchor, below_anchor, std::move(name)));
    else if (::unlinkat(fd, name.c_str(), 0) != 0)
      removal.failed();
  }
  if (!held) stream.reset();
  if (subdirs.size() == 1) {
    // Not yet where the tree fans out: the spreading waits for it.
    remove_subdir(removal, subdirs.front(), depth + 1, spread);
    return;
  }
  remove_subdirs(removal, subdirs, depth + 1, spread);
}

}  // namespace

std::uint64_t walk_tree(const fs::path& root, const TreeEntryVisitor& visit) {
  TreeWalk walk{visit};
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  walk_dir(walk, fd, 0, fd, std::string());
  return walk.unlisted;
}

util::IoResult<void> remove_tree(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::io_fail();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::io_fail();
    return {};
  }
  TreeRemoval removal;
  int fd = open_dir_at(AT_FDCWD, path.c_str());
  if (fd >= 0)
    empty_dir(removal, fd, 0, fd, std::string(), true);
  else
    removal.failed();
  if (::rmdir(path.c_str()) != 0) removal.failed();
  if (removal.first) return util::io_fail(removal.first);
  return {};
}

util::IoResult<void> set_modified_ns(const fs::path& path, std::uint64_t unix_ns) {
  struct timespec times[2]{};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_ns / 1'000'000'000u);
  times[1].tv_nsec = static_cast<long>(unix_ns % 1'000'000'000u);
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return util::io_fail();
  return {};
}

util::IoResult<void> flush_volume(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::io_fail();
  UniqueFd owned(fd);
  if (::syncfs(fd) != 0) return util::io_fail();
  return {};
}

bool is_name_surrogate(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace platform
