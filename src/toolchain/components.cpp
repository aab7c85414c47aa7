/*
 * Works out from a parsed release manifest (`Raw`) which component archives an install needs, and
 * relates installed components to requested names. `select_components` starts from the profile's
 * list, then adds requested host components and a rust-std for each extra target. Each one is
 * resolved through `find_archive` and deduplicated in first-seen order. A recorded name may carry
 * a "-preview" suffix, and a target "*" matches any target. Failures are `ComponentError` values,
 * which `describe_component_error` turns into text.
 */
#include "toolchain/components.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace toolchain {

namespace {

constexpr std::string_view kPreview = "-preview";

// These three are never skipped when a profile's archive cannot be found.
bool is_essential(std::string_view name) { return name == "rustc" || name == "cargo" || name == "rust-std"; }

// Matching runs one way only. Example: recorded "rustfmt-preview" (15 characters = 7 + 8) starts
// with "rustfmt" and ends with "-preview", so it names "rustfmt". Recorded "rustfmt" does not name
// "rustfmt-preview".
bool names_component(std::string_view recorded, std::string_view name) {
  return recorded == name || (recorded.size() == name.size() + kPreview.size() && recorded.starts_with(name) &&
                              recorded.ends_with(kPreview));
}

// An archive equal to one already listed is dropped, so the first occurrence keeps its place.
void add_once(std::vector<ComponentArchive>& list, ComponentArchive archive) {
  if (std::find(list.begin(), list.end(), archive) == list.end()) list.push_back(std::move(archive));
}

// The Complete profile uses the manifest's "complete" list, or nothing if there is none. Other
// profiles start from "minimal", or rustc, cargo and rust-std when that list is missing. Default
// also adds clippy, rustfmt and rust-src under their current names after renames.
std::vector<std::string> profile_components(const Raw& raw, ToolchainProfile profile) {
  if (profile == ToolchainProfile::Complete) {
    auto it = raw.profiles.find("complete");
    return it == raw.profiles.end() ? std::vector<std::string>{} : it->second;
  }
  auto it = raw.profiles.find("minimal");
  std::vector<std::string> names =
      it == raw.profiles.end() ? std::vector<std::string>{"rustc", "cargo", "rust-std"} : it->second;
  if (profile == ToolchainProfile::Default)
    for (std::string_view extra : {"clippy", "rustfmt", "rust-src"})
      names.push_back(current_component_name(raw, extra));
  return names;
}

}  // namespace

std::string describe_component_error(const ComponentError& error) {
  switch (error.kind) {
    case ComponentError::Kind::NoComponent:
      return fmt::format("Rust has no component `{}`", error.pkg);
    case ComponentError::Kind::NotProvided:
      return fmt::format("{} is not provided for {}", error.pkg, error.target);
    case ComponentError::Kind::Missing:
      return fmt::format("{} for {} is missing from this release", error.pkg, error.target);
  }
  return {};
}

ComponentResult<ComponentArchive> find_archive(const Raw& raw, std::string_view pkg, std::string_view target) {
  auto package = raw.pkg.find(std::string(pkg));
  if (package == raw.pkg.end())
    return tl::unexpected(ComponentError{ComponentError::Kind::NoComponent, std::string(pkg), std::string(target)});
  const auto& targets = package->second.target;
  // A "*" entry, valid for every target, is preferred over one for the named target.
  auto entry = targets.find("*");
  if (entry == targets.end()) entry = targets.find(std::string(target));
  if (entry == targets.end())
    return tl::unexpected(ComponentError{ComponentError::Kind::NotProvided, std::string(pkg), std::string(target)});
  const RawTarget& found = entry->second;
  // A target entry that exists but is unavailable, or lacks its URL or hash, counts as Missing.
  if (!found.available || !found.xz_url || !found.xz_hash)
    return tl::unexpected(ComponentError{ComponentError::Kind::Missing, std::string(pkg), std::string(target)});
  // The archive records the matched key, so a wildcard match stores "*" rather than the requested
  // target.
  return ComponentArchive{std::string(pkg), entry->first, *found.xz_url, *found.xz_hash};
}

std::string current_component_name(const Raw& raw, std::string_view name) {
  auto it = raw.renames.find(std::string(name));
  // A name without a rename is returned unchanged.
  return it == raw.renames.end() ? std::string(name) : it->second.to;
}

