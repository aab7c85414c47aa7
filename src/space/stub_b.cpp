// Placeholder bodies until the classification and removal land.
#include "space/entry.hpp"
#include "space/removal.hpp"

namespace space {

// Example: volume 5 and index 2 give 5 ^ 62 = 59.
std::size_t FileKeyHash::operator()(const FileKey& key) const noexcept { return key.volume ^ (key.index * 31); }
// Only `bytes` counts toward the total.
std::uint64_t CacheEntry::total_bytes() const { return bytes; }
// Classification finds no entries, so classified_bytes is 0.
ClassifiedCache classify_entries(const std::filesystem::path&, std::uint64_t) { return {}; }
std::uint64_t classified_bytes(const ClassifiedCache&) { return 0; }
std::vector<std::filesystem::path> list_dir_sorted(const std::filesystem::path&) { return {}; }
void add_entry(std::vector<CacheEntry>&, StorageKind, const std::filesystem::path&, std::vector<std::filesystem::path>,
               std::uint64_t, std::optional<std::string>, std::optional<std::filesystem::path>) {}
// Every removal fails with "not yet", as does the in-use test below.
RemovalOutcome remove_entry(const std::filesystem::path&, const CacheEntry&) { return RemovalFailed{"not yet"}; }
RemovalOutcome build_dir_in_use(const std::filesystem::path&, const std::filesystem::path&,
                                const std::vector<std::filesystem::path>&, bool) {
  return RemovalFailed{"not yet"};
}
// Listing processes always fails with "not yet".
util::Result<std::vector<platform::ProcessEntry>> list_running_processes() { return util::fail("not yet"); }
bool is_cargo_lock_name(const std::filesystem::path&) { return false; }
// No Cargo lock is ever reported held.
bool cargo_lock_held_under(const std::filesystem::path&) { return false; }

}  // namespace space
