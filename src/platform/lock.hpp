#pragma once
// Locks held by open files: the lock lives as long as some descriptor of the
// open file (in this process or a child given a copy) stays open.

#include <filesystem>

#include "platform/unique_fd.hpp"
#include "util/error.hpp"

namespace platform {

enum class LockMode { Exclusive, Shared };

enum class LockAttempt { Granted, Busy };

// Opens (creating when missing, never truncating) a lock file for writing.
// The descriptor is close-on-exec.
util::IoResult<UniqueFd> open_lock_file(const std::filesystem::path& path);

// Opens an existing file for reading only, to lock it; never creates it.
util::IoResult<UniqueFd> open_existing_for_lock(const std::filesystem::path& path);

// One attempt to lock the open file in the given mode.
util::IoResult<LockAttempt> try_lock(int fd, LockMode mode);

}  // namespace platform
