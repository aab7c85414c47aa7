/*
 * Finds package names that Cargo's resolved metadata holds in two or more versions and describes
 * each version for the duplication section. index_metadata builds one Graph from the metadata's
 * packages, workspace members and resolve nodes, and every later lookup goes through it. Its
 * package pointers point into the metadata, which must outlive the call. multi_version_packages
 * groups packages by name and labels each group by SemVer compatibility. It then builds one entry
 * per version through version_entry, which adds the reverse path to the nearest member, the direct
 * dependents, and the compile time and bytes summed from the observed variants.
 */
#include "waste/versions.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/numbers.hpp"

namespace waste {

namespace json = boost::json;

namespace {

// Chosen by multi_version_packages when some version differs from the first one under
// versions_compatible.
constexpr std::string_view kNecessary =
    "the versions are SemVer-incompatible; each stays until the dependents on one path move to the other's major "
    "version";
// Chosen when every version of the name is compatible with the first.
constexpr std::string_view kSeparateSources =
    "the versions are SemVer-compatible but come from different sources (registry, git or path), which Cargo never "
    "unifies; pointing every dependent at one source, or a `[patch]` entry, would build it once";

// Null when the value is not an object, lacks the member, or the member is not an array, so
// callers can walk partial metadata without further checks.
const json::array* array_member(const json::value& value, std::string_view name) {
  const auto* object = value.if_object();
  const auto* member = object ? object->if_contains(name) : nullptr;
  return member ? member->if_array() : nullptr;
}

// Empty when any kind is "normal" (a null kind counts as normal) or there are no kinds, so
// ordinary dependencies show no label. Otherwise it is the distinct kinds, sorted by the set and
// joined with "+": kinds dev, build, dev give "build+dev".
std::string kind_label(const json::value& dependency) {
  auto kinds = dependency_kinds(dependency);
  if (std::find(kinds.begin(), kinds.end(), "normal") != kinds.end()) return {};
  std::set<std::string> distinct(kinds.begin(), kinds.end());
  std::string label;
  for (const auto& kind : distinct) label += (label.empty() ? "" : "+") + kind;
  return label;
}

struct Graph {
  PackagesById packages;
  std::unordered_set<std::string> members;
  ReverseDependencies reverse;
};

// Packages without a string id are left out of the index, and a repeated id keeps the last
// package. Each resolve node adds one reverse edge per dependency with a string pkg. The edge is
// filed under the dependency's id as (node id, kind label), so edges keep node order.
Graph index_metadata(const json::value& metadata) {
  Graph graph;
  if (const auto* packages = array_member(metadata, "packages"))
    for (const auto& package : *packages)
      if (const auto* object = package.if_object(); object && object->contains("id") && object->at("id").is_string())
        graph.packages[std::string(object->at("id").get_string())] = object;
  if (const auto* members = array_member(metadata, "workspace_members"))
    for (const auto& member : *members)
      if (member.is_string()) graph.members.emplace(member.get_string());
  const auto* object = metadata.if_object();
  const auto* resolve = object ? object->if_contains("resolve") : nullptr;
  if (const auto* nodes = resolve ? array_member(*resolve, "nodes") : nullptr)
    for (const auto& node : *nodes) {
      const auto* node_object = node.if_object();
      const auto* id = node_object ? node_object->if_contains("id") : nullptr;
      if (!id || !id->is_string()) continue;
      if (const auto* deps = array_member(node, "deps"))
        for (const auto& dependency : *deps) {
          const auto* dep_object = dependency.if_object();
          const auto* pkg = dep_object ? dep_object->if_contains("pkg") : nullptr;
          if (!pkg || !pkg->is_string()) continue;
          graph.reverse[std::string(pkg->get_string())].emplace_back(std::string(id->get_string()),
                                                                     kind_label(dependency));
        }
    }
  return graph;
}

store::DuplicateVersion version_entry(const json::object& package, std::string_view name,
                                      const VariantRecords& variants, const Graph& graph) {
  const std::string id = util::text_or_empty(package, "id");
  const std::string version = util::text_or_empty(package, "version");
  store::DuplicateVersion entry;
  entry.version = util::member_copy(package, "version");
  entry.source = util::member_copy(package, "source");
  entry.required_by = required_by_path(id, graph.reverse, graph.members, graph.packages);
  std::set<std::string> dependents;
  // Dependents go through a set, so a package reached by several edges appears once, sorted by
  // display text.
  if (auto found = graph.reverse.find(id); found != graph.reverse.end())
    for (const auto& [dependent, label] : found->second) dependents.insert(package_display(graph.packages, dependent));
  entry.direct_dependents.assign(dependents.begin(), dependents.end());
  bool observed = false;
  std::uint64_t compile_ns = 0, bytes = 0;
  // Variants match on package name and version text only; the source is not compared. Sums
  // saturate instead of wrapping.
  for (const auto& [stem, variant] : variants) {
    const auto& record = *variant.entry;
    if (record.package != name || record.version != version) continue;
    observed = true;
    compile_ns = util::saturating_add(compile_ns, record.dur_ns.value_or(0));
    bytes = util::saturating_add(bytes, record.bytes.value_or(0));
  }
  // The observed fields stay unset when no variant matched, which keeps "not observed" apart from
  // a measured zero.
  if (observed) {
    entry.observed_compile_ns = compile_ns;
    entry.observed_bytes = bytes;
  }
  return entry;
}

}  // namespace

// Each piece ends at the next '.', '-' or '+', and only three pieces are read, so pre-release and
// build text are ignored. For "1.2.3-rc.4" the pieces are 1, 2, 3. For "1.x" they are 1, 0, 0,
// since "x" is not all digits and the missing patch stays 0.
std::array<std::uint64_t, 3> version_components(std::string_view version) {
  std::array<std::uint64_t, 3> components{};
  std::size_t start = 0;
  for (std::size_t piece = 0; piece < 3 && start <= version.size(); ++piece) {
    const std::size_t end = std::min(version.find_first_of(".-+", start), version.size());
    const auto text = version.substr(start, end - start);
    const bool digits =
        !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) components[piece] = util::parse_integer<std::uint64_t>(text).value_or(0);
    // Stopping here keeps start from passing the end. A trailing separator, as in "1.", yields one
    // more empty piece that stays 0.
    if (end == version.size()) break;
    start = end + 1;
  }
  return components;
}

