/*
 * Tests the process helpers: starting a child and waiting for it, capturing its output, ending
 * with its status, starting detached background processes, probing whether an id is alive and
 * listing processes. Most tests run small `sh -c` scripts, set each standard stream to a pipe or
 * the null device, and check exit codes, signals, output and what the child inherited, as seen
 * through /proc. Death tests run in a forked copy of the test process. This covers steps that end
 * the process or change process-wide state, such as signal dispositions or the user id. Background
 * work is observed by polling files or /proc with `eventually`.
 */
#include "proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/file_io.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The script is passed as the single argument of `sh -c`, so its quoting, redirections and `$$`
// are the shell's. Exit codes of killed scripts therefore follow the shell's convention checked in
// kExitCases.
platform::Command shell(std::string script) { return platform::Command("sh", {"-c", std::move(script)}); }

// Waits for something another process does on its own schedule; the bound
// only keeps a broken build from hanging the run.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    // The deadline is tested only after a failed check, so a condition that turns true during the
    // last sleep still counts. 30 s at 20 ms steps is about 1500 checks.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A missing or unreadable file reads as the empty string, so a process that has gone simply yields
// "" and callers compare without handling errors.
std::string file_text(const fs::path& path) { return platform::read_file(path).value_or(""); }

// Fields of /proc/<pid>/stat after the name, numbered as proc(5) numbers them.
std::vector<std::string> stat_fields(std::uint32_t pid) {
  std::string stat = file_text(fmt::format("/proc/{}/stat", pid));
  std::vector<std::string> fields = {"", std::to_string(pid), "name"};
  // The name in parentheses may itself hold spaces or ')', so the split starts two characters
  // after the last ')'. The three placeholders shift the rest so that index 3 is the state field,
  // index 6 the session and index 19 the nice value, as proc(5) numbers them.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// shell_code is what ExitStatus::shell_code() must report; signal is set only for cases where the
// shell is killed.
struct ExitCase {
  const char* script;
  int shell_code;
  std::optional<int> signal;
};

// A killed shell reports 128 plus the signal number, e.g. SIGTERM (15) gives 143. Both the
// spawn_and_wait test and the run_and_exit death test use this table.
const ExitCase kExitCases[] = {
    {"exit 0", 0, std::nullopt},
    {"exit 3", 3, std::nullopt},
    {"exit 255", 255, std::nullopt},
    {"kill -TERM $$", 128 + SIGTERM, SIGTERM},
    {"kill -KILL $$", 128 + SIGKILL, SIGKILL},
};

TEST(SpawnAndWait, ReportsHowTheChildEnded) {
  for (const auto& c : kExitCases) {
    SCOPED_TRACE(c.script);
    // ASSERT inside the loop stops at the first case that fails to start, with SCOPED_TRACE naming
    // the script.
    auto status = proc::spawn_and_wait(shell(c.script));
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->shell_code(), c.shell_code);
    EXPECT_EQ(status->signal, c.signal);
  }
}

TEST(SpawnAndWait, ActionGetsTheRunningChildOnce) {
  auto command = shell("read line; echo \"got $line\"; exit 4");
  command.in.kind = platform::Stdio::Pipe;
  // Standard error is left as the default, so only input and output are pipes handed to the
  // action.
  command.out.kind = platform::Stdio::Pipe;
  int calls = 0;
  std::string output;
  std::thread reader;
  // The action runs while the child is alive. The output descriptor is moved into the reader
  // thread, which then owns and closes it. The child reads one full line, so writing "ping\n" (5
  // bytes) is enough without closing its input.
  auto status = proc::spawn_and_wait(command, [&](platform::Child& child) {
    ++calls;
    reader =
        std::thread([&output, out = std::move(child.stdout_fd)] { output = testing_support::read_all(out.get()); });
    ASSERT_EQ(::write(child.stdin_fd.get(), "ping\n", 5), 5);
  });
  // `reader` was declared outside the action so it outlives it. The thread ends once the child has
  // exited and the pipe reaches end of file.
  reader.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 4);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(output, "got ping\n");
}

