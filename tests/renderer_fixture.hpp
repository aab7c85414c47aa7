#pragma once
// Feeding a recorded Cargo transcript (its standard output and standard
// error as Cargo wrote them) to the renderer through the pipe-copy code, with
// the renderer's output caught in a string.

#include <fcntl.h>

#include <iostream>

#include "cargo_fixture.hpp"
#include "session/cargo_child.hpp"
#include "ui/renderer.hpp"

namespace testing_support {

// Points one of this process's standard streams at a file for the scope.
class Redirect {
 public:
  Redirect(int fd, const fs::path& file) : fd_(fd), saved_(::dup(fd)) {
    std::cout.flush();
    int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(target, fd);
    ::close(target);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_, saved_;
};

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Rendered {
  std::string output;
  ui::RendererResult result;
};

inline void feed_bytes(const std::string& bytes, session::PipeMode mode, const ui::RenderChannel::Sender& sender) {
  TempDir dir;
  std::ofstream(dir / "stream", std::ios::binary) << bytes;
  int fd = ::open((dir / "stream").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  session::forward_pipe(platform::UniqueFd(fd), mode, sender);
}

constexpr std::uint64_t kElapsed = 1'020'000'000;  // shows as [1.02s]

inline ui::FinishInfo finished(int code, std::uint64_t restored = 0) {
  ui::FinishInfo finish;
  finish.exit_code = code;
  finish.elapsed_ns = kElapsed;
  finish.restored = restored;
  return finish;
}

// Standard output first, then standard error, then the finish (when given).
inline Rendered render_transcript(ui::RendererParams params, const std::string& out, const std::string& err,
                                  std::optional<ui::FinishInfo> finish) {
  Rendered rendered;
  params.write = [&](std::string_view text) { rendered.output += text; };
  auto [sender, receiver] = ui::RenderChannel::make();
  feed_bytes(out, session::PipeMode::Lines, sender);
  feed_bytes(err, session::PipeMode::Pieces, sender);
  if (finish) sender.send({ui::RenderInput::Kind::Finished, {}, *finish});
  sender.reset();
  rendered.result = ui::render_cargo_output(receiver, std::move(params));
  return rendered;
}

inline ui::RendererParams build_params(std::string_view command = "build") {
  ui::RendererParams params;
  params.kind = ui::summary_kind(command);
  return params;
}

inline ui::RendererParams command_params(std::string command) {
  ui::RendererParams params;
  params.variant = ui::RenderVariant::Command;
  params.command = std::move(command);
  return params;
}

}  // namespace testing_support
