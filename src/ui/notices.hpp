#pragma once
// Notices: advice shown once, or at most once an hour, remembered by an empty
// marker file `<home>/notices/<kind>`.

#include <cstdint>
#include <string_view>

#include "util/layout.hpp"

namespace ui {

// Shows the NOTE line unless the kind's marker was written less than an hour ago.
void show_notice_hourly(const util::Layout& layout, std::string_view kind, std::string_view text);

// Shows, once per program home, the notice about restored crates whose build
// script wrote into another target directory.
void show_foreign_out_dir_notice(const util::Layout& layout, std::uint64_t crates);

}  // namespace ui