TEST(SpawnAndWait, StartFailureSkipsTheAction) {
  bool called = false;
  // The path names a program that cannot exist, so the start fails with ENOENT before any child
  // runs, and the action must not be called.
  auto status = proc::spawn_and_wait(platform::Command("/nonexistent/zelko-no-such-program"),
                                     [&](platform::Child&) { called = true; });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(called);
}

TEST(Wait, FailedWaitStillClosesThePipes) {
  auto command = shell("exit 0");
  command.out.kind = command.err.kind = platform::Stdio::Pipe;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child);
  int out = child->stdout_fd.get(), err = child->stderr_fd.get();
  // Reaping the child here leaves nothing for platform::wait, which must then fail with ECHILD.
  ASSERT_EQ(::waitpid(child->pid, nullptr, 0), child->pid);  // reaped elsewhere: nothing left to wait for
  auto status = platform::wait(*child);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::errc::no_child_process);
  EXPECT_FALSE(child->stdout_fd.valid());
  EXPECT_FALSE(child->stderr_fd.valid());
  // The raw numbers were saved before the wait. fcntl failing on them shows the descriptors were
  // really closed, not just marked invalid.
  EXPECT_EQ(::fcntl(out, F_GETFD), -1);
  EXPECT_EQ(::fcntl(err, F_GETFD), -1);
}

TEST(SpawnAndWait, NameOffThePathIsNotTakenFromTheDirectory) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  // The script creates `ran` in its working directory, so the file's existence shows whether it
  // ran.
  ASSERT_TRUE(util::write_bytes(dir / "zelko-test-planted", "#!/bin/sh\n: > ran\n"));
  fs::permissions(dir / "zelko-test-planted", fs::perms::owner_all);
  platform::Command planted("zelko-test-planted");
  planted.cwd = dir.path();
  // PATH names only an empty directory, so the bare name must not be resolved against the working
  // directory even though the script sits there.
  planted.set_env("PATH", (dir / "empty").string());
  auto status = proc::spawn_and_wait(planted);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir / "ran"));

  // With PATH pointing at the directory the same name is found and runs, exiting 0.
  planted.set_env("PATH", dir.path().string());
  status = proc::spawn_and_wait(planted);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

// A child writing more than a pipe holds, into the pipes given in `piped`.
platform::Command writes_a_megabyte(bool out_piped, bool err_piped) {
  // Each stream gets 1048576 bytes, and `exit 5` is reached only if neither write blocked for
  // good.
  auto command = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; exit 5");
  command.in.kind = platform::Stdio::Null;
  command.out.kind = out_piped ? platform::Stdio::Pipe : platform::Stdio::Null;
  command.err.kind = err_piped ? platform::Stdio::Pipe : platform::Stdio::Null;
  return command;
}

TEST(SpawnAndWait, PipesNobodyReadsDoNotStopTheChild) {
  struct Case {
    bool out_piped, err_piped, action_reads_out;
  } cases[] = {{true, false, false}, {false, true, false}, {true, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("out {} err {} read {}", c.out_piped, c.err_piped, c.action_reads_out));
    std::string read;
    std::thread reader;
    auto status = proc::spawn_and_wait(writes_a_megabyte(c.out_piped, c.err_piped), [&](platform::Child& child) {
      if (!c.action_reads_out) return;
      reader = std::thread([&read, out = std::move(child.stdout_fd)] { read = testing_support::read_all(out.get()); });
    });
    // Only the last case starts a thread; joining an empty std::thread would throw.
    if (reader.joinable()) reader.join();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(status->code, 5);
    EXPECT_EQ(read.size(), c.action_reads_out ? 1048576u : 0u);
  }
}

TEST(WaitWithOutput, ReadsBothPipesAsTheChildWrites) {
  // Standard error fills while standard output is still open: read one after
  // the other, the two would wait for each other.
  auto child = platform::spawn(writes_a_megabyte(true, true));
  ASSERT_TRUE(child) << child.error().message();
  // Both streams must come back whole, 1 MiB of zero bytes each, and both descriptors must be
  // closed afterwards.
  auto output = platform::wait_with_output(*child);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->status.code, 5);
  EXPECT_EQ(output->out, std::string(1048576, '\0'));
  EXPECT_EQ(output->err, std::string(1048576, '\0'));
  EXPECT_FALSE(child->stdout_fd.valid() || child->stderr_fd.valid());
}

