#pragma once
// What the inventory knows of a workspace's units from its recorded builds,
// keyed by unit name (`<name>-<hash>`).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace inventory {

struct UnitUsageMaps {
  std::unordered_map<std::string, std::uint64_t> last_used_ns;
  std::unordered_set<std::string> proc_macro_stems;
  std::unordered_map<std::string, std::uint64_t> last_compile_ns;
};

}  // namespace inventory
