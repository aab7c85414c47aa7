#pragma once
// File-system facilities whose form differs between operating systems.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace platform {

namespace fs = std::filesystem;

struct FileIdentity {
  std::uint64_t volume = 0;  // device the file lives on
  std::uint64_t index = 0;   // the file's number on that device
  std::uint64_t links = 0;   // hard links to the file
};

// Identity of the file a path names, following links; directories work too.
util::IoResult<FileIdentity> file_identity(const fs::path& path);

// Suffix of executable files on this platform ("" here, ".exe" on Windows).
std::string_view exe_suffix();

// The host triple this build runs on.
std::string_view host_triple();

// Splits a PATH-like list by the platform's rules; empty entries are dropped.
std::vector<std::string> split_path_list(std::string_view list);

// Separator between entries of PATH on this platform.
char path_list_separator();

// The file names a program may have in `dir`, most likely first (with the
// platform's executable suffix, then without).
std::vector<fs::path> exe_candidates(const fs::path& dir, std::string_view program);

// The program search both the process and its children use: the first
// candidate in the entries of `path_list`, in order, that is a regular file
// (links followed) this process may execute. Empty entries are skipped, so
// the current directory is searched only when named.
std::optional<fs::path> find_program(std::string_view program, std::string_view path_list);

// The system temporary directory.
fs::path temp_dir();

// Writes all of `bytes` to the file open on `fd`, going on after short or
// interrupted writes.
util::IoResult<void> write_all(int fd, std::string_view bytes);

// Reads up to `size` bytes from the descriptor `fd` (a pipe's end, say),
// going on after interrupted reads; 0 at the end.
util::IoResult<std::size_t> read_some(int fd, void* data, std::size_t size);

// Whether `fd` is an open descriptor of this process (one it inherited, say).
bool is_open_descriptor(int fd);

// Whether this process may write into `path` (a directory's entries, a
// file's bytes); the system's reason when it may not.
util::IoResult<void> check_writable(const fs::path& path);

// Flushes the file open on `fd` to stable storage.
util::IoResult<void> flush_fd(int fd);

// Flushes a directory's entries (after a rename into it) to stable storage.
util::IoResult<void> flush_dir(const fs::path& dir);

// Flushes everything written to the file system that holds `path` to stable
// storage.
util::IoResult<void> flush_volume(const fs::path& path);

// True when the path names a symbolic link (or, on Windows, a junction).
bool is_name_surrogate(const fs::path& path);

// What the file system says of one path: size, last modification (nanoseconds
// since 1970, 0 before it), bytes the file occupies on disk, execute bits
// (mode & 0111) and kind. With `follow_links` false a link is described
// itself (`link` set).
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t allocated = 0;
  std::uint32_t exec_bits = 0;
  std::uint32_t permissions = 0;  // mode & 07777
  bool regular = false;
  bool directory = false;
  bool link = false;
  std::uint64_t volume = 0;  // the identity of the file (or of the link itself)
  std::uint64_t index = 0;
  std::uint64_t links = 0;  // hard links to it
};
util::IoResult<FileStat> stat_path(const fs::path& path, bool follow_links);

// Lists `dir` once and gives `visit` each entry's name (raw bytes; "." and
// ".." left out) with what the file system says of the entry itself (a link
// is described, never followed), read relative to the open directory. The
// error is the listing's: the directory could not be opened, or reading it
// failed part way (the entries read until then were visited).
using DirEntryVisitor = std::function<void(std::string_view name, const util::IoResult<FileStat>& stat)>;
util::IoResult<void> list_dir(const fs::path& dir, const DirEntryVisitor& visit);

// Walks the tree under the directory `root` depth first: `visit` gets each
// entry's name and what the file system says of the entry itself, as
// `list_dir` gives them, and the walk enters a directory when `visit` returns
// true. Links are never entered. Each directory is opened relative to its
// parent's open descriptor, so no entry is looked up by its full path.
// Returns how many directories (`root` among them) could not be opened or
// read to the end; the entries read until then were visited.
using TreeEntryVisitor = std::function<bool(std::string_view name, const util::IoResult<FileStat>& stat)>;
std::uint64_t walk_tree(const fs::path& root, const TreeEntryVisitor& visit);

// Deletes what `path` names: a file or link itself, or a directory with
// everything under it (links removed, never followed), each entry unlinked
// relative to its open directory. Nothing to do when it does not exist; on
// a failure the rest is still deleted as far as it can be and the first
// failure is the error.
util::IoResult<void> remove_tree(const fs::path& path);

// Sets the last-write time of what `path` names (a link itself, not its
// target) to `unix_ns` nanoseconds after the epoch; the access time stays.
util::IoResult<void> set_modified_ns(const fs::path& path, std::uint64_t unix_ns);

}  // namespace platform
