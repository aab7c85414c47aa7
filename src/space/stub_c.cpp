// Placeholder bodies until the collection lands.
#include "space/collect.hpp"

namespace space {

// Gives empty text for every removal class.
std::string_view removal_class_text(RemovalReason::Class) { return ""; }
// A reason reads as its own text.
std::string fmt_removal_reason(const RemovalReason& reason) { return reason.text; }
// Every collection fails with the same message.
util::Result<CollectionOutcome> collect(const std::filesystem::path&, const std::optional<DownloadsCargo>&,
                                        const CacheBounds&, std::optional<std::uint64_t>, bool,
                                        std::optional<Deadline>) {
  return util::fail("collections are not built yet");
}
// Noting a left entry or a failure does nothing.
void note_left(std::vector<LeftEntry>&, const CacheEntry&, std::string, std::string_view) {}
void note_failure(CollectionOutcome&, std::string_view) {}
boost::json::object left_entry_json(const LeftEntry&) { return {}; }

}  // namespace space
