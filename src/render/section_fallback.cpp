#include "render/section_fallback.hpp"

#include <fmt/format.h>

#include "store/run_report.hpp"

namespace render {

std::string units_unavailable_or(const boost::json::value& document, std::string_view otherwise) {
  const auto reason = store::notes_of(document).find("units");
  if (!reason) return std::string(otherwise);
  return fmt::format("Unavailable: {}", *reason);
}

}  // namespace render
