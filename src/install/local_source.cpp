// Packages from a directory, or from a git repository cloned afresh into the
// cache for each install and then resolved as a directory.

#include <fmt/format.h>

#include "install/metadata.hpp"
#include "install/record.hpp"
#include "install/source.hpp"
#include "proc.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/redact.hpp"
#include "util/sha256.hpp"
#include "util/strings.hpp"
#include "util/toml.hpp"
#include "util/unicode.hpp"

namespace install {
namespace {

// A text as Rust's Debug shows it: the form the clone key has always hashed.
std::string debug_quote(std::string_view text) {
  // Each byte that util::common_escape names is replaced by its escape, NUL becomes \0, and every
  // other byte is kept as is, all inside double quotes.
  std::string out = "\"";
  for (char c : text) {
    if (auto escape = util::common_escape(static_cast<unsigned char>(c)); !escape.empty())
      out += escape;
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out + "\"";
}

// The bytes are made valid UTF-8 first, then trimmed.
std::string trimmed_text(const std::string& bytes) { return std::string(util::trim(util::to_valid_utf8(bytes))); }

// git's own words may quote the URL it was given, password and all.
std::string git_error_text(const std::string& err) { return util::redact_userinfo(trimmed_text(err)); }

platform::Command git_command(const fs::path& git, std::vector<std::string> args) {
  // The program path and its arguments are passed on as they stand, with no shell in between.
  return platform::Command(git.string(), std::move(args));
}

// The directory of the package called `name` in the clone: found by walking
// its manifests, never into hidden directories, `target` or links.
util::Result<fs::path> find_named_package(const fs::path& clone, const std::string& shown, const std::string& name) {
  // A depth-first walk with an explicit stack; every match is collected so that duplicate names
  // can be reported.
  std::vector<fs::path> stack{clone};
  std::vector<fs::path> matches;
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    fs::path manifest = dir / "Cargo.toml";
    if (fs::is_regular_file(manifest)) {
      std::string label = util::os_to_string_lossy(manifest);
      auto text = util::read_text_file(manifest, label);
      if (!text) return util::fail(text.error());
      // A read that yields no text skips this manifest without an error.
      if (*text) {
        auto document = util::parse_toml(**text, label);
        // A manifest that does not parse is noted and skipped rather than failing the search; the
        // parser's own prefix is cut so the label is not shown twice.
        if (!document) {
          std::string why = document.error().message;
          std::string prefix = fmt::format("invalid TOML in {}: ", label);
          if (why.starts_with(prefix)) why.erase(0, prefix.size());
          ui::print_status(StatusLevel::Note, fmt::format("skipping {}, which is not a manifest: {}", label, why));
        } else if (auto found = (*document)["package"]["name"].value<std::string>(); found && *found == name) {
          matches.push_back(dir);
        }
      }
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string entry = util::os_to_string_lossy(it->path().filename());
      // symlink_status does not follow links, so a link to a directory is not seen as a directory
      // and is never walked.
      auto status = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_directory(status) && !entry.starts_with(".") && entry != "target") stack.push_back(it->path());
    }
    // A failure to read a directory or an entry's status stops the whole search.
    if (ec) return util::fail(fmt::format("cannot read {}: {}", util::os_to_string_lossy(dir), io_error_text(ec)));
  }
  if (matches.empty()) return util::fail(fmt::format("{} has no package `{}`", shown, name));
  // More than one match is an error that lists every matching directory.
  if (matches.size() > 1) {
    std::string list;
    for (const auto& dir : matches) list += (list.empty() ? "" : ", ") + util::os_to_string_lossy(dir);
    return util::fail(fmt::format("{} has {} packages named `{}`: {}", shown, matches.size(), name, list));
  }
  return matches.front();
}

// The clone stays in the cache after the build: its remote, and the URLs of
// submodules found relative to it, keep the URL as the record does, without
// the password that git wrote into their configuration.
util::Result<void> forget_password(const fs::path& git, const fs::path& clone, const std::string& shown) {
  // First origin is set to the shown URL, then `submodule sync` copies submodule URLs from
  // .gitmodules into the configuration, resolving relative ones against the new origin.
  for (auto args : {std::vector<std::string>{"-C", clone.string(), "remote", "set-url", "origin", shown},
                    std::vector<std::string>{"-C", clone.string(), "submodule", "--quiet", "sync", "--recursive"}}) {
    auto ran = proc::run_captured(git_command(git, std::move(args)));
    if (!ran) return util::fail(fmt::format("cannot run git: {}", io_error_text(ran.error())));
    // Any failing step fails the install, with git's error text redacted.
    if (!ran->status.success())
      return util::fail(
          fmt::format("git could not take the password out of the clone of {}: {}", shown, git_error_text(ran->err)));
  }
  return {};
}

}  // namespace

