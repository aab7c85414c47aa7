/*
 * Checks the build-output renderer in two ways: pure helpers are called directly on a
 * RendererState, and whole transcripts from real Cargo runs in temporary workspaces are replayed
 * through render_transcript. Transcript tests compare the terminal text with text rebuilt from
 * Cargo's own JSON messages. They also inspect the returned result: kept lines, parsed messages,
 * unit counts, the warnings line and the cut flag. Event-level tests feed render_event one stderr
 * piece or stdout line at a time, capturing output by replacing params.write with a lambda that
 * appends to a string. The FinishInfo passed last decides the closing lines, and nullopt models a
 * channel that closed without one.
 */
#include <regex>

#include <gtest/gtest.h>

#include "renderer_fixture.hpp"
#include "util/json.hpp"
#include "util/json_fields.hpp"

namespace {

using namespace testing_support;

// Splits on '\n' only and returns each line without its terminator. Text after the last newline is
// dropped, so "a\nb" gives {"a"} and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // start moves one past each newline found; the loop ends once no '\n' remains at or after start.
  for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
    lines.push_back(text.substr(start, lf - start));
  return lines;
}

// The compiler messages of a transcript's standard output at one level, in order.
std::vector<boost::json::value> diagnostics(const std::string& out, std::string_view level) {
  std::vector<boost::json::value> found;
  for (const auto& line : lines_of(out)) {
    // Lines that do not parse as JSON, such as program output or blank lines, are skipped rather
    // than failing the test.
    auto message = util::parse_json(line);
    if (!message || util::json_str_field(*message, "reason") != "compiler-message") continue;
    // The level sits inside the nested "message" object, not at the top level beside "reason".
    if (util::json_str_field(message->at("message"), "level") == level) found.push_back(*message);
  }
  return found;
}

