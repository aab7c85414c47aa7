#pragma once
// Where the program keeps what it keeps: the home and the cache directory,
// resolved once in each main and passed down, so that nothing deeper reads
// ZELKO_HOME or cache.json again.

#include <filesystem>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace util {

struct Layout {
  std::filesystem::path home;
  // The cache directory, or why it cannot be used; a cache that cannot be
  // opened leaves what lives in it off, never at a guessed place.
  Result<std::filesystem::path> cache = fail("the cache directory was not opened");
  bool cache_moved = false;  // `cache move` put it outside the home

  std::filesystem::path config_file() const { return home / "config.toml"; }
  std::filesystem::path cache_lock() const { return home / "cache.lock"; }
  std::filesystem::path cache_location_file() const { return home / "cache.json"; }
  std::filesystem::path toolchains() const { return home / "toolchains"; }
  std::filesystem::path workspaces() const { return home / "workspaces"; }
  std::filesystem::path active() const { return home / "active"; }
  std::filesystem::path notices() const { return home / "notices"; }
  std::filesystem::path bin() const { return home / "bin"; }
  std::filesystem::path cargo_home() const { return home / "cargo"; }
  // Below the cache directory: empty paths while the cache is off.
  std::filesystem::path artifacts() const { return under_cache("artifacts"); }
  std::filesystem::path downloads() const { return under_cache("downloads"); }
  std::filesystem::path memo() const { return under_cache("memo"); }

 private:
  std::filesystem::path under_cache(std::string_view name) const {
    return cache ? *cache / name : std::filesystem::path();
  }
};

// A layout whose cache is not opened: for tests and for code that never
// touches the cache.
inline Layout layout_at(std::filesystem::path home, std::filesystem::path cache) {
  Layout layout;
  layout.home = std::move(home);
  layout.cache = std::move(cache);
  return layout;
}

}  // namespace util
