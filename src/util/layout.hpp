#pragma once
// Where the program keeps what it keeps: the home and the cache directory,
// built once in each main and passed down, so that nothing deeper reads
// ZELKO_HOME or cache.json again.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace util {

// The cache directory as its opener found it.
struct OpenedCache {
  std::filesystem::path dir;
  bool moved = false;  // `cache move` put it outside the home
};

class Layout {
 public:
  using CacheOpener = std::function<Result<OpenedCache>(const std::filesystem::path& home)>;

  // No home and no cache; allocates nothing, so a value that is only ever
  // assigned over costs nothing.
  Layout() = default;
  // The cache is opened by `open_cache` on its first use and then fixed for
  // the process's life (copies share it), so a command that never touches
  // the cache leaves no trace of it; a failure is kept and given to every
  // caller, and what lives in the cache is then off, never at a guessed place.
  Layout(std::filesystem::path home, CacheOpener open_cache)
      : home(std::move(home)), cache_(std::make_shared<LazyCache>()) {
    cache_->open = std::move(open_cache);
  }
  // A layout whose cache is the directory given, opened already: for tests
  // and for processes handed the cache by their parent.
  static Layout with_cache(std::filesystem::path home, std::filesystem::path cache) {
    Layout layout(std::move(home), nullptr);
    std::call_once(layout.cache_->once, [&] { layout.cache_->dir = std::move(cache); });
    return layout;
  }

  // A layout whose cache cannot be used, for the reason given.
  static Layout without_cache(std::filesystem::path home, std::string reason) {
    Layout layout(std::move(home), nullptr);
    std::call_once(layout.cache_->once, [&] { layout.cache_->dir = fail(std::move(reason)); });
    return layout;
  }

  std::filesystem::path home;

  const Result<std::filesystem::path>& cache() const { return opened().dir; }
  bool cache_moved() const { return opened().moved; }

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
  struct LazyCache {
    std::once_flag once;
    CacheOpener open;
    Result<std::filesystem::path> dir = fail("Zelkorin's cache is not used by this process");
    bool moved = false;
  };

  const LazyCache& opened() const {
    static const LazyCache unused;
    if (!cache_) return unused;
    std::call_once(cache_->once, [this] {
      if (!cache_->open) return;
      auto opened = cache_->open(home);
      if (!opened) {
        cache_->dir = tl::unexpected(std::move(opened.error()));
        return;
      }
      cache_->dir = std::move(opened->dir);
      cache_->moved = opened->moved;
    });
    return *cache_;
  }

  std::filesystem::path under_cache(std::string_view name) const {
    const auto& dir = cache();
    return dir ? *dir / name : std::filesystem::path();
  }

  std::shared_ptr<LazyCache> cache_;
};

inline Layout layout_at(std::filesystem::path home, std::filesystem::path cache) {
  return Layout::with_cache(std::move(home), std::move(cache));
}

}  // namespace util