util::Result<ResolvedPackage> resolve_path_package(const Context& context, const fs::path& dir,
                                                   const std::string& name) {
  // Opened as for a build in `dir`, so the metadata comes from the same toolchain as the later
  // build.
  auto engine = open_engine(context, dir);
  if (!engine) return util::fail(engine.error());
  auto metadata = package_metadata(*engine, dir / "Cargo.toml");
  if (!metadata) return util::fail(metadata.error());
  std::string shown = util::os_to_string_lossy(dir);
  const boost::json::value* chosen = nullptr;
  const auto* packages = util::json_member(*metadata, "packages");
  boost::json::array none;
  // A missing or non-array "packages" is treated as an empty list, so the errors below still
  // apply.
  const auto& list = packages && packages->is_array() ? packages->get_array() : none;
  if (!name.empty()) {
    for (const auto& package : list)
      if (util::json_str_field(package, "name") == name) {
        chosen = &package;
        break;
      }
    if (!chosen) return util::fail(fmt::format("{} has no package `{}`", shown, name));
  } else {
    // Without a name, exactly one package with a bin target must exist; none or several is an
    // error.
    std::vector<const boost::json::value*> with_bins;
    for (const auto& package : list)
      if (has_binaries(package)) with_bins.push_back(&package);
    if (with_bins.empty())
      return util::fail(fmt::format("there is nothing to install in {}: no package has binaries", shown));
    if (with_bins.size() > 1) {
      std::string names;
      for (const auto* package : with_bins)
        names += (names.empty() ? "" : ", ") + util::json_str_field(*package, "name");
      return util::fail(fmt::format("{} has several packages with binaries; name one: {}", shown, names));
    }
    chosen = with_bins.front();
  }
  const auto* workspace_root = util::json_member(*metadata, "workspace_root");
  if (!workspace_root || !workspace_root->is_string()) return util::fail("cargo metadata named no workspace root");
  ResolvedPackage resolved;
  resolved.name = util::json_str_field(*chosen, "name");
  resolved.version = util::json_str_field(*chosen, "version");
  fs::path manifest = util::json_str_field(*chosen, "manifest_path");
  // The package directory is its manifest's parent, or `dir` when the manifest path has none.
  resolved.package_dir = manifest.has_parent_path() ? manifest.parent_path() : dir;
  // The canonical form of `dir` (or `dir` as given) is recorded as both the path and its display.
  std::string canonical = util::os_to_string_lossy(util::canonical_or_given(dir));
  resolved.source = {{"kind", "path"}, {"path", canonical}, {"display", canonical}};
  resolved.workspace_root = std::string(workspace_root->get_string());
  return resolved;
}

fs::path git_clone_dir(const fs::path& cache, const std::string& url, const std::optional<GitRef>& git_ref) {
  // The key text is "None" without a ref, or a Some(...) tuple of both debug-quoted parts; its
  // digest together with the URL, cut to sixteen characters, names the directory, so the same URL
  // and ref always map to the same clone.
  std::string ref =
      git_ref ? fmt::format("Some(({}, {}))", debug_quote(git_ref->first), debug_quote(git_ref->second)) : "None";
  return cache / "src" / ("git-" + util::short_digest({url, ref}).substr(0, 16));
}

