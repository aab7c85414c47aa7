/*
 * Picks the toolchain spec for a directory. It tries, in order, the override argument, a non-empty
 * RUSTUP_TOOLCHAIN, the nearest toolchain file, and last the channel state's default name. The
 * three `choose_toolchain` overloads share the `choose` template and differ only in where the
 * environment and the default name come from. The default name is fetched only when no earlier
 * source decides. Every failure returns as a Result error; errors from the variable and from the
 * default are prefixed with their source.
 */
#include "toolchain/choice.hpp"

#include <fmt/format.h>

#include "toolchain/record.hpp"
#include "toolchain/state.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/quote.hpp"
#include "util/unicode.hpp"

namespace toolchain {

namespace {

// An environment value in double quotes: valid text escaped as every quoted
// value is, and each byte that is not UTF-8 as \xNN.
std::string quote_os_value(std::string_view bytes) {
  // The text in each valid run goes through `util::quote_text`, with that result's first and last
  // characters (its quotes) cut off. Example: the bytes a, 0xFF, b give "a", then \xFF, then "b",
  // so the result is "a\xFF" followed by b, all inside one pair of quotes.
  std::string out = "\"";
  std::size_t run = 0;
  auto flush_run = [&](std::size_t end) {
    std::string quoted = util::quote_text(bytes.substr(run, end - run));
    out.append(quoted, 1, quoted.size() - 2);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    // An ill-formed byte reads as U+FFFD of length 1; U+FFFD itself is longer.
    const auto [c, length] = util::decode_utf8_at(bytes, i);
    // A valid character, or a genuine multi-byte U+FFFD, stays in the current run.
    if (c != 0xFFFD || length != 1) {
      i += length;
      continue;
    }
    // The valid text before the bad byte is emitted first, and the next run starts just after that
    // byte.
    flush_run(i);
    out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes[i]));
    run = ++i;
  }
  // With no bad byte at all, the whole value goes through `quote_text` once.
  flush_run(bytes.size());
  return out + "\"";
}

}  // namespace

namespace {

// The rules above; `default_name` reads the channel state only when no
// argument, variable or file decides.
template <class DefaultName>
util::Result<ToolchainChoice> choose(const fs::path& dir, std::optional<std::string_view> override_name,
                                     const util::Environment& env, DefaultName default_name) {
  if (override_name) {
    auto spec = parse_toolchain_spec(*override_name);
    if (!spec) return util::fail(spec.error());
    return ToolchainChoice{std::move(*spec), {ChoiceSource::Kind::Argument, {}}, std::nullopt};
  }

  // An empty variable counts as unset and falls through to the toolchain file.
  if (auto value = env.nonempty("RUSTUP_TOOLCHAIN")) {
    // The conversion changes the value only when it holds invalid bytes. Such a value is rejected
    // rather than parsed, and the message shows those bytes as \xNN.
    if (util::to_valid_utf8(*value) != *value)
      return util::fail(fmt::format("RUSTUP_TOOLCHAIN is not UTF-8: {}", quote_os_value(*value)));
    auto spec = parse_toolchain_spec(*value);
    if (!spec) return util::fail(fmt::format("RUSTUP_TOOLCHAIN: {}", spec.error()));
    return ToolchainChoice{std::move(*spec), {ChoiceSource::Kind::Environment, {}}, std::nullopt};
  }

  // An error finding the file stops the choice; finding no file falls through to the default.
  auto file = find_toolchain_file(dir);
  if (!file) return util::fail(file.error());
  if (*file) {
    auto& found = **file;
    // Only a choice made by a file carries a `FileRequest`; the other three branches leave it
    // empty.
    FileRequest request{std::move(found.components), std::move(found.targets), found.profile};
    return ToolchainChoice{std::move(found.spec), {ChoiceSource::Kind::File, found.path}, std::move(request)};
  }

  util::Result<std::string> name = default_name();
  if (!name) return util::fail(name.error());
  auto spec = parse_toolchain_spec(*name);
  if (!spec) return util::fail(fmt::format("the default toolchain: {}", spec.error()));
  return ToolchainChoice{std::move(*spec), {ChoiceSource::Kind::Default, {}}, std::nullopt};
}

}  // namespace

util::Result<ToolchainChoice> choose_toolchain(const fs::path& home, const fs::path& dir,
                                               std::optional<std::string_view> override_name) {
  return choose_toolchain(home, dir, override_name, util::process_environment());
}

util::Result<ToolchainChoice> choose_toolchain(const fs::path& home, const fs::path& dir,
                                               std::optional<std::string_view> override_name,
                                               const util::Environment& env) {
  return choose(dir, override_name, env, [&]() -> util::Result<std::string> {
    // The channel state is read from disk only at this point, when no earlier source has decided.
    auto state = load_channel_state(toolchains_dir(home));
    if (!state) return util::fail(state.error());
    return std::move(state->default_name);
  });
}

util::Result<ToolchainChoice> choose_toolchain(const ChannelState& state, const fs::path& dir,
                                               std::optional<std::string_view> override_name,
                                               const util::Environment& env) {
  return choose(dir, override_name, env, [&]() -> util::Result<std::string> { return state.default_name; });
}

std::string format_choice_source(const ChoiceSource& source) {
  switch (source.kind) {
    case ChoiceSource::Kind::Argument:
      return "`+toolchain` argument";
    case ChoiceSource::Kind::Environment:
      return "RUSTUP_TOOLCHAIN";
    case ChoiceSource::Kind::File:
      // The path is shown lossily, so a path that is not valid text still prints.
      return util::os_to_string_lossy(source.file);
    case ChoiceSource::Kind::Default:
      return "default toolchain";
  }
  // A value outside the four kinds yields an empty string.
  return {};
}

}  // namespace toolchain