// Complete CSI sequences and the two-byte charset designations ESC ( B and ESC ) 0 are removed. An
// OSC introducer, an unknown ESC pair, a CSI cut off before its final byte and a lone trailing ESC
// are all expected to pass through unchanged.
TEST(Renderer, StripAnsi) {
  const std::pair<std::string, std::string> cases[] = {
      {"\x1b[1m\x1b[32m   Compiling\x1b[0m foo", "   Compiling foo"},
      {"a\x1b(Bb\x1b)0c", "abc"},
      {"keep \x1b] this \x1bx", "keep \x1b] this \x1bx"},
      {"cut \x1b[12", "cut \x1b[12"},
      {"end\x1b", "end\x1b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ui::strip_ansi(in), want);
}

TEST(Renderer, JoinNames) {
  // No names gives an empty string; two names take "and"; three take a comma and then "and", with
  // no comma before "and".
  EXPECT_EQ(ui::join_names({}), "");
  EXPECT_EQ(ui::join_names({"a"}), "a");
  EXPECT_EQ(ui::join_names({"a", "b"}), "a and b");
  EXPECT_EQ(ui::join_names({"a", "b", "c"}), "a, b and c");
}

// Each case starts from a default state, sets some fields and checks the single status line. The
// cases fix an order: a lock wait outranks a download, a download outranks an index update, and an
// update outranks build progress. In the command variant the line is current_text, or nothing when
// that text is unset.
TEST(Renderer, StatusLinePriority) {
  using State = ui::RendererState;
  struct Case {
    std::string name;
    std::function<void(State&)> set;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"nothing yet", [](State&) {}, "Building: 0 compiled, 0 fresh"},
      {"building",
       [](State& s) {
         // Shown as 1/4. The bracket holds 20 characters, so 20·1/4 = 5 '=' come before the '>'.
         s.building = {{1, 4}};
         s.compiled = 2;
         s.fresh = 1;
         // One error is written in the singular; the "errors" case below shows the plural for two.
         s.errors = 1;
         // Names of units still compiling follow the counts after a semicolon, joined with commas.
         s.in_progress = {"a", "b"};
       },
       "Building [=====>              ] 1/4, 2 compiled, 1 fresh, 1 error; a, b"},
      {"errors", [](State& s) { s.errors = 2; }, "Building: 0 compiled, 0 fresh, 2 errors"},
      {"updating before building",
       [](State& s) {
         s.building = {{1, 4}};
         // Once an update subject is set, the build progress disappears from the line entirely.
         s.updating = "crates.io index";
       },
       "Updating crates.io index"},
      {"fetch counts",
       [](State& s) {
         s.updating = "git repository";
         s.fetch_count = 1;
       },
       "Updating git repository: 1 package looked up"},
      {"download before updating",
       [](State& s) {
         s.updating = "crates.io index";
         // Shown as 9/12: 12 is the total and 3 the remaining, so 9 are done and the bar has
         // 20·9/12 = 15 '='. The size is re-spaced as "3.4 MiB".
         s.download = State::Download{12, 3, "3.4MiB"};
       },
       "Downloading [===============>    ] 9/12 crates, 3.4 MiB left"},
      {"download without count", [](State& s) { s.download = State::Download{}; }, "Downloading crates"},
      {"waiting before all",
       [](State& s) {
         s.download = State::Download{};
         // The boolean chooses who holds the lock: false names another Cargo, and true (next case)
         // names the cache collection.
         s.waiting = State::Waiting{"package cache", false};
       },
       "Waiting for the lock on the package cache (another Cargo holds it)"},
      {"waiting on a collection",
       [](State& s) {
         s.waiting = State::Waiting{"build directory", true};
       },
       "Waiting for the lock on the build directory (Zelkorin's cache collection holds it)"},
      {"command variant shows its text",
       [](State& s) {
         // In the command variant the status line is current_text verbatim; none of the build
         // counters are used.
         s.params.variant = ui::RenderVariant::Command;
         s.current_text = "Cleaning 0.00%";
       },
       "Cleaning 0.00%"},
      {"command variant with nothing", [](State& s) { s.params.variant = ui::RenderVariant::Command; }, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh state per case keeps fields set by one case from leaking into the next; the case
    // name goes into the failure message.
    State state;
    c.set(state);
    EXPECT_EQ(ui::status_content(state), c.want) << c.name;
  }
}

// Cargo's lines that feed the status state: a lock wait lasts until the next
// line of another kind, and a "Downloaded" line is rewritten.
TEST(Renderer, StatusStateFromCargoLines) {
  ui::RendererState state;
  std::string output;
  // Captures everything the renderer writes, so the rewritten "Downloaded" lines can be compared
  // below.
  state.params.write = [&](std::string_view text) { output += text; };
  auto feed = [&](std::string text) {
    // Each string is delivered as one stderr piece with no extra payload.
    ui::RenderInput event{ui::RenderInput::Kind::StderrPiece, std::move(text), {}};
    ui::render_event(state, event);
  };
  feed("    Blocking waiting for file lock on package cache");
  EXPECT_EQ(ui::status_content(state), "Waiting for the lock on the package cache (another Cargo holds it)");
  // A second lock line replaces the subject of the first rather than stacking with it.
  feed("    Blocking waiting for file lock on build directory");
  EXPECT_EQ(ui::status_content(state), "Waiting for the lock on the build directory (another Cargo holds it)");
  // The first count, 12, is kept as the total and the later 10 as the remaining. That gives 2/12
  // and a bar of 20·2/12 rounded down to 3 '='; the size comes from the latest line.
  feed(" Downloading 12 crates, remaining bytes: 3.4MiB");
  feed(" Downloading 10 crates, remaining bytes: 1.0MiB");
  EXPECT_EQ(ui::status_content(state), "Downloading [===>                ] 2/12 crates, 1.0 MiB left");
  // Matching lines are written out reshaped as count, re-spaced size and bracketed time.
  // "Downloaded lots" does not fit that form and adds nothing to the output.
  feed("  Downloaded 3 crates (1.2MiB) in 0.52s");
  feed("  Downloaded 1 crate (512B) in 2ms");
  feed("  Downloaded lots");
  EXPECT_EQ(output, "     Downloaded 3 crates, 1.2 MiB [0.52s]\n     Downloaded 1 crate, 512 B [2ms]\n");
  // After the Downloaded lines the lock wait and the download are both gone, so the line falls
  // back to build progress.
  EXPECT_EQ(ui::status_content(state), "Building: 0 compiled, 0 fresh");
}

TEST(Renderer, WarningsSummary) {
  ui::RendererState state;
  // With no warnings counted there is no summary at all.
  EXPECT_FALSE(ui::warnings_summary(state));
  state.warnings = 12;
  // Lints are ordered by count, largest first, and only three are named. The remaining three, zero
  // counts included, become "+3 more".
  state.lint_counts = {{"unused_variables", 5}, {"dead_code", 4}, {"unused_imports", 2},
                       {"b_lint", 1},           {"a_lint", 0},    {"c_lint", 0}};
  state.warning_crates = {"demo", "util"};
  EXPECT_EQ(ui::warnings_summary(state),
            "WARN 12 warnings in demo and util: unused_variables x5, dead_code x4, unused_imports x2, +3 more; "
            "`zelko warnings` shows them");
  state.warnings = 1;
  // Equal counts fall back to name order, so aa comes before zz.
  state.lint_counts = {{"zz", 1}, {"aa", 1}};
  state.warning_crates = {"demo"};
  // Colour wraps only the WARN tag, in bold yellow, and resets right after it.
  state.params.colour = true;
  EXPECT_EQ(ui::warnings_summary(state),
            "\x1b[1;33mWARN\x1b[0m 1 warning in demo: aa x1, zz x1; `zelko warnings` shows them");
}

TEST(Renderer, CleanBuildThenFresh) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  // A real Cargo build of three clean crates; its stdout carries the JSON messages and its stderr
  // Cargo's own progress lines.
  auto first = run_cargo(dir.path(), rendered_args({"build"}));
  ASSERT_EQ(first.code, 0) << first.err;
  auto rendered = render_transcript(build_params(), first.out, first.err, finished(0));
  EXPECT_EQ(rendered.output, "OK   Built: 3 compiled [1.02s]\n");
  EXPECT_EQ(rendered.result.units, 3u);
  // No warnings means no warnings line in the result.
  EXPECT_FALSE(rendered.result.warnings_line);
  // Every line is kept, standard output's as "out"; messages are the JSON lines.
  EXPECT_EQ(rendered.result.messages.size(), lines_of(first.out).size());
  ASSERT_FALSE(rendered.result.kept.empty());
  // The first kept line comes from standard output, so its err flag is false.
  EXPECT_FALSE(rendered.result.kept.front().err);
  EXPECT_EQ(rendered.result.kept.front().line, lines_of(first.out).front());
  // A kept line serialises to a compact object with the stream under "s" and the text under "l".
  EXPECT_EQ(ui::kept_line_json(rendered.result.kept.front()),
            util::json_compact(boost::json::object{{"s", "out"}, {"l", lines_of(first.out).front()}}));

  // The same transcript rendered with "c" and two restored units reads as a check: 3 units minus 2
  // restored leaves 1 compiled.
  auto restored = render_transcript(build_params("c"), first.out, first.err, finished(0, 2));
  EXPECT_EQ(restored.output, "OK   Checked: 1 compiled, 2 restored from Zelkorin's cache [1.02s]\n");

  auto second = run_cargo(dir.path(), rendered_args({"build"}));
  ASSERT_EQ(second.code, 0) << second.err;
  // The second build finds everything up to date, so every unit counts as fresh.
  EXPECT_EQ(render_transcript(build_params(), second.out, second.err, finished(0)).output,
            "OK   Built: 3 fresh [1.02s]\n");
  EXPECT_EQ(render_transcript(build_params("doc"), second.out, second.err, finished(0)).output,
            "OK   Documented: 3 fresh [1.02s]\n");
}

TEST(Renderer, ErrorsGroupedUnderTheirCrate) {
  TempDir dir;
  write_files(dir.path(), errors_in_two_crates());
  // One job at a time, so the crates fail in a fixed order.
  auto build = run_cargo(dir.path(), rendered_args({"build", "-j1", "--keep-going"}));
  // 101 is the exit code Cargo uses when the build fails.
  ASSERT_EQ(build.code, 101) << build.err;
  // The expected output is rebuilt from Cargo's own JSON, so it does not depend on the exact
  // compiler wording.
  auto errors = diagnostics(build.out, "error");
  ASSERT_EQ(errors.size(), 3u);

  // The crates fail in Cargo's order; each error's text follows its crate's header.
  auto rendered = render_transcript(build_params(), build.out, build.err, finished(101));
  auto label = [](const boost::json::value& message) {
    std::string name(message.at("target").at("name").as_string());
    // A binary target is labelled with a " (bin)" suffix, taken from the first entry of the
    // target's kind array.
    return message.at("target").at("kind").at(0) == "bin" ? name + " (bin)" : name;
  };
  std::string want;
  std::vector<std::string> crates;
  for (const auto& error : errors) {
    // A "--- crate" header is written only when the label changes from the previous error's, so
    // consecutive errors of one crate share a header.
    if (crates.empty() || crates.back() != label(error)) {
      crates.push_back(label(error));
      want += "--- " + label(error) + "\n";
    }
    want += util::json_str_field(error.at("message"), "rendered");
  }
  ASSERT_EQ(crates.size(), 2u);
  // The closing line names the location of the first error in Cargo's order, and which crate comes
  // first decides that location.
  const std::string first_at = label(errors[0]) == "demo" ? "demo/src/lib.rs:3:9" : "util/src/main.rs:2:17";
  want += "FAIL Build: 3 errors in " + crates[0] + " and " + crates[1] + ", first at " + first_at + " [1.02s]\n";
  EXPECT_EQ(rendered.output, want);

  ui::FinishInfo interrupted = finished(101);
  // Interruption replaces the closing line with "FAIL Interrupted" whatever the exit code.
  interrupted.interrupted = true;
  EXPECT_TRUE(render_transcript(build_params(), build.out, build.err, interrupted)
                  .output.ends_with("FAIL Interrupted [1.02s]\n"));
}

TEST(Renderer, WarningsOnlyAreCountedNotShown) {
  TempDir dir;
  write_files(dir.path(), warnings_only());
  auto build = run_cargo(dir.path(), rendered_args({"build"}));
  ASSERT_EQ(build.code, 0) << build.err;
  const std::string summary =
      "WARN 4 warnings in demo and util: dead_code x3, unused_imports x1; `zelko warnings` shows them\n";
  auto rendered = render_transcript(build_params(), build.out, build.err, finished(0));
  // Warnings are counted but their text is not shown; the build script's warning line passes
  // through as Cargo wrote it.
  EXPECT_EQ(rendered.output,
            "warning: util@0.1.0: hello from the build script\nOK   Built: 3 compiled [1.02s]\n" + summary);
  // The result stores the summary without its trailing newline.
  EXPECT_EQ(rendered.result.warnings_line, summary.substr(0, summary.size() - 1));

  ui::RendererParams quiet = build_params();
  // Quiet drops the OK line, but the build-script line and the warnings summary remain.
  quiet.quiet = true;
  EXPECT_EQ(render_transcript(quiet, build.out, build.err, finished(0)).output,
            "warning: util@0.1.0: hello from the build script\n" + summary);

  // The channel closing without a finish: no closing lines, the result as before.
  auto unfinished = render_transcript(build_params(), build.out, build.err, std::nullopt);
  EXPECT_EQ(unfinished.output, "warning: util@0.1.0: hello from the build script\n");
  // The result still carries the warnings line even though no closing lines were written.
  EXPECT_EQ(unfinished.result.warnings_line, rendered.result.warnings_line);
}

// Cargo's own words coloured (term.color="always") are recognised as well.
TEST(Renderer, ColouredCargoLines) {
  TempDir dir;
  write_files(dir.path(), warnings_only());
  auto args = rendered_args({"build"});
  // Overwrites the last argument that rendered_args produced; the assertion below confirms Cargo
  // then emitted escape sequences on stderr.
  args[args.size() - 1] = "term.color=\"always\"";
  auto build = run_cargo(dir.path(), args);
  ASSERT_EQ(build.code, 0) << build.err;
  ASSERT_NE(build.err.find("\x1b["), std::string::npos);
  auto rendered = render_transcript(build_params(), build.out, build.err, finished(0));
  // Escapes are stripped before comparing, so the test checks that coloured lines are recognised,
  // not how they are coloured.
  auto lines = lines_of(ui::strip_ansi(rendered.output));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "warning: util@0.1.0: hello from the build script", "OK   Built: 3 compiled [1.02s]",
                "WARN 4 warnings in demo and util: dead_code x3, unused_imports x1; `zelko warnings` shows them"}));
}

