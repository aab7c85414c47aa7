// Renderer benchmarks (bench/renderer.sh):
//   throughput <stdout.jsonl> <lines>  renders a recorded stream of Cargo's
//       standard output, repeated to the number of lines, and prints the lines
//       per second of the renderer thread alone (one core).
//   memory <stdout.jsonl> <lines>      the same stream sent while the renderer
//       runs; prints the peak memory growth against the bytes it kept.
//   build <workspace> [cargo args...]  runs Cargo through the session's output
//       threads and renderer, as a rendered session does; prints nothing but
//       the renderer's own output (to standard error).

#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc.hpp"
#include "session/cargo_child.hpp"
#include "ui/renderer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> recorded_lines(const char* path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> recorded;
  for (std::string line; std::getline(in, line);) recorded.push_back(line);
  std::vector<std::string> lines;
  lines.reserve(count);
  for (std::size_t i = 0; !recorded.empty() && i < count; ++i) lines.push_back(recorded[i % recorded.size()]);
  return lines;
}

ui::RendererParams quiet_params() {
  ui::RendererParams params;
  params.write = [](std::string_view) {};
  return params;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int throughput(const char* path, std::size_t count) {
  auto lines = recorded_lines(path, count);
  auto [sender, receiver] = ui::RenderChannel::make();
  for (auto& line : lines) sender.send({ui::RenderInput::Kind::StdoutLine, std::move(line), {}});
  sender.send({ui::RenderInput::Kind::Finished, {}, {0, {}, false, 1'000'000'000, 0}});
  sender.reset();
  // CPU time of this thread as well as wall time: on a busy machine the
  // wall time counts other processes' turns on the core.
  auto start = Clock::now();
  double cpu_start = thread_cpu_seconds();
  auto result = ui::render_cargo_output(receiver, quiet_params());
  double cpu = thread_cpu_seconds() - cpu_start;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "%zu lines in %.3fs of CPU time on one core: %.0f lines/s (wall %.3fs: %.0f lines/s; %zu kept, %zu messages)\n",
      count, cpu, count / cpu, seconds, count / seconds, result.kept.size(), result.messages.size());
  return 0;
}

int memory(const char* path, std::size_t count) {
  auto lines = recorded_lines(path, count);
  long before = peak_rss_kib();
  auto [sender, receiver] = ui::RenderChannel::make();
  std::thread producer([&lines, sender = std::move(sender)]() mutable {
    for (const auto& line : lines) sender.send({ui::RenderInput::Kind::StdoutLine, line, {}});
    sender.send({ui::RenderInput::Kind::Finished, {}, {0, {}, false, 1'000'000'000, 0}});
  });
  auto result = ui::render_cargo_output(receiver, quiet_params());
  producer.join();
  long after = peak_rss_kib();
  std::uint64_t kept_bytes = 0;
  for (const auto& kept : result.kept) kept_bytes += kept.line.size();
  for (const auto& message : result.messages) kept_bytes += message.json.size();
  double growth = static_cast<double>(after - before) * 1024;
  std::printf("kept %zu lines and %zu messages: %.1f MiB of text, peak memory grew %.1f MiB, ratio %.2f\n",
              result.kept.size(), result.messages.size(), kept_bytes / 1048576.0, growth / 1048576.0,
              growth / static_cast<double>(kept_bytes));
  return 0;
}

int build(const char* root, std::vector<std::string> args) {
  platform::Command command("cargo", std::move(args));
  command.cwd = root;
  command.out.kind = platform::Stdio::Pipe;
  command.err.kind = platform::Stdio::Pipe;
  std::optional<ui::RenderThreads> slot;
  auto [collector, collected] = session::MessageChannel::make();
  session::OutputThreadContext context;
  context.output_mode = resolve::OutputMode::Render;
  context.subcommand = "build";
  context.render_slot = &slot;
  context.collector = collector;
  auto start = Clock::now();
  auto status =
      proc::spawn_and_wait(command, [&](platform::Child& child) { session::spawn_output_threads(context, child); });
  if (!status || !slot) return 3;
  ui::FinishInfo finish;
  finish.exit_code = status->code;
  finish.elapsed_ns =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  auto result = ui::join_renderer(std::move(*slot), finish);
  return result.renderer_failed ? 3 : status->code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "throughput" && argc == 4) return throughput(argv[2], std::stoul(argv[3]));
  if (mode == "memory" && argc == 4) return memory(argv[2], std::stoul(argv[3]));
  if (mode == "build" && argc >= 3) return build(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  std::fprintf(stderr, "usage: bench_renderer throughput|memory <stdout.jsonl> <lines> | build <workspace> [args]\n");
  return 2;
}
