#pragma once
// Loopback servers for download tests, started and stopped by the tests:
// the fault server (tests/servers/fault_server.py) and nginx with HTTPS from a
// test certificate authority made with openssl.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "support.hpp"
#include "util/json.hpp"

namespace test_servers {

namespace fs = std::filesystem;

// A process started for a test, killed and reaped when it goes.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  bool start(platform::Command command, const fs::path& output) {
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    command.in.kind = platform::Stdio::Null;
    command.out = {platform::Stdio::Fd, fd};
    command.err = {platform::Stdio::Fd, fd};
    auto child = platform::spawn(command);
    ::close(fd);
    if (!child) return false;
    child_ = std::move(*child);
    return true;
  }

  // Started and not yet ended (a server that failed to start ends at once).
  bool running() const { return child_ && platform::is_process_running(static_cast<std::uint32_t>(child_->pid)); }

  void stop() {
    if (!child_) return;
    platform::kill(*child_);
    (void)platform::wait(*child_);
    child_.reset();
  }

 private:
  std::optional<platform::Child> child_;
};

inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& ready) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port nobody listens on right now (for servers that cannot pick their own).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string slurp(const fs::path& path) { return platform::read_file(path).value_or(""); }

// Debian's python3 (the one setup.sh installs) starts much faster than a
// version manager's shim that may come first on PATH.
inline std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// The fault server, serving the files of `root()`; see fault_server.py for
// the faults a query string asks for.
class FaultServer {
 public:
  FaultServer() : root_(dir_ / "root") {
    fs::create_directories(root_);
    auto port_file = dir_ / "port";
    platform::Command command(
        python(), {(testing_support::source_dir() / "tests/servers/fault_server.py").string(), "--root", root_.string(),
                   "--log", (dir_ / "requests.jsonl").string(), "--port-file", port_file.string()});
    if (!process_.start(command, dir_ / "output.txt")) {
      ADD_FAILURE() << "cannot start the fault server";
      return;
    }
    if (!wait_until(std::chrono::seconds(20), [&] { return fs::exists(port_file); })) {
      ADD_FAILURE() << "the fault server did not start: " << slurp(dir_ / "output.txt");
      return;
    }
    port_ = std::stoi(slurp(port_file));
  }

  const fs::path& root() const { return root_; }
  int port() const { return port_; }
  std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}/{}", port_, target); }

  // The requests the server saw, in order.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream lines(slurp(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (auto value = util::parse_json(line); value && value->is_object()) out.push_back(value->as_object());
    }
    return out;
  }

 private:
  testing_support::TempDir dir_;
  fs::path root_;
  ServerProcess process_;
  int port_ = 0;
};

inline bool run_quietly(std::vector<std::string> args) {
  platform::Command command(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  auto result = testing_support::run(command);
  if (result.code != 0) ADD_FAILURE() << args.front() << " failed: " << result.err;
  return result.code == 0;
}

// A certificate authority and a certificate for 127.0.0.1 signed by it.
inline bool make_test_certificates(const fs::path& dir) {
  auto p = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\n"
                                       "extendedKeyUsage=serverAuth\n";
  return run_quietly({"openssl",
                      "req",
                      "-x509",
                      "-new",
                      "-newkey",
                      "ec",
                      "-pkeyopt",
                      "ec_paramgen_curve:prime256v1",
                      "-nodes",
                      "-keyout",
                      p("ca.key"),
                      "-out",
                      p("ca.crt"),
                      "-days",
                      "2",
                      "-subj",
                      "/CN=Zelkorin test CA",
                      "-addext",
                      "basicConstraints=critical,CA:TRUE",
                      "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"}) &&
         run_quietly({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"}) &&
         run_quietly({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                      "-set_serial", "2", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.crt")});
}

// nginx serving `root()` over HTTPS with a certificate from the test CA
// (`ca_file()`); "/redirect?to=URL" answers 302 to URL. `extra` is added to
// the server block (locations of a test's own).
class HttpsServer {
 public:
  explicit HttpsServer(std::string extra = {}) : root_(dir_ / "root"), extra_(std::move(extra)) {
    fs::create_directories(root_);
    fs::create_directories(dir_ / "tmp");
    if (!make_test_certificates(dir_.path())) return;
    // The port chosen may be taken by another test's server before nginx
    // binds it; nginx then gives up on its own. Its pid file, written only
    // once it listens, tells that our nginx holds the port, not someone else.
    const fs::path pid_file = dir_ / "nginx.pid";
    for (int tries = 0; tries < 5 && port_ == 0; ++tries) {
      int port = free_port();
      write_config(port);
      fs::remove(pid_file);
      platform::Command command("nginx", {"-p", dir_.path().string(), "-c", (dir_ / "nginx.conf").string(), "-e",
                                          (dir_ / "error.log").string()});
      if (!process_.start(command, dir_ / "output.txt")) {
        ADD_FAILURE() << "cannot start nginx";
        return;
      }
      wait_until(std::chrono::seconds(30), [&] { return fs::exists(pid_file) || !process_.running(); });
      if (process_.running() && fs::exists(pid_file) && port_open(port))
        port_ = port;
      else
        process_.stop();
    }
    if (port_ == 0) ADD_FAILURE() << "nginx did not start: " << slurp(dir_ / "error.log");
  }

  const fs::path& root() const { return root_; }
  fs::path ca_file() const { return dir_ / "ca.crt"; }
  std::string url(std::string_view target) const { return fmt::format("https://127.0.0.1:{}/{}", port_, target); }
  // One line per request: the request line, then the User-Agent.
  std::string access_log() const { return slurp(dir_ / "access.log"); }
  // One entry per request: "<request line>|<Cache-Control sent>|<status>".
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream lines(slurp(dir_ / "requests.log"));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
  }

 private:
  void write_config(int port) {
    auto d = dir_.path().string();
    std::ofstream(dir_ / "nginx.conf") << fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format requests '$request|$http_user_agent';
  log_format detailed '$request|$http_cache_control|$status';
  access_log {0}/access.log requests;
  access_log {0}/requests.log detailed;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  uwsgi_temp_path {0}/tmp/uwsgi;
  scgi_temp_path {0}/tmp/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.crt;
    ssl_certificate_key {0}/server.key;
    root {2};
    location = /redirect {{ return 302 $arg_to; }}
    {3}
  }}
}}
)",
                                                      d, port, root_.string(), extra_);
  }

  testing_support::TempDir dir_;
  fs::path root_;
  std::string extra_;
  ServerProcess process_;
  int port_ = 0;
};

}  // namespace test_servers