TEST(Renderer, TestTargetAndProgramOutput) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  // The app prints two lines when run; the second, "42", is itself valid JSON.
  write_files(dir.path(), {{"app/src/main.rs", "fn main() { println!(\"hello\"); println!(\"42\"); }\n"}});
  auto tests = run_cargo(dir.path(), rendered_args({"test", "--no-run"}));
  ASSERT_EQ(tests.code, 0) << tests.err;
  std::size_t units = 0;
  for (const auto& line : lines_of(tests.out))
    units += line.find("\"reason\":\"compiler-artifact\"") != std::string::npos;
  EXPECT_EQ(render_transcript(build_params("test"), tests.out, tests.err, finished(0)).output,
            "OK   Built: " + std::to_string(units) + " compiled [1.02s]\n");

  // The program's own output reaches the terminal; a line of it that is JSON
  // is kept but not shown. Cargo's "Running" line goes only when not hidden.
  auto run = run_cargo(dir.path(), rendered_args({"run", "-p", "app"}));
  ASSERT_EQ(run.code, 0) << run.err;
  ui::RendererParams hidden = build_params("run");
  hidden.hide_run_lines = true;
  auto rendered = render_transcript(hidden, run.out, run.err, finished(0));
  // "42" parses as JSON, so it is kept but not shown; only "hello" reaches the output.
  EXPECT_EQ(rendered.output, "hello\nOK   Built: 1 compiled, 2 fresh [1.02s]\n");
  std::vector<std::string> program_lines;
  for (const auto& kept : rendered.result.kept) {
    // Program lines are the stdout lines not starting with '{'. That includes "42", which proves
    // it was kept.
    if (!kept.err && !kept.line.starts_with("{")) program_lines.push_back(kept.line);
  }
  EXPECT_EQ(program_lines, (std::vector<std::string>{"hello", "42"}));
  auto shown = render_transcript(build_params("run"), run.out, run.err, finished(0)).output;
  // Without hide_run_lines, Cargo's "Running" line naming the app binary appears between the
  // program output and the closing line.
  EXPECT_TRUE(std::regex_match(
      shown, std::regex("hello\n +Running `[^\n]*app`\nOK   Built: 1 compiled, 2 fresh \\[1.02s\\]\n")))
      << shown;
}