TEST(WaitWithOutput, EndsWithTheChildNotWithWhatItLeftBehind) {
  // A process the child starts in the background keeps both pipes open.
  auto command = shell("sleep 30 & echo $!; echo done >&2");
  command.out.kind = command.err.kind = platform::Stdio::Pipe;
  auto child = platform::spawn(command);
  ASSERT_TRUE(child) << child.error().message();
  // Must return once the shell exits. std::stoi stops at the newline after the pid.
  auto output = platform::wait_with_output(*child);
  ASSERT_TRUE(output) << output.error().message();
  ::kill(std::stoi(output->out), SIGKILL);
  EXPECT_EQ(output->status.code, 0);
  EXPECT_EQ(output->err, "done\n");
}

// A program asked a question reads the null device, whatever this process's
// input is (a terminal would stop it waiting for a line), and its two output
// streams come back apart.
TEST(RunCaptured, NullInputAndBothStreamsKeptApart) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);  // an input that never ends: the write end stays open
  auto output = proc::run_captured(shell("cat; echo out; echo err >&2; exit 3"));
  ::dup2(saved_stdin, STDIN_FILENO);
  // The saved copy and both pipe ends are closed only after standard input is restored.
  for (int fd : {saved_stdin, fds[0], fds[1]}) ::close(fd);
  ASSERT_TRUE(output) << output.error().message();
  EXPECT_EQ(output->status.code, 3);
  EXPECT_EQ(output->out, "out\n");
  EXPECT_EQ(output->err, "err\n");

  // A start failure comes back as an error, not as an output with a status.
  auto missing = proc::run_captured(platform::Command("/nonexistent/zelko-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(InitProcessDeathTest, WritesToAClosedPipeFailAndChildrenStartWithTheDefault) {
  // Exit codes 10 to 15 tell which step failed. The write to a pipe with no reader must fail with
  // EPIPE instead of killing the process. In the grep child's SigIgn mask, signal n is bit n-1, so
  // SIGPIPE (13) must have bit 12 clear.
  EXPECT_EXIT(
      {
        platform::init_process();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        ::close(fds[0]);
        if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) ::_exit(11);
        // The signals the child ignores, as a hexadecimal mask.
        platform::Command probe("grep", {"^SigIgn:", "/proc/self/status"});
        probe.out.kind = platform::Stdio::Pipe;
        auto started = platform::spawn(probe);
        if (!started) ::_exit(13);
        auto output = platform::wait_with_output(*started);
        if (!output || output->out.size() < 8) ::_exit(14);
        unsigned long long ignored = std::stoull(output->out.substr(output->out.find(':') + 1), nullptr, 16);
        ::_exit(ignored & (1ULL << (SIGPIPE - 1)) ? 15 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RunAndExitDeathTest, EndsWithTheChildsStatus) {
  for (const auto& c : kExitCases) {
    SCOPED_TRACE(c.script);
    // The death-test process must end with exactly the code the shell reported, including 128 plus
    // the signal for killed shells.
    EXPECT_EXIT(proc::run_and_exit(shell(c.script)), ::testing::ExitedWithCode(c.shell_code), "");
  }
}

TEST(RunAndExitDeathTest, OutputBeforeTheChildComesFirst) {
  // Buffered output of this process must not follow the child's.
  EXPECT_EXIT(
      {
        std::fputs("parent\n", stderr);
        proc::run_and_exit(shell("echo child >&2"));
      },
      ::testing::ExitedWithCode(0), "parent\nchild\n");
}

TEST(RunAndExit, ReturnsTheStartError) {
  // When the start fails, run_and_exit returns the error instead of ending the process, so this
  // runs outside a death test.
  auto error = proc::run_and_exit(platform::Command("/nonexistent/zelko-no-such-program"));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
}

TEST(ExitWithStatusDeathTest, MissingOrUnrepresentableCodesEndWithOne) {
  // Only codes 0 to 255 pass through; no code, 256 and -1 all end with 1.
  EXPECT_EXIT(proc::exit_with_status(std::nullopt), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(proc::exit_with_status(7), ::testing::ExitedWithCode(7), "");
  EXPECT_EXIT(proc::exit_with_status(256), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(proc::exit_with_status(-1), ::testing::ExitedWithCode(1), "");
}

TEST(Spawn, ChildGetsOnlyTheDescriptorsHandedOn) {
  // A descriptor opened without close-on-exec, as a library might leave one.
  int stray = ::open("/dev/null", O_RDONLY);
  // Being at least 3 ensures the stray descriptor is not one of the standard streams.
  ASSERT_GE(stray, 3);
  // `$$` is the shell's own pid, so the test looks at the child's own descriptor table. It exits 0
  // when the descriptor is open and 1 when it is not.
  auto probe = shell(fmt::format("test -e /proc/$$/fd/{}", stray));
  auto without = proc::spawn_and_wait(probe);
  probe.inherit_fds.push_back(stray);
  auto with = proc::spawn_and_wait(probe);
  ::close(stray);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(without->code, 1);
  EXPECT_EQ(with->code, 0);
}

TEST(SpawnDetached, DoesNotHoldTheParentsPipeOpen) {
  TempDir dir;
  fs::path log = dir / "bg.log";
  // The parent's standard output is a pipe that a reader drains to its end,
  // like `zelko … | cat`; the pipe is also open under a second descriptor
  // without close-on-exec.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The forked copy plays the parent. It starts the background process and exits right away, so
  // the test can check what stays open after it ends.
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    auto log_fd = proc::open_log(log);
    if (!log_fd) ::_exit(10);
    auto command = shell(
        "echo started $$; echo to-stderr >&2; read nothing; echo stdin-ended;"
        "while [ ! -e release ]; do sleep 0.02; done; echo released");
    command.cwd = dir.path();
    auto started = proc::spawn_detached(command, log_fd->get());
    ::_exit(started ? 0 : 11);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  // The parent's exit code says whether open_log (10) or spawn_detached (11) failed.
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The parent has ended: the reader must see the end of the stream now.
  pollfd reader{pipe_fds[0], POLLIN, 0};
  // A zero timeout: the pipe must be readable at once, i.e. at end of file, because no live
  // process keeps the write end, neither as its standard output nor through the extra descriptor.
  ASSERT_EQ(::poll(&reader, 1, 0), 1) << "a background process holds the parent's pipe open";
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), 0);
  ::close(pipe_fds[0]);

  // Meanwhile the background process goes on and writes into its log.
  ASSERT_TRUE(eventually([&] { return file_text(log).find("stdin-ended\n") != std::string::npos; }));
  // The log starts with "started <pid>", and std::stoul stops at the newline.
  std::uint32_t pid = std::stoul(file_text(log).substr(std::string("started ").size()));
  EXPECT_TRUE(proc::is_process_alive(pid));
  auto fields = stat_fields(pid);
  // Field 6 is the session id, which must differ from the test's own, and field 19 is the nice
  // value, expected at 19.
  EXPECT_NE(std::stoi(fields.at(6)), ::getsid(0)) << "not in a session of its own";
  EXPECT_EQ(fields.at(19), "19") << "not at the lowest priority";
  std::set<std::string> fds;
  for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid)))
    fds.insert(entry.path().filename().string());
  // Only the three standard streams may be open in the background process.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

  // Creating `release` lets the script's loop end. The test then waits until the id no longer
  // counts as alive.
  std::ofstream(dir / "release").close();
  ASSERT_TRUE(eventually([&] { return !proc::is_process_alive(pid); }));
  // One file position for both streams: nothing overwritten.
  EXPECT_EQ(file_text(log), fmt::format("started {}\nto-stderr\nstdin-ended\nreleased\n", pid));
}

