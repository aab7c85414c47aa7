/*
 * Writes a session's kept Cargo lines to cargo-output.jsonl and reads them back for replay.
 * stored_output_text turns each KeptLine into one JSON line, redacting any line the redactor
 * changes, and write_stored_output replaces the file atomically. stored_output_path splits the
 * file into parsed records, and replay_stored_diagnostics and replay_stored_log walk those
 * records, parsing each stored standard output line as a Cargo JSON message. Both replay functions
 * hold standard output's lock for their whole run, so no other locked writer interleaves lines
 * with theirs.
 */
#include <mutex>

#include "platform/console.hpp"
#include "platform/file_io.hpp"
#include "platform/fs.hpp"
#include "ui/stored_output.hpp"
#include "ui/ui.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/redact.hpp"

namespace ui {
namespace {

constexpr std::string_view kStoredOutput = "cargo-output.jsonl";

// Gives an empty view for a missing member or a non-string one, so callers can compare against
// literals without null checks.
std::string_view text_member(const boost::json::value* value) {
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

std::string_view line_of(const boost::json::value& record) { return text_member(util::json_path(record, "l")); }

// The compiler's closing counts, which are not diagnostics of their own.
bool is_summary(const boost::json::value& diagnostic) {
  // A diagnostic with a non-null code is a real lint or error and is never treated as a summary.
  const auto* code = util::json_path(diagnostic, "code");
  if (code && !code->is_null()) return false;
  std::string_view message = text_member(util::json_path(diagnostic, "message"));
  // "3 warnings emitted" matches on "emitted"; "aborting due to 2 previous errors" matches on its
  // prefix and is longer than 7 characters.
  return message.find("emitted") != std::string_view::npos || (message.size() > 7 && message.starts_with("aborting"));
}

// Standard output held for the whole replay; write errors are dropped.
class StdoutWriter {
 public:
  // The lock is taken here and released only when the writer is destroyed. line therefore calls
  // write_std directly: write_locked would take the same non-recursive mutex a second time.
  StdoutWriter() : hold_(stream_mutex(StdStream::Out)) {}
  void line(std::string_view text) {
    std::string out(text);
    out += '\n';
    (void)platform::write_std(StdStream::Out, out);
  }

 private:
  std::lock_guard<std::mutex> hold_;
};

}  // namespace

std::string stored_output_text(const std::vector<KeptLine>& kept) {
  std::string text;
  for (const auto& line : kept) {
    // Cargo echoes a registry or proxy URL with its password in its own
    // errors, and the program it runs with that program's arguments; the
    // stored log outlives the terminal and must not keep them.
    if (auto redacted = util::redact_output_line(line.line))
      text += kept_line_json({line.err, std::move(*redacted)});
    else
      text += kept_line_json(line);
    // Each record ends with a line feed, so the file holds one JSON object per line.
    text += '\n';
  }
  return text;
}

util::IoResult<void> write_stored_output(const std::filesystem::path& session_dir, std::string_view text) {
  // false means no flush, and the file is replaced through a temporary file and a rename.
  return util::write_file_atomic(session_dir / kStoredOutput, text, false);
}

util::Result<std::vector<boost::json::value>> stored_output_path(const std::filesystem::path& session_dir) {
  auto text = platform::read_file(session_dir / kStoredOutput);
  if (!text) {
    return util::fail(
        "this run's output was not stored: it was not rendered by Zelkorin (not a terminal, or output = \"cargo\"), "
        "or its raw events were pruned");
  }
  std::vector<boost::json::value> records;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // On the last line without a line feed, lf is npos, so substr takes the rest and the loop
    // breaks. A trailing line feed leaves rest empty and ends the loop instead.
    std::size_t lf = rest.find('\n');
    // A blank or unparsable line is dropped, so one damaged line does not cost the records after
    // it.
    if (auto record = util::parse_json(rest.substr(0, lf))) records.push_back(std::move(*record));
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return records;
}

std::uint64_t replay_stored_diagnostics(const std::vector<boost::json::value>& records, std::string_view level,
                                        const std::optional<std::string>& crate,
                                        const std::optional<std::string>& lint) {
  return replay_stored_diagnostics(records, level, crate, lint, util::process_environment());
}

std::uint64_t replay_stored_diagnostics(const std::vector<boost::json::value>& records, std::string_view level,
                                        const std::optional<std::string>& crate, const std::optional<std::string>& lint,
                                        const util::Environment& env) {
  // Colour stays only on a terminal; CARGO_TERM_COLOR=always does not keep it
  // in a file.
  const bool keep_colour = platform::is_terminal(StdStream::Out) && colour_env_override(env);
  StdoutWriter out;
  std::uint64_t printed = 0;
  // One parser serves all records; each message pointer is used only before the next parse call.
  util::JsonLineParser parser;
  for (const auto& record : records) {
    // Only stored standard output lines hold Cargo's JSON messages.
    if (text_member(util::json_path(record, "s")) != "out") continue;
    const boost::json::value* message = parser.parse(line_of(record));
    if (!message || text_member(util::json_path(*message, "reason")) != "compiler-message") continue;
    const boost::json::value* diagnostic = util::json_path(*message, "message");
    if (!diagnostic) continue;
    if (text_member(util::json_path(*diagnostic, "level")) != level || is_summary(*diagnostic)) continue;
    if (crate) {
      const auto* name = util::json_path(*message, "target.name");
      // The crate matches the target name exactly or, failing that, as a substring anywhere in
      // package_id.
      const bool named = name && name->is_string() && name->get_string() == *crate;
      if (!named && text_member(util::json_path(*message, "package_id")).find(*crate) == std::string_view::npos)
        continue;
    }
    if (lint) {
      const auto* code = util::json_path(*diagnostic, "code.code");
      // With a lint filter, a diagnostic that has no string code never passes.
      if (!code || !code->is_string() || code->get_string() != *lint) continue;
    }
    std::string_view rendered = text_member(util::json_path(*diagnostic, "rendered"));
    out.line(keep_colour ? std::string(rendered) : strip_ansi(rendered));
    ++printed;
  }
  // The count is of diagnostics printed, not of output lines.
  return printed;
}

void replay_stored_log(const std::vector<boost::json::value>& records, bool raw) {
  StdoutWriter out;
  util::JsonLineParser parser;
  for (const auto& record : records) {
    std::string_view line = line_of(record);
    // Raw mode writes every stored line unchanged, JSON included. Otherwise standard error lines
    // lose their colour, and of standard output only compiler messages' rendered text is printed.
    if (raw) {
      out.line(line);
    } else if (text_member(util::json_path(record, "s")) == "err") {
      out.line(strip_ansi(line));
    } else if (const auto* message = parser.parse(line);
               message && text_member(util::json_path(*message, "reason")) == "compiler-message") {
      out.line(strip_ansi(text_member(util::json_path(*message, "message.rendered"))));
    }
  }
}

}  // namespace ui