TEST(Renderer, CompilerSummariesAreNeitherCountedNorShown) {
  auto line = [](std::string_view message, std::string_view code) {
    // Builds one warning-level compiler message for crate demo, with the given text and a code
    // parsed from JSON text, so both null and an object are possible.
    return util::json_compact(boost::json::object{{"reason", "compiler-message"},
                                                  {"target", {{"name", "demo"}, {"kind", {"lib"}}}},
                                                  {"message",
                                                   {{"message", message},
                                                    {"code", util::parse_json(code).value()},
                                                    {"level", "warning"},
                                                    {"rendered", "shown\n"},
                                                    {"spans", boost::json::array{}}}}});
  };
  // The first three messages are compiler summaries with a null code and are dropped. A
  // summary-like text with a real code counts under x, and "short" with a null code counts as
  // "other", giving 2 warnings.
  std::string out = line("2 warnings emitted", "null") + "\n" + line("1 warning emitted", "null") + "\n" +
                    line("aborting due to 1 previous error", "null") + "\n" +
                    line("2 warnings emitted", R"({"code":"x"})") + "\n" + line("short", "null") + "\n";
  auto rendered = render_transcript(build_params(), out, "", finished(0));
  // No artifact messages were fed, so the closing line carries no unit counts.
  EXPECT_EQ(rendered.output,
            "OK   Built [1.02s]\nWARN 2 warnings in demo: other x1, x x1; `zelko warnings` shows them\n");
}

