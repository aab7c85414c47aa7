#include "discover/machine.hpp"

#include <string>

#include <boost/json/value.hpp>

#include "platform/machine.hpp"
#include "util/env.hpp"
#include "util/sha256.hpp"
#include "util/unicode.hpp"

namespace discover {
namespace {

// PROCESSOR_IDENTIFIER names the processor where the system sets it (and lets
// a user name it where the system does not); elsewhere the system's own
// description of its processor does.
std::optional<std::string> processor_model(const util::Environment& env) {
  auto identifier = env.nonempty("PROCESSOR_IDENTIFIER");
  if (identifier && util::to_valid_utf8(*identifier) == *identifier) return identifier;
  return platform::cpu_model();
}

}  // namespace

boost::json::object machine_fingerprint(const std::optional<std::filesystem::path>& build_dir) {
  return machine_fingerprint(build_dir, util::process_environment());
}

boost::json::object machine_fingerprint(const std::optional<std::filesystem::path>&, const util::Environment& env) {
  std::string_view os = platform::os_name();
  std::string_view arch = platform::arch_name();
  auto model = processor_model(env);
  auto cpus = platform::available_processors();
  std::string cpus_text = cpus ? std::to_string(*cpus) : std::string();

  boost::json::object record;
  record["os"] = os;
  record["arch"] = arch;
  record["cpu_model"] = model ? boost::json::value(*model) : boost::json::value(nullptr);
  record["logical_cpus"] = cpus ? boost::json::value(std::uint64_t{*cpus}) : boost::json::value(nullptr);
  record["memory_bytes"] = nullptr;
  record["filesystem"] = nullptr;
  record["ci"] = util::is_ci(env);
  record["class"] = util::short_digest({os, arch, model.value_or(""), cpus_text, ""}).substr(0, 12);
  boost::json::object unavailable;
  if (!model) unavailable["cpu_model"] = "not exposed on this platform";
  unavailable["memory_bytes"] = "not exposed on this platform";
  unavailable["filesystem"] = "build directory unknown or filesystem type not exposed";
  record["unavailable"] = std::move(unavailable);
  return record;
}

}  // namespace discover
