#include "setup/startup_scan.hpp"

#include <algorithm>

#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/unicode.hpp"

namespace setup {

namespace {

constexpr std::size_t kMaxSourceDepth = 8;

// The directory's entries, sorted, optionally only those with `extension`.
std::vector<fs::path> sorted_entries(const fs::path& dir, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (extension.empty() || it->path().extension() == extension) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `form` occurs in `line` where the name ends: at the end of the
// line, or before a character that cannot continue a path's last name.
bool names_directory(std::string_view line, std::string_view form) {
  for (std::size_t at = line.find(form); at != std::string_view::npos; at = line.find(form, at + 1)) {
    std::size_t after = at + form.size();
    if (after == line.size()) return true;
    auto next = util::decode_utf8_at(line, after);
    if (!util::is_name_char(next.value) && next.value != '-' && next.value != '.' && next.value != '_') return true;
  }
  return false;
}

// The directory as start-up files may write it.
std::vector<std::string> directory_forms(const fs::path& dir, const std::optional<fs::path>& home) {
  std::vector<std::string> forms = {util::os_to_string_lossy(dir)};
  if (!home) return forms;
  std::string home_text = util::os_to_string_lossy(*home);
  while (home_text.size() > 1 && home_text.ends_with('/')) home_text.pop_back();
  std::string dir_text = forms.front();
  if (dir_text.size() > home_text.size() + 1 && dir_text.starts_with(home_text) && dir_text[home_text.size()] == '/') {
    std::string rest = dir_text.substr(home_text.size() + 1);
    for (const char* prefix : {"$HOME/", "${HOME}/", "~/"}) forms.push_back(prefix + rest);
  }
  return forms;
}

// The file a `.` or `source` line names, when it names one that can be read.
std::optional<fs::path> sourced_file(std::string_view line, const fs::path& file, const std::optional<fs::path>& home) {
  std::string_view rest;
  if (line.starts_with(". "))
    rest = line.substr(2);
  else if (line.starts_with("source "))
    rest = line.substr(7);
  else
    return std::nullopt;
  rest = util::trim(rest);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
  while (!word.empty() && (word.front() == '\'' || word.front() == '"')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '\'' || word.back() == '"')) word.remove_suffix(1);
  if (word.empty()) return std::nullopt;
  fs::path resolved;
  bool home_relative = false;
  for (std::string_view prefix : {"$HOME/", "${HOME}/", "~/"}) {
    if (!word.starts_with(prefix)) continue;
    if (!home) return std::nullopt;
    resolved = *home / std::string(word.substr(prefix.size()));
    home_relative = true;
    break;
  }
  if (!home_relative) {
    if (word.find('$') != std::string_view::npos) return std::nullopt;
    fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path("/");
    resolved = parent / std::string(word);
  }
  if (!util::names_regular_file(resolved)) return std::nullopt;
  return resolved;
}

}  // namespace

std::vector<fs::path> doctor_setup_checks(const std::optional<std::string>& shell, const fs::path& home,
                                          const fs::path& etc) {
  std::vector<fs::path> files = {etc / "paths"};
  for (auto& entry : sorted_entries(etc / "paths.d", "")) files.push_back(std::move(entry));
  std::string name = shell ? fs::path(*shell).filename().string() : std::string();
  if (name == "zsh") {
    for (const char* base : {"zshenv", "zprofile", "zshrc", "zlogin"}) {
      files.push_back(etc / base);
      files.push_back(home / (std::string(".") + base));
    }
  } else if (name == "bash") {
    files.push_back(etc / "profile");
    for (const char* login : {".bash_profile", ".bash_login", ".profile"})
      if (util::names_regular_file(home / login)) {
        files.push_back(home / login);
        break;
      }
    files.push_back(etc / "bash.bashrc");
    files.push_back(home / ".bashrc");
  } else if (name == "fish") {
    for (auto& entry : sorted_entries(home / ".config/fish/conf.d", ".fish")) files.push_back(std::move(entry));
    files.push_back(home / ".config/fish/config.fish");
  } else {
    files.push_back(etc / "profile");
    files.push_back(home / ".profile");
  }
  return files;
}

void scan_startup_file(const fs::path& file, const std::vector<std::pair<fs::path, std::size_t>>& sourced_from,
                       const std::vector<std::string>& forms, bool brew, const std::optional<fs::path>& home,
                       std::set<fs::path>& read, std::vector<PathMatch>& matches) {
  if (sourced_from.size() > kMaxSourceDepth) return;
  if (!read.insert(util::canonical_or_given(file)).second) return;
  auto bytes = platform::read_file(file);
  if (!bytes || util::to_valid_utf8(*bytes) != *bytes) return;
  const bool path_list = file.parent_path().filename() == "paths.d" || file.filename() == "paths";
  std::size_t number = 0;
  for (std::string_view raw : util::split(*bytes, '\n')) {
    ++number;
    std::string_view line = util::trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    bool matched = false;
    if (path_list)
      matched = std::find(forms.begin(), forms.end(), line) != forms.end();
    else if (brew && line.find("brew shellenv") != std::string_view::npos)
      matched = true;
    else
      matched = std::any_of(forms.begin(), forms.end(), [&](const auto& form) { return names_directory(line, form); });
    if (matched) matches.push_back(PathMatch{file, sourced_from, number});
    if (auto sourced = sourced_file(line, file, home)) {
      auto chain = sourced_from;
      chain.emplace_back(file, number);
      scan_startup_file(*sourced, chain, forms, brew, home, read, matches);
    }
  }
}

PathScan scan_shell_startup_files(std::string_view path_value, const fs::path& zelko,
                                  const std::vector<fs::path>& files, const std::optional<fs::path>& home) {
  const fs::path ours = util::canonical_or_given(zelko);
  auto ours_digest = util::file_blake3_hex(zelko);
  constexpr std::string_view kNames[] = {"zelko", "cargo"};
  bool found_ours[2] = {false, false};
  PathScan scan;
  for (const auto& entry : platform::split_path_list(path_value)) {
    fs::path dir(entry);
    for (std::size_t i = 0; i < 2; ++i) {
      if (found_ours[i]) continue;
      std::optional<fs::path> program;
      for (auto& candidate : util::exe_candidates(dir, kNames[i]))
        if (util::names_regular_file(candidate)) {
          program = std::move(candidate);
          break;
        }
      if (!program) continue;
      fs::path canonical = util::canonical_or_given(*program);
      if (canonical == ours) {
        found_ours[i] = true;
        continue;
      }
      if (ours_digest) {
        auto digest = util::file_blake3_hex(*program);
        if (digest && *digest == *ours_digest) {
          found_ours[i] = true;
          continue;
        }
      }
      PathFinding finding{*program, canonical, std::nullopt, std::nullopt, 0};
      if (auto record = install::read_installed_by(*program); record && *record) finding.installed_by = **record;
      auto forms = directory_forms(dir, home);
      bool brew = util::names_regular_file(dir / "brew");
      std::set<fs::path> read;
      std::vector<PathMatch> matches;
      for (const auto& file : files) scan_startup_file(file, {}, forms, brew, home, read, matches);
      if (!matches.empty()) {
        finding.earlier = matches.size() - 1;
        finding.placed_by = std::move(matches.back());
      }
      scan.findings.push_back(std::move(finding));
    }
    if (found_ours[0] && found_ours[1]) break;
  }
  scan.cargo_is_ours = found_ours[1];
  return scan;
}

}  // namespace setup