// Command variant, from real Cargo runs over path dependencies.
class CommandVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    // alpha and beta are plain libraries, beta has features fa and fb with fa on by default, and
    // app depends on alpha by path.
    write_files(dir.path(),
                {{"alpha/Cargo.toml", lib_manifest("alpha")},
                 {"alpha/src/lib.rs", ""},
                 {"beta/Cargo.toml", lib_manifest("beta") + "\n[features]\nfa = []\nfb = []\ndefault = [\"fa\"]\n"},
                 {"beta/src/lib.rs", ""},
                 {"app/Cargo.toml", lib_manifest("app", "alpha = { path = \"../alpha\" }\n")},
                 {"app/src/main.rs", "fn main() {}\n"}});
    // A lockfile must exist first so that the later update can report a version change; a failed
    // assertion here aborts the test.
    ASSERT_EQ(run_cargo(app(), {"generate-lockfile"}).code, 0);
  }
  fs::path app() const { return dir / "app"; }
  std::string render(const std::string& command, const RunResult& run) {
    // Each render uses the command-variant params and the run's own exit code.
    return render_transcript(command_params(command), run.out, run.err, finished(run.code)).output;
  }
  TempDir dir;
};

TEST_F(CommandVariant, UpdateAddRemoveClean) {
  std::string manifest = lib_manifest("alpha");
  // Bumps the first "0.1.0" in alpha's manifest (5 characters) so the update reports 0.1.0 ->
  // 0.1.1.
  manifest.replace(manifest.find("0.1.0"), 5, "0.1.1");
  write_files(dir.path(), {{"alpha/Cargo.toml", manifest}});
  auto update = run_cargo(app(), rendered_args({"update"}, false));
  ASSERT_EQ(update.code, 0) << update.err;
  EXPECT_EQ(render("update", update),
            "     updated    alpha                    0.1.0 -> 0.1.1\nOK   Lockfile updated: 1 updated [1.02s]\n");
  auto again = run_cargo(app(), rendered_args({"update"}, false));
  // A second update with nothing to change gets its own closing wording and no per-package line.
  EXPECT_EQ(render("update", again), "OK   Lockfile up to date [1.02s]\n");

  auto add = run_cargo(app(), rendered_args({"add", "--path", "../beta"}, false));
  ASSERT_EQ(add.code, 0) << add.err;
  // Adding beta reports the dependency, its features (fa on by default, fb off) and the new
  // lockfile entry; the closing line then carries no label.
  EXPECT_EQ(render("add", add),
            "     added      beta                     (local) to dependencies\n"
            "     features +fa -fb\n"
            "     locked +beta 0.1.0\n"
            "OK   [1.02s]\n");
  auto remove = run_cargo(app(), rendered_args({"remove", "beta"}, false));
  ASSERT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(render("remove", remove), "     removed    beta                     from dependencies\nOK   [1.02s]\n");

  // A quiet build first gives clean something to remove.
  ASSERT_EQ(run_cargo(app(), {"build", "-q"}).code, 0);
  auto clean = run_cargo(app(), rendered_args({"clean"}, false));
  ASSERT_EQ(clean.code, 0) << clean.err;
  std::smatch removed;
  // The counts are taken from Cargo's own stderr; the rendered line reuses them with a space added
  // before the unit.
  ASSERT_TRUE(std::regex_search(clean.err, removed, std::regex(R"(Removed (\d+) files, ([0-9.]+)(KiB|MiB) total)")))
      << clean.err;
  EXPECT_EQ(render("clean", clean),
            "OK   Removed " + removed[1].str() + " files, " + removed[2].str() + " " + removed[3].str() + "\n");

  auto metadata = run_cargo(app(), rendered_args({"metadata", "--format-version=1"}, false));
  // For metadata the variant writes nothing: neither the JSON on stdout nor a closing line.
  EXPECT_EQ(render("metadata", metadata), "");
}

