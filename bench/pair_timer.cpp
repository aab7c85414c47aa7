// Times two commands against each other in alternating pairs, for the bench
// scripts. On a shared machine the load changes from one second to the next:
// timing a batch of A and then a batch of B lets that change decide the
// result. Each pair here runs A and B back to back, in a shuffled order, and
// the figure is the median of the per-pair ratios, with its spread.
//
//   pair_timer [options] --a LABEL ARGV... --b LABEL ARGV...
//   pair_timer [options] --a-sh LABEL 'shell command' --b-sh LABEL 'shell command'
//
// Options (before the sides):
//   --name NAME        the row's name, first on the line
//   --pairs N          timed pairs (default 30)
//   --warmup N         untimed pairs first (default 2)
//   --cores LIST       pin this process, and so every child, to these cores (2-7, 2,4,6)
//   --ratio a/b|b/a    which way the ratio and difference are taken (default a/b)
//   --bytes N          each run moves N bytes: print MB/s and the throughput ratio
//   --cpu              print the median CPU time (user + system, the child and
//                      every descendant it waited for) of each side too
//   --a-prep SH, --b-prep SH
//                      run untimed with /bin/sh -c before each run of that side
//   --a-env K=V, --b-env K=V
//                      set K for that side only (repeatable)
//   --a-env-file FILE, --b-env-file FILE
//                      that side starts from exactly the environment in FILE
//                      (NUL-separated K=V entries, as /proc/PID/environ or
//                      `env -0`) instead of this process's; --x-env goes on top
//   --cwd DIR          run every command in DIR
//   --note TEXT        appended to the line (the aim, why so few pairs)
//   --log FILE         one JSON line per timed run: side, pair, start and end
//                      on CLOCK_MONOTONIC in seconds, wall and CPU seconds
//   --show-output      leave the commands' standard output and error alone
//
// One line on standard output:
//   NAME: A <label> 12.3 ms, B <label> 34.5 ms (medians), ratio A/B 0.36 [min 0.30, max 0.41], A-B -22.2 ms, 30 pairs
// A command that fails ends the program with status 1 and its error output.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Side {
  std::string label;
  std::vector<std::string> argv;
  std::string prep;
  std::vector<std::string> env;  // K=V entries set for this side only
  std::string env_file;
  std::vector<double> wall, cpu;
};

struct Options {
  std::string name = "pair";
  int pairs = 30;
  int warmup = 2;
  std::string cores;
  bool b_over_a = false;
  double bytes = 0;
  bool cpu = false;
  std::string cwd;
  std::string note;
  std::string log;
  bool show_output = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "pair_timer: %s\nusage: pair_timer [options] --a LABEL ARGV... --b LABEL ARGV...\n"
               "       pair_timer [options] --a-sh LABEL 'command' --b-sh LABEL 'command'\n",
               why);
  std::exit(2);
}

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool parse_cores(const std::string& list, cpu_set_t& set) {
  CPU_ZERO(&set);
  std::size_t i = 0;
  while (i < list.size()) {
    char* end = nullptr;
    long first = std::strtol(list.c_str() + i, &end, 10);
    if (end == list.c_str() + i || first < 0) return false;
    long last = first;
    i = static_cast<std::size_t>(end - list.c_str());
    if (i < list.size() && list[i] == '-') {
      last = std::strtol(list.c_str() + i + 1, &end, 10);
      if (end == list.c_str() + i + 1 || last < first) return false;
      i = static_cast<std::size_t>(end - list.c_str());
    }
    for (long c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(static_cast<int>(c), &set);
    if (i < list.size() && list[i++] != ',') return false;
  }
  return CPU_COUNT(&set) > 0;
}

std::vector<std::string> read_env_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    std::perror(("pair_timer: " + path).c_str());
    std::exit(1);
  }
  std::vector<std::string> entries(1);
  for (int c; (c = std::fgetc(file)) != EOF;) {
    if (c == 0)
      entries.emplace_back();
    else
      entries.back().push_back(static_cast<char>(c));
  }
  std::fclose(file);
  std::erase_if(entries, [](const std::string& e) { return e.find('=') == std::string::npos; });
  return entries;
}