// The caret rule: the leftmost nonzero of major, minor and patch must match, along with everything
// before it. So 1.2.0 and 1.9.4 are compatible, as are 0.3.1 and 0.3.7, but 0.0.1 and 0.0.2 are
// not. The relation is an equivalence, so comparing each version with one reference is enough.
bool versions_compatible(const std::array<std::uint64_t, 3>& a, const std::array<std::uint64_t, 3>& b) {
  if (a[0] != b[0]) return false;
  if (a[0] != 0) return true;
  return a[1] == b[1] && (a[1] != 0 || a[2] == b[2]);
}

// Gives one word per dep_kinds element. An element that is not an object or has no string kind
// also gives "normal". The result is empty when dep_kinds is absent.
std::vector<std::string> dependency_kinds(const json::value& dependency) {
  std::vector<std::string> kinds;
  if (const auto* dep_kinds = array_member(dependency, "dep_kinds"))
    for (const auto& element : *dep_kinds) {
      const auto* object = element.if_object();
      const auto* kind = object ? object->if_contains("kind") : nullptr;
      kinds.emplace_back(kind && kind->is_string() ? std::string(kind->get_string()) : std::string("normal"));
    }
  return kinds;
}

std::string package_display(const PackagesById& packages, std::string_view id) {
  auto found = packages.find(std::string(id));
  if (found == packages.end()) return std::string(id);
  return fmt::format("{}@{}", util::text_or_empty(*found->second, "name"),
                     util::text_or_empty(*found->second, "version"));
}

// Breadth-first search upward over reverse edges, so the first member dequeued has the fewest
// edges to the package; ties go to the edge order of the resolve nodes. visited keeps cycles and
// shared dependents from being queued twice.
json::array required_by_path(std::string_view id, const ReverseDependencies& reverse,
                             const std::unordered_set<std::string>& members, const PackagesById& packages) {
  const std::string start(id);
  // Per visited id: the id it was reached from and how it depends on that one.
  std::unordered_map<std::string, std::pair<std::string, std::string>> parent;
  std::unordered_set<std::string> visited{start};
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    std::string current = std::move(queue.front());
    queue.pop_front();
    // The start is excluded here, so a member package still reports a member that depends on it.
    // Only when no member does is the package returned alone after the loop.
    if (current != start && members.contains(current)) {
      json::array path{json::value(package_display(packages, current))};
      for (std::string at = current; at != start;) {
        const auto& [from, label] = parent.at(at);
        const auto shown = package_display(packages, from);
        path.emplace_back(label.empty() ? shown : fmt::format("{} [{}]", shown, label));
        at = from;
      }
      return path;
    }
    auto found = reverse.find(current);
    if (found == reverse.end()) continue;
    for (const auto& [dependent, label] : found->second)
      if (visited.insert(dependent).second) {
        parent[dependent] = {current, label};
        queue.push_back(dependent);
      }
  }
  if (members.contains(start)) return json::array{json::value(package_display(packages, start))};
  return {};
}

std::vector<store::DuplicateVersions> multi_version_packages(const json::value& metadata,
                                                             const VariantRecords& variants) {
  const Graph graph = index_metadata(metadata);
  // The std::map orders the result by name; within a name, packages keep the metadata's order.
  std::map<std::string, std::vector<const json::object*>> by_name;
  if (const auto* packages = array_member(metadata, "packages"))
    for (const auto& package : *packages)
      if (const auto* object = package.if_object())
        if (const auto* name = object->if_contains("name"); name && name->is_string())
          by_name[std::string(name->get_string())].push_back(object);

  std::vector<store::DuplicateVersions> result;
  for (const auto& [name, packages] : by_name) {
    if (packages.size() < 2) continue;
    const auto first = version_components(util::text_or_empty(*packages.front(), "version"));
    // Each version is compared with the first. Since the relation is an equivalence, this agrees
    // with comparing every pair.
    const bool compatible = std::all_of(packages.begin(), packages.end(), [&](const json::object* package) {
      return versions_compatible(first, version_components(util::text_or_empty(*package, "version")));
    });
    store::DuplicateVersions entry;
    entry.name = name;
    entry.state = compatible ? "separate-sources" : "necessary";
    entry.explanation = compatible ? kSeparateSources : kNecessary;
    for (const auto* package : packages) entry.versions.push_back(version_entry(*package, name, variants, graph));
    result.push_back(std::move(entry));
  }
  return result;
}

}  // namespace waste