TEST_F(CommandVariant, FailedCommand) {
  auto failed = run_cargo(app(), rendered_args({"update", "-p", "nonexistent"}, false));
  ASSERT_EQ(failed.code, 101);
  // Cargo's own error line stands as Cargo wrote it, then the closing line.
  std::smatch cargo_error;
  ASSERT_TRUE(std::regex_search(failed.err, cargo_error, std::regex(R"(error: [^\n]*`nonexistent`[^\n]*)")))
      << failed.err;
  // Cargo's error line is reproduced exactly, followed by a closing line that names the command.
  EXPECT_EQ(render("update", failed), cargo_error[0].str() + "\nFAIL cargo update [1.02s]\n");
  ui::FinishInfo interrupted = finished(0);
  interrupted.interrupted = true;
  // Interruption wins even with exit code 0 and empty transcripts.
  EXPECT_EQ(render_transcript(command_params("update"), "", "", interrupted).output, "FAIL Interrupted [1.02s]\n");
}

TEST_F(CommandVariant, NotesAndFeatureBlocks) {
  ui::RendererState state;
  state.params = command_params("add");
  std::string output;
  state.params.write = [&](std::string_view text) { output += text; };
  // A "Features:" header writes nothing itself. The first item after it is folded into a
  // "features" line, and the items after that pass through verbatim until the next header.
  for (std::string line :
       {"note: this is a note", "             Features:", "             + derive", "             + my feature",
        "             - alloc", "             Features:", "             + std", "x"}) {
    ui::RenderInput event{ui::RenderInput::Kind::StderrPiece, line, {}};
    ui::render_event(state, event);
  }
  EXPECT_EQ(output,
            "NOTE this is a note\n     features +derive\n             + my feature\n             - alloc\n"
            "     features +std\nx\n");
}

}  // namespace