// The environment a side's commands see: this process's (or its file's), with
// the side's own entries over it.
std::vector<std::string> side_environment(const Side& side) {
  std::vector<std::string> base;
  if (!side.env_file.empty())
    base = read_env_file(side.env_file);
  else
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
  const auto& own = side.env;
  std::vector<std::string> env;
  for (const auto& entry : base) {
    std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = std::any_of(own.begin(), own.end(), [&](const std::string& o) { return o.rfind(key, 0) == 0; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), own.begin(), own.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct RunResult {
  double start = 0, end = 0, cpu = 0;
};

// The error output of the last run, kept to show when a command fails.
int error_file() {
  char path[] = "/tmp/pair_timer-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    std::perror("pair_timer: mkstemp");
    std::exit(1);
  }
  unlink(path);
  return fd;
}

[[noreturn]] void failed(const Side& side, const std::string& what, int status, int err_fd) {
  std::fprintf(stderr, "pair_timer: %s of %s (%s) ", what.c_str(), side.label.c_str(),
               side.argv.empty() ? "" : side.argv.front().c_str());
  if (WIFEXITED(status))
    std::fprintf(stderr, "exited with %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    std::fprintf(stderr, "was killed by signal %d\n", WTERMSIG(status));
  else
    std::fprintf(stderr, "could not start: %s\n", std::strerror(status));
  if (err_fd >= 0) {
    off_t size = lseek(err_fd, 0, SEEK_END);
    off_t from = size > 4000 ? size - 4000 : 0;
    char buffer[4096];
    ssize_t n = pread(err_fd, buffer, sizeof buffer, from);
    if (n > 0) fwrite(buffer, 1, static_cast<std::size_t>(n), stderr);
  }
  std::exit(1);
}

// Starts argv with posix_spawn (vfork underneath: no copy of this process's
// pages, so the timer adds the same small cost to both sides) and waits.
RunResult run(const Side& side, std::vector<std::string> argv, const std::vector<std::string>& env,
              const Options& options, int err_fd, const char* what) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.show_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ftruncate(err_fd, 0);
    lseek(err_fd, 0, SEEK_SET);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  }
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<std::string> env_copy = env;
  auto argp = pointers(argv);
  auto envp = pointers(env_copy);
  RunResult result;
  pid_t pid = 0;
  result.start = now_seconds();
  int spawned = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) failed(side, what, spawned, -1);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) failed(side, what, errno, -1);
  }
  result.end = now_seconds();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed(side, what, status, options.show_output ? -1 : err_fd);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  result.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  return result;
}

