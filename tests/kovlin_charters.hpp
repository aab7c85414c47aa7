#pragma once
// The release check's charter schema and charter documents built member by
// member, for the charter tests.

#include <string>
#include <utility>
#include <vector>

#include "kovlin/charter.hpp"

namespace kovlin_fixture {

inline kovlin::CharterSchema release_schema() {
  return {"orvalane-registry-charter/1",
          {"orval"},
          {{"sylvaquent", {{"manifest", {"registry_version"}}}, {"orval"}},
           {"orval",
            {{"manifest", {"manifest_version"}}, {"latest", {}}, {"definition", {"kind", "urn_hash", "version"}}},
            {}},
           {"releases", {{"manifest", {"app_id"}}}, {}}},
          {"dev"}};
}

// A charter document: members as raw JSON, in order.
using Members = std::vector<std::pair<std::string, std::string>>;

inline Members releases_members() {
  return {{"format", R"("orvalane-registry-charter/1")"},
          {"anchor", R"("https://releases.example.org")"},
          {"kind", R"("releases")"},
          {"slug", R"("zelkorin")"},
          {"environment", R"("prod")"},
          {"experiment", "null"},
          {"locations", R"({"manifest":"https://releases.example.org/{app_id}/manifest.json"})"},
          {"orval", "null"},
          {"issued_at", "1000"},
          {"not_after", "null"}};
}

// The members with one replaced (raw JSON), removed (empty), or added at the end.
inline Members with(Members members, const std::string& name, const std::string& raw) {
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first != name) continue;
    if (raw.empty())
      members.erase(it);
    else
      it->second = raw;
    return members;
  }
  members.emplace_back(name, raw);
  return members;
}

inline std::string document(const Members& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    out += (i ? ",\n  \"" : "\n  \"") + members[i].first + "\": " + members[i].second;
  }
  return out + "\n}\n";
}

}  // namespace kovlin_fixture