ComponentResult<std::vector<ComponentArchive>> select_components(const Raw& raw, std::string_view host,
                                                                 ToolchainProfile profile,
                                                                 const std::vector<std::string>& components,
                                                                 const std::vector<std::string>& targets) {
  std::vector<ComponentArchive> list;
  for (const auto& name : profile_components(raw, profile)) {
    auto archive = find_archive(raw, name, host);
    if (archive) {
      add_once(list, std::move(*archive));
      continue;
    }
    // A non-essential component is skipped when it has no package or no target entry. When it is
    // Missing, it is skipped only under Complete. Example: clippy Missing under Default fails the
    // selection, while under Complete it is skipped. Essential components always fail.
    bool skip = !is_essential(name) &&
                (archive.error().kind != ComponentError::Kind::Missing || profile == ToolchainProfile::Complete);
    if (!skip) return tl::unexpected(archive.error());
  }
  for (const auto& name : components) {
    // Explicitly requested components are renamed first, and any failure fails the whole
    // selection.
    auto archive = find_archive(raw, current_component_name(raw, name), host);
    if (!archive) return tl::unexpected(archive.error());
    add_once(list, std::move(*archive));
  }
  for (const auto& target : targets) {
    auto archive = find_archive(raw, "rust-std", target);
    if (!archive) return tl::unexpected(archive.error());
    add_once(list, std::move(*archive));
  }
  return list;
}

std::vector<ComponentPair> component_pairs(const std::vector<std::string>& components,
                                           const std::vector<std::string>& targets, std::string_view host) {
  std::vector<ComponentPair> pairs;
  // Requested components pair with the host, and each extra target pairs with rust-std.
  for (const auto& name : components) pairs.emplace_back(name, std::string(host));
  for (const auto& target : targets) pairs.emplace_back("rust-std", target);
  return pairs;
}

bool has_component(const std::vector<InstalledComponent>& installed, const ComponentPair& pair) {
  return std::any_of(installed.begin(), installed.end(), [&](const InstalledComponent& component) {
    // An installed component recorded for "*" satisfies any target.
    return names_component(component.pkg, pair.first) && (component.target == pair.second || component.target == "*");
  });
}

std::vector<std::string> carried_components(const std::vector<InstalledComponent>& installed, std::string_view host) {
  std::vector<std::string> out;
  // Names are returned as recorded, so a "-preview" suffix is kept.
  for (const auto& component : installed)
    if (component.pkg != "rust-std" && (component.target == host || component.target == "*"))
      out.push_back(component.pkg);
  return out;
}

std::vector<std::string> carried_targets(const std::vector<InstalledComponent>& installed, std::string_view host) {
  std::vector<std::string> out;
  // The host's rust-std is left out; only other targets are carried.
  for (const auto& component : installed)
    if (component.pkg == "rust-std" && component.target != host) out.push_back(component.target);
  return out;
}

util::Result<std::vector<ComponentPair>> component_matches(const std::vector<InstalledComponent>& installed,
                                                           std::string_view host, std::string_view toolchain,
                                                           std::string_view kind,
                                                           const std::vector<std::string>& names) {
  std::vector<ComponentPair> pairs;
  for (const auto& name : names) {
    // Target names are paired with rust-std without checking whether they are installed.
    if (kind == "target") {
      pairs.emplace_back("rust-std", name);
      continue;
    }
    auto found = std::find_if(installed.begin(), installed.end(), [&](const InstalledComponent& component) {
      // The first installed match supplies its recorded name and target, so a "-preview" suffix
      // and "*" are kept in the pair.
      return names_component(component.pkg, name) && (component.target == host || component.target == "*");
    });
    if (found == installed.end()) return util::fail(fmt::format("{} has no component {}", toolchain, name));
    pairs.emplace_back(found->pkg, found->target);
  }
  return pairs;
}

std::string archive_label(const ComponentArchive& archive, std::string_view host) {
  std::string_view name = archive.pkg;
  // Example: "rustfmt-preview" for the host shows as "rustfmt", while rust-std for a non-host
  // target shows as "rust-std (TARGET)".
  if (name.ends_with(kPreview)) name.remove_suffix(kPreview.size());
  if (archive.target == "*" || archive.target == host) return std::string(name);
  return fmt::format("{} ({})", name, archive.target);
}

std::vector<std::string> component_labels(const std::vector<ComponentPair>& components) {
  std::vector<std::string> labels;
  labels.reserve(components.size());
  // A rust-std pair is labelled by its target, as "target X"; other pairs show their package name.
  for (const auto& [pkg, target] : components) labels.push_back(pkg == "rust-std" ? "target " + target : pkg);
  return labels;
}

}  // namespace toolchain
