#include "platform/user_path.hpp"

#include <sys/stat.h>

namespace platform {

namespace {

constexpr std::string_view kBegin =
    "# >>> Zelkorin: `zelko setup` put its bin directory first on PATH here; `zelko self uninstall` takes these "
    "lines out >>>";
constexpr std::string_view kCreated =
    "# `zelko setup` created this file; `zelko self uninstall` deletes it when nothing else is in it";
constexpr std::string_view kJoined =
    "# `zelko setup` ended the line above this block with a line feed; `zelko self uninstall` takes it out";
constexpr std::string_view kEnd = "# <<< Zelkorin <<<";

bool is_regular(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// In single quotes a POSIX shell takes every byte as it is but the quote,
// which ends the quoted part, is written outside it and quoted again.
std::string posix_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// fish's single quotes take a backslash before a quote or a backslash.
std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// A nested shell finds the directory on PATH already and leaves PATH alone,
// so the directory is never there twice.
std::string block_body(ShellSyntax syntax, const fs::path& bin) {
  if (syntax == ShellSyntax::Fish) {
    std::string dir = fish_quote(bin.native());
    return "if not contains -- " + dir + " $PATH\n    set -gx PATH " + dir + " $PATH\nend\n";
  }
  std::string dir = posix_quote(bin.native());
  return "case \":${PATH}:\" in\n  *:" + dir + ":*) ;;\n  *) PATH=" + dir +
         "\"${PATH:+:${PATH}}\"; export PATH ;;\nesac\n";
}

std::string block_text(ShellSyntax syntax, const fs::path& bin, bool created, bool joined) {
  // Appended piece by piece: g++ 12 takes a temporary string added to another
  // for an overflow of the first (-Warray-bounds).
  std::string out(kBegin);
  out += '\n';
  if (created) out.append(kCreated).append("\n");
  if (joined) out.append(kJoined).append("\n");
  out += block_body(syntax, bin);
  out.append(kEnd).append("\n");
  return out;
}

// One marked block: [begin, end) of the text, from its first line's start to
// the end of its last line (its line feed included).
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool created = false;
  bool joined = false;
};

// The line that starts at `pos`, without its line feed, and where the next starts.
std::string_view line_at(std::string_view text, std::size_t pos, std::size_t& next) {
  std::size_t feed = text.find('\n', pos);
  next = feed == std::string_view::npos ? text.size() : feed + 1;
  return text.substr(pos, (feed == std::string_view::npos ? text.size() : feed) - pos);
}

// The first whole block at or after `from`; a begin line without its end
// line is no block, so text the user may have written is never taken.
std::optional<Block> find_block(std::string_view text, std::size_t from) {
  for (std::size_t pos = from; pos < text.size();) {
    std::size_t next = 0;
    if (line_at(text, pos, next) != kBegin) {
      pos = next;
      continue;
    }
    Block block{pos, 0, false, false};
    for (std::size_t inner = next; inner < text.size();) {
      std::size_t after = 0;
      std::string_view line = line_at(text, inner, after);
      if (line == kBegin) break;
      if (line == kCreated) block.created = true;
      if (line == kJoined) block.joined = true;
      if (line == kEnd) {
        block.end = after;
        return block;
      }
      inner = after;
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::vector<StartupFile> user_path_files(std::optional<std::string_view> shell, const fs::path& home) {
  std::string name = shell ? fs::path(std::string(*shell)).filename().string() : std::string();
  if (name == "bash") {
    fs::path login = home / ".profile";
    for (const char* candidate : {".bash_profile", ".bash_login", ".profile"}) {
      if (!is_regular(home / candidate)) continue;
      login = home / candidate;
      break;
    }
    return {{home / ".bashrc", ShellSyntax::Posix}, {login, ShellSyntax::Posix}};
  }
  if (name == "zsh") return {{home / ".zshenv", ShellSyntax::Posix}};
  if (name == "fish") return {{home / ".config/fish/conf.d/zelko.fish", ShellSyntax::Fish}};
  return {{home / ".profile", ShellSyntax::Posix}};
}

std::vector<fs::path> every_user_path_file(const fs::path& home) {
  return {home / ".bashrc",  home / ".bash_profile", home / ".bash_login",
          home / ".profile", home / ".zshenv",       home / ".config/fish/conf.d/zelko.fish"};
}

std::string with_user_path_block(std::string_view text, ShellSyntax syntax, const fs::path& bin, bool created) {
  if (auto block = find_block(text, 0)) {
    std::string wanted = block_text(syntax, bin, block->created, block->joined);
    std::string_view found = text.substr(block->begin, block->end - block->begin);
    // A last line the user stripped of its line feed reads as the same block.
    if (found == wanted || std::string(found) + "\n" == wanted) return std::string(text);
    return std::string(text.substr(0, block->begin)) + wanted + std::string(text.substr(block->end));
  }
  bool joined = !text.empty() && text.back() != '\n';
  return std::string(text) + (joined ? "\n" : "") + block_text(syntax, bin, created && text.empty(), joined);
}

UserPathRemoval without_user_path_blocks(std::string_view text) {
  UserPathRemoval out;
  std::size_t kept = 0;
  for (auto block = find_block(text, 0); block; block = find_block(text, kept)) {
    std::size_t cut = block->begin;
    if (block->joined && cut > kept && text[cut - 1] == '\n') --cut;
    out.text.append(text.substr(kept, cut - kept));
    kept = block->end;
    out.created = out.created || block->created;
    ++out.blocks;
  }
  out.text.append(text.substr(kept));
  return out;
}

}  // namespace platform