util::Result<ResolvedPackage> resolve_git_package(const Context& context, const std::string& url,
                                                  const std::optional<GitRef>& git_ref, const std::string& name) {
  // git reads an argument that begins with "-" as an option, and a checkout
  // cannot set such a revision apart with "--".
  if (git_ref && git_ref->first == "rev" && git_ref->second.starts_with("-"))
    return util::fail(fmt::format("`{}` is not a revision", git_ref->second));
  // What every line and the record show of the URL; git alone gets it whole.
  const std::string shown = util::redact_userinfo(url);
  auto git = util::find_on_path("git", context.env);
  if (!git) return util::fail("--git needs git on PATH");
  const auto& cache = context.layout.cache();
  if (!cache) return util::fail(cache.error());
  fs::path clone = git_clone_dir(*cache, url, git_ref);
  // The lock on the clone's lock file keeps two installs of the same URL and ref from sharing a
  // directory; it is handed to the result below.
  auto lock = util::lock_exclusive(lock_file_path(clone));
  if (!lock) return util::fail(cannot_lock_text(clone, lock.error()));
  std::error_code ec;
  // Any previous clone is removed so that every install clones afresh; remove_all on a missing
  // path reports no error.
  fs::remove_all(clone, ec);
  if (ec)
    return util::fail(
        fmt::format("cannot remove the previous clone {}: {}", util::os_to_string_lossy(clone), io_error_text(ec)));

  std::vector<std::string> clone_args = {"clone", "--quiet", "--recurse-submodules"};
  // A branch or tag goes to --branch; a rev is checked out after cloning instead.
  if (git_ref && git_ref->first != "rev") {
    clone_args.push_back("--branch");
    clone_args.push_back(git_ref->second);
  }
  // "--" ends git's options, so a URL beginning with "-" is not read as one.
  for (std::string arg : {std::string("--"), url, clone.string()}) clone_args.push_back(std::move(arg));
  auto cloned = proc::run_captured(git_command(*git, std::move(clone_args)));
  if (!cloned) return util::fail(fmt::format("cannot run git: {}", io_error_text(cloned.error())));
  if (!cloned->status.success())
    return util::fail(fmt::format("git could not clone {}: {}", shown, git_error_text(cloned->err)));
  // Runs only when redaction changed the URL, that is, when the URL carried user information.
  if (shown != url)
    if (auto forgotten = forget_password(*git, clone, shown); !forgotten) return util::fail(forgotten.error());
  if (git_ref && git_ref->first == "rev") {
    auto checkout =
        proc::run_captured(git_command(*git, {"-C", clone.string(), "checkout", "--quiet", git_ref->second}));
    if (!checkout) return util::fail(io_error_text(checkout.error()));
    if (!checkout->status.success())
      return util::fail(
          fmt::format("git has no revision {} in {}: {}", git_ref->second, shown, git_error_text(checkout->err)));
  }
  // A record without its commit could not tell which build it holds.
  auto head = proc::run_captured(git_command(*git, {"-C", clone.string(), "rev-parse", "HEAD"}));
  if (!head) return util::fail(fmt::format("cannot run git: {}", io_error_text(head.error())));
  // Trimmed stdout of rev-parse; empty output fails just as a nonzero status does.
  std::string commit = trimmed_text(head->out);
  if (!head->status.success() || commit.empty())
    return util::fail(
        fmt::format("git cannot tell which commit of {} it checked out: {}", shown, git_error_text(head->err)));

  fs::path package_dir = clone;
  // Without a name, the clone's root manifest must exist, and resolve_path_package then picks its
  // one package with binaries.
  if (!name.empty()) {
    auto found = find_named_package(clone, shown, name);
    if (!found) return util::fail(found.error());
    package_dir = *found;
  } else if (!fs::is_regular_file(clone / "Cargo.toml")) {
    return util::fail(fmt::format("{} has no Cargo.toml at its root: name the package to install", shown));
  }
  auto resolved = resolve_path_package(context, package_dir, name);
  if (!resolved) return resolved;
  fs::path lockfile = resolved->workspace_root / "Cargo.lock";
  // The workspace's lockfile is renamed to kPublishedLock, and published_lock_dir below records
  // where it now lies.
  if (fs::is_regular_file(lockfile)) {
    fs::rename(lockfile, resolved->workspace_root / kPublishedLock, ec);
    if (ec) return util::fail(fmt::format("cannot keep {}'s lockfile aside: {}", shown, io_error_text(ec)));
  }
  // The empty marker is written last, after resolution and the lockfile move have succeeded.
  if (auto marked = util::write_bytes(clone / kCompleteMarker, ""); !marked)
    return util::fail(
        fmt::format("cannot mark {} complete: {}", util::os_to_string_lossy(clone), io_error_text(marked.error())));
  resolved->published_lock_dir = resolved->workspace_root;
  resolved->source = {
      {"kind", "git"}, {"url", url}, {"rev", commit}, {"display", fmt::format("{}#{}", url, commit.substr(0, 8))}};
  // Moving the lock into the result keeps the clone locked for as long as the result holds it.
  resolved->lock = std::move(*lock);
  return resolved;
}

}  // namespace install