std::vector<std::string> shell(const std::string& command) { return {"/bin/sh", "-c", command}; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds below a second, seconds above: the unit the eye compares best.
std::string duration(double seconds) {
  char text[64];
  if (seconds >= 1)
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  else
    std::snprintf(text, sizeof text, seconds >= 0.1 ? "%.1f ms" : "%.2f ms", seconds * 1e3);
  return text;
}

std::string signed_duration(double seconds) {
  std::string text = duration(seconds < 0 ? -seconds : seconds);
  return (seconds < 0 ? "-" : "+") + text;
}

void parse(int argc, char** argv, Options& options, Side& a, Side& b) {
  int i = 1;
  auto value = [&](const char* flag) -> std::string {
    if (i + 1 >= argc) usage((std::string(flag) + " needs a value").c_str());
    return argv[++i];
  };
  for (; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--a" || flag == "--a-sh") break;
    if (flag == "--name")
      options.name = value("--name");
    else if (flag == "--pairs")
      options.pairs = std::atoi(value("--pairs").c_str());
    else if (flag == "--warmup")
      options.warmup = std::atoi(value("--warmup").c_str());
    else if (flag == "--cores")
      options.cores = value("--cores");
    else if (flag == "--ratio") {
      std::string way = value("--ratio");
      if (way != "a/b" && way != "b/a") usage("--ratio is a/b or b/a");
      options.b_over_a = way == "b/a";
    } else if (flag == "--bytes")
      options.bytes = std::atof(value("--bytes").c_str());
    else if (flag == "--cpu")
      options.cpu = true;
    else if (flag == "--a-prep")
      a.prep = value("--a-prep");
    else if (flag == "--b-prep")
      b.prep = value("--b-prep");
    else if (flag == "--a-env")
      a.env.push_back(value("--a-env"));
    else if (flag == "--b-env")
      b.env.push_back(value("--b-env"));
    else if (flag == "--a-env-file")
      a.env_file = value("--a-env-file");
    else if (flag == "--b-env-file")
      b.env_file = value("--b-env-file");
    else if (flag == "--cwd")
      options.cwd = value("--cwd");
    else if (flag == "--note")
      options.note = value("--note");
    else if (flag == "--log")
      options.log = value("--log");
    else if (flag == "--show-output")
      options.show_output = true;
    else
      usage(("unknown option " + flag).c_str());
  }
  // The sides: A's argv runs up to the `--b`/`--b-sh` that starts B; B's to the end.
  for (Side* side : {&a, &b}) {
    const char* plain = side == &a ? "--a" : "--b";
    const std::string sh = std::string(plain) + "-sh";
    if (i >= argc || (argv[i] != std::string(plain) && argv[i] != sh))
      usage((std::string("expected ") + plain).c_str());
    bool is_shell = argv[i] == sh;
    if (++i >= argc) usage("a side needs a label");
    side->label = argv[i++];
    if (is_shell) {
      if (i >= argc) usage("a shell side needs its command");
      side->argv = shell(argv[i++]);
      continue;
    }
    while (i < argc && !(side == &a && (argv[i] == std::string("--b") || argv[i] == std::string("--b-sh"))))
      side->argv.push_back(argv[i++]);
    if (side->argv.empty()) usage("a side needs a command");
  }
  if (i < argc) usage(("options go before the sides: " + std::string(argv[i])).c_str());
  if (options.pairs < 1 || options.warmup < 0) usage("--pairs must be at least 1 and --warmup at least 0");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  Side a, b;
  parse(argc, argv, options, a, b);
  if (!options.cores.empty()) {
    cpu_set_t set;
    if (!parse_cores(options.cores, set)) usage("--cores takes a list such as 2-7 or 2,4,6");
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("pair_timer: sched_setaffinity");
      return 1;
    }
  }
  std::FILE* log = options.log.empty() ? nullptr : std::fopen(options.log.c_str(), "a");
  if (!options.log.empty() && !log) {
    std::perror(("pair_timer: " + options.log).c_str());
    return 1;
  }
  const int err_fd = error_file();
  const auto env_a = side_environment(a), env_b = side_environment(b);
  auto once = [&](Side& side, const std::vector<std::string>& env, bool timed, int pair) {
    if (!side.prep.empty()) run(side, shell(side.prep), env, options, err_fd, "the preparation");
    RunResult r = run(side, side.argv, env, options, err_fd, "a run");
    if (!timed) return;
    side.wall.push_back(r.end - r.start);
    side.cpu.push_back(r.cpu);
    if (log)
      std::fprintf(
          log, "{\"name\":\"%s\",\"side\":\"%s\",\"pair\":%d,\"start\":%.6f,\"end\":%.6f,\"wall\":%.6f,\"cpu\":%.6f}\n",
          options.name.c_str(), &side == &a ? "A" : "B", pair, r.start, r.end, r.end - r.start, r.cpu);
  };
  // Half the pairs start with A, half with B, in a shuffled order: what the
  // first run of a pair leaves behind (warm caches, a busy disk) falls on
  // both sides alike.
  std::vector<bool> a_first(static_cast<std::size_t>(options.pairs));
  for (std::size_t p = 0; p < a_first.size(); ++p) a_first[p] = p % 2 == 0;
  std::mt19937 random(std::random_device{}());
  std::shuffle(a_first.begin(), a_first.end(), random);
  for (int p = 0; p < options.warmup; ++p) {
    once(a, env_a, false, -1);
    once(b, env_b, false, -1);
  }
  for (int p = 0; p < options.pairs; ++p) {
    if (a_first[static_cast<std::size_t>(p)]) {
      once(a, env_a, true, p);
      once(b, env_b, true, p);
    } else {
      once(b, env_b, true, p);
      once(a, env_a, true, p);
    }
  }
  if (log) std::fclose(log);

  const Side& top = options.b_over_a ? b : a;
  const Side& bottom = options.b_over_a ? a : b;
  const char* way = options.b_over_a ? "B/A" : "A/B";
  const char* diff_way = options.b_over_a ? "B-A" : "A-B";
  std::vector<double> ratios, diffs;
  for (std::size_t p = 0; p < a.wall.size(); ++p) {
    // A throughput ratio is the inverse of the time ratio.
    ratios.push_back(options.bytes > 0 ? bottom.wall[p] / top.wall[p] : top.wall[p] / bottom.wall[p]);
    diffs.push_back(top.wall[p] - bottom.wall[p]);
  }
  auto [least, most] = std::minmax_element(ratios.begin(), ratios.end());
  auto side_text = [&](const Side& side, char letter) {
    std::string text = std::string(1, letter) + " " + side.label + " " + duration(median(side.wall));
    if (options.bytes > 0)
      text += " (" + std::to_string(static_cast<long>(options.bytes / median(side.wall) / 1e6)) + " MB/s)";
    return text;
  };
  std::string line = options.name + ": " + side_text(a, 'A') + ", " + side_text(b, 'B') + " (medians), ";
  char figures[256];
  std::snprintf(figures, sizeof figures, "%sratio %s %.3f [min %.3f, max %.3f], %s %s",
                options.bytes > 0 ? "throughput " : "", way, median(ratios), *least, *most, diff_way,
                signed_duration(median(diffs)).c_str());
  line += figures;
  if (options.cpu) {
    std::vector<double> cpu_ratios;
    for (std::size_t p = 0; p < a.cpu.size(); ++p)
      cpu_ratios.push_back(bottom.cpu[p] > 0 ? top.cpu[p] / bottom.cpu[p] : 0);
    std::snprintf(figures, sizeof figures, ", CPU A %s, B %s, CPU ratio %s %.3f", duration(median(a.cpu)).c_str(),
                  duration(median(b.cpu)).c_str(), way, median(cpu_ratios));
    line += figures;
  }
  line += ", " + std::to_string(options.pairs) + " pairs";
  if (!options.note.empty()) line += " " + options.note;
  std::printf("%s\n", line.c_str());
  return 0;
}
