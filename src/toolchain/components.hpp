#pragma once
// Which component archives a toolchain is made of: the selection from a
// manifest by profile, requested components and targets, and the name rules
// ("-preview", renames, the target "*") that decide whether a toolchain
// already has a component.

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "toolchain/dist.hpp"
#include "toolchain/file.hpp"
#include "toolchain/record.hpp"
#include "util/error.hpp"

namespace toolchain {

// One archive to fetch and install.
struct ComponentArchive {
  std::string pkg;
  std::string target;  // "*" for a package built once for all targets
  std::string url;
  std::string hash;
  bool operator==(const ComponentArchive&) const = default;
};

// Why a component cannot be had; `target` is always the target asked for.
struct ComponentError {
  enum class Kind { NoComponent, NotProvided, Missing };
  Kind kind = Kind::NoComponent;
  std::string pkg;
  std::string target;
  bool operator==(const ComponentError&) const = default;
};
std::string describe_component_error(const ComponentError& error);

template <class T>
using ComponentResult = tl::expected<T, ComponentError>;

// A (component, target) pair a toolchain is asked to have.
using ComponentPair = std::pair<std::string, std::string>;

ComponentResult<std::vector<ComponentArchive>> select_components(const Raw& raw, std::string_view host,
                                                                 ToolchainProfile profile,
                                                                 const std::vector<std::string>& components,
                                                                 const std::vector<std::string>& targets);
ComponentResult<ComponentArchive> find_archive(const Raw& raw, std::string_view pkg, std::string_view target);
std::string current_component_name(const Raw& raw, std::string_view name);

std::vector<ComponentPair> component_pairs(const std::vector<std::string>& components,
                                           const std::vector<std::string>& targets, std::string_view host);
bool has_component(const std::vector<InstalledComponent>& installed, const ComponentPair& pair);

std::vector<std::string> carried_components(const std::vector<InstalledComponent>& installed, std::string_view host);
std::vector<std::string> carried_targets(const std::vector<InstalledComponent>& installed, std::string_view host);

// The installed pairs that `zelko toolchain component|target remove` names.
util::Result<std::vector<ComponentPair>> component_matches(const std::vector<InstalledComponent>& installed,
                                                           std::string_view host, std::string_view toolchain,
                                                           std::string_view kind,
                                                           const std::vector<std::string>& names);

// One label per (package, target) about to be added: "target <triple>" for
// rust-std, else the package name.
std::vector<std::string> component_labels(const std::vector<ComponentPair>& components);

// The name the progress line shows for an archive.
std::string archive_label(const ComponentArchive& archive, std::string_view host);

}  // namespace toolchain