namespace {

TEST(Renderer, DocumentationNamesItsPages) {
  TempDir dir;
  write_files(dir.path(), three_clean_crates());
  auto doc = run_cargo(dir.path(), rendered_args({"doc", "--no-deps", "-p", "util"}));
  ASSERT_EQ(doc.code, 0) << doc.err;
  auto rendered = render_transcript(build_params("doc"), doc.out, doc.err, finished(0));
  // After the OK line a "docs" line names the generated index page of the documented crate.
  EXPECT_TRUE(std::regex_match(
      rendered.output, std::regex("OK   Documented: 1 compiled \\[1.02s\\]\n     docs [^\n]*util/index.html\n")))
      << rendered.output;
}

TEST(Renderer, FullDiskNote) {
  TempDir cache;
  // The usage file records 3221225472 bytes, which is 3·2^30, so the note should read 3.0 GiB.
  std::ofstream(cache / "usage.json") << R"({"format": 4, "scanned_ns": 1, "total_bytes": 3221225472, "free_at_scan": 0,
      "kept_by_snapshots": [], "counted": true, "unmet": false, "window_ends_ns": null})";
  ui::RendererParams params = build_params();
  // A cache directory without the usage file makes the note say the cache amount is uncounted.
  params.cache_dir = cache.path() / "not-yet";
  auto missing_usage = render_transcript(params, "", "error: No space left on device (os error 28)\n", finished(101));
  // The free-space figure depends on the machine, so only its shape is matched.
  EXPECT_TRUE(std::regex_match(missing_usage.output,
                               std::regex("error: No space left on device \\(os error 28\\)\nFAIL Build \\[1.02s\\]\n"
                                          "NOTE the disk is full: [0-9.]+ [KMGT]?i?B free where Zelkorin keeps its "
                                          "cache, which holds an uncounted amount; `zelko gc` frees what is not in "
                                          "use, `zelko cache status` shows it\n")))
      << missing_usage.output;
  params.cache_dir = cache.path();
  auto counted = render_transcript(params, "", "error: No space left on device (os error 28)\n", finished(101));
  EXPECT_NE(counted.output.find("which holds 3.0 GiB;"), std::string::npos) << counted.output;
}

TEST(Renderer, UpToDateLine) {
  TempDir out;
  // NO_COLOR keeps escape sequences out of the captured text.
  ScopedEnv no_colour("NO_COLOR", "1");
  {
    // Standard error goes to a file only inside this block, so the file is complete before it is
    // read.
    Redirect to_file(STDERR_FILENO, out / "stderr");
    // The optional warnings line follows the up-to-date line only when it is given.
    ui::up_to_date_line(12, std::string("WARN 1 warning in demo: x x1; `zelko warnings` shows them"));
    ui::up_to_date_line(3, std::nullopt);
  }
  EXPECT_EQ(read_text(out / "stderr"),
            "OK   Up to date: 12 fresh\nWARN 1 warning in demo: x x1; `zelko warnings` shows them\n"
            "OK   Up to date: 3 fresh\n");
}

// A stored build is only as good as what the renderer kept of it: past the
// limit the result says it was cut, and a whole build is then never stored.
TEST(Renderer, KeptOutputBeyondTheLimitIsMarkedCut) {
  const std::string message = R"({"reason":"build-finished","success":true})";
  // Exactly 200,000 lines fit without a cut; one more sets the cut flag, while both kept lines and
  // messages stay capped at 200,000.
  for (const auto& [lines, cut] : {std::pair{200'000, false}, std::pair{200'001, true}}) {
    ui::RendererState state;
    // Output is discarded because only the result matters here.
    state.params.write = [](std::string_view) {};
    for (int i = 0; i < lines; ++i) {
      ui::RenderInput event{ui::RenderInput::Kind::StdoutLine, message, {}};
      ui::render_event(state, event);
    }
    auto result = ui::renderer_result(state);
    EXPECT_EQ(result.cut, cut) << lines;
    EXPECT_EQ(result.kept.size(), 200'000u);
    EXPECT_EQ(result.messages.size(), 200'000u);
  }
}

}  // namespace