TEST(SpawnDetached, LogIsEmptiedForEachRun) {
  TempDir dir;
  fs::path log = dir / "bg.log";
  // The earlier text is longer than "latest\n", so any leftover tail would show if the log were
  // not emptied.
  util::write_bytes(log, "output of an earlier run, longer than the next\n");
  auto fd = proc::open_log(log);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(proc::spawn_detached(shell("echo latest"), fd->get()));
  // Closing the test's copy of the descriptor leaves only the background process writing to the
  // log.
  fd->reset();
  ASSERT_TRUE(eventually([&] { return file_text(log) == "latest\n"; })) << file_text(log);
}

TEST(SpawnDetached, StartFailureIsReported) {
  TempDir dir;
  auto fd = proc::open_log(dir / "bg.log");
  ASSERT_TRUE(fd);
  // Even a detached start must report a program that cannot be found.
  auto started = proc::spawn_detached(platform::Command("/nonexistent/zelko-no-such-program"), fd->get());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
}

TEST(IsProcessAlive, TellsRunningFromEndedIds) {
  // Id 0 must not count as alive; as a kill target it would mean the caller's own process group.
  EXPECT_FALSE(proc::is_process_alive(0));
  EXPECT_TRUE(proc::is_process_alive(platform::current_pid()));
  // Would be kill(-1, 0), which asks about every process there is.
  EXPECT_FALSE(proc::is_process_alive(0xFFFFFFFFu));

  auto child = platform::spawn(platform::Command("true"));
  ASSERT_TRUE(child);
  // Wait until it has ended, but leave it unreaped: a zombie.
  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so the id stays taken by a zombie, which must count
  // as not alive. platform::wait reaps it afterwards.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(proc::is_process_alive(static_cast<std::uint32_t>(child->pid)));
  ASSERT_TRUE(platform::wait(*child));
}

