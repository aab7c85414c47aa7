#pragma once
// The artifact cache: compiled units stored once and restored into any build
// directory that asks for the same unit again, every restored file checked
// against its recorded BLAKE3 digest.
//
// Layout under the artifacts directory: `m/<unit-key>.json` manifests,
// `e/<content-key>/` entries, `tmp/` staging and discards, `h/` the file-hash
// memo, `l/` link records. No lock is taken: an entry is published by one
// rename and discarded by one rename, records are written atomically.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "artifact_cache/dep_info.hpp"
#include "artifact_cache/key.hpp"
#include "artifact_cache/unit_env.hpp"
#include "util/error.hpp"

namespace artifact_cache {

struct Hit {
  std::string stderr_bytes;
  std::string entry;
  std::optional<std::string> foreign_out_dir;
};

// Looks the unit up and, on a hit, has restored its outputs, each verified.
// An entry found bad on the way is discarded.
std::optional<Hit> lookup(const CacheKey& key, const UnitEnv& env);
// Stores a finished compilation's outputs, with what its dep-info says it
// read; the reason when they were not stored.
util::Result<void> store(const CacheKey& key, const DepInfo& dep_info, std::string_view stderr_bytes,
                         std::uint64_t start_ns, const UnitEnv& env);

}  // namespace artifact_cache
