// The analysis report's Storage section: the inventories the run carries.

#include <fmt/format.h>

#include "render/inventory_text.hpp"
#include "render/render.hpp"
#include "render/sections.hpp"
#include "store/run_report.hpp"

namespace render {

void storage_section_text(const boost::json::value& document, std::string& out, const SectionView& view) {
  out += section_title("storage");
  out += '\n';
  const auto inventories = store::artifacts_of(document).directories;
  if (!inventories || inventories->empty()) {
    const auto why = store::notes_of(document).find("artifacts");
    out += fmt::format("  Unavailable: {}\n", why.value_or("no inventory was taken"));
    return;
  }
  for (const auto& directory : *inventories) {
    const auto& inventory = directory.report;
    storage_inventory_text(inventory, out);
    // The whole report leaves the candidates to `inventory`; a query on this
    // section asked for them.
    if (view.queried) {
      std::optional<std::size_t> limit;
      if (view.limit) limit = static_cast<std::size_t>(*view.limit);
      stale_candidates_table(inventory, limit, out);
    }
  }
}

}  // namespace render