TEST(IsProcessAliveDeathTest, ProcessThatDeniesAccessIsAlive) {
  // The first process exists but belongs to another user (kill says EPERM).
  if (::getuid() != 0) {
    // Without root, process 1 normally belongs to another user, and kill reports EPERM for it.
    EXPECT_TRUE(proc::is_process_alive(1));
    return;
  }
  // As root the forked test drops to an unprivileged group and then user, in that order because
  // setgid fails once the user id is no longer root. It first checks that kill(1, 0) now gives
  // EPERM.
  EXPECT_EXIT(
      {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        errno = 0;
        if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(4);
        ::_exit(proc::is_process_alive(1) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ListProcesses, ShowsNameImageAndDirectory) {
  TempDir dir;
  platform::Command sleeper("sleep", {"30"});
  sleeper.cwd = dir.path();
  // The child writes nowhere and reads nothing, so only its name, image and working directory
  // matter.
  sleeper.in.kind = sleeper.out.kind = platform::Stdio::Null;
  auto child = platform::spawn(sleeper);
  ASSERT_TRUE(child);
  // The kernel names the process after its new program a moment after the
  // start is reported (close-on-exec comes first), so wait for the name.
  ASSERT_TRUE(eventually([&] { return file_text(fmt::format("/proc/{}/comm", child->pid)) == "sleep\n"; }));

  auto entries = proc::list_processes();
  // The list is taken first and the sleeper killed and reaped before any ASSERT, so a failing
  // check does not leave it running.
  platform::kill(*child);
  platform::wait(*child);
  ASSERT_TRUE(entries) << entries.error().message();

  // No entry may carry pid 0.
  EXPECT_TRUE(std::none_of(entries->begin(), entries->end(), [](const auto& e) { return e.pid == 0; }));
  auto find = [&](std::uint32_t pid) {
    return std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.pid == pid; });
  };
  auto sleep_entry = find(static_cast<std::uint32_t>(child->pid));
  ASSERT_NE(sleep_entry, entries->end());
  EXPECT_EQ(sleep_entry->name, "sleep");
  ASSERT_TRUE(sleep_entry->image_path);
  EXPECT_EQ(sleep_entry->image_path->filename(), "sleep");
  // The working directory is compared with the canonical path of the temporary directory, which
  // may be reached through a symlink.
  EXPECT_EQ(sleep_entry->current_dir, fs::canonical(dir.path()));

  auto self = find(platform::current_pid());
  ASSERT_NE(self, entries->end());
  // The test's own entry must match its /proc/self/exe link and its current directory.
  EXPECT_EQ(self->image_path, fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->current_dir, fs::current_path());
}

}  // namespace
