#pragma once
// A verified charter kept on disk: a folder named after its slug holding
// `charter.json` and `charter.json.sig` byte for byte as they were verified.
// Loading verifies them again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <tl/expected.hpp>

#include "kovlin/kovlin.hpp"

namespace kovlin {

struct CharterFolderError {
  struct Read {
    std::string path, message;
  };
  std::variant<Read, CharterError> value;
};

std::string describe_charter_folder_error(const CharterFolderError& error);

tl::expected<VerifiedCharter, CharterFolderError> load_charter_folder(
    const std::filesystem::path& folder, const TrustRoots& roots, const CharterSchema& schema, std::string_view kind,
    const std::optional<std::string>& environment, std::uint64_t now);

// Creates the folder and replaces `charter.json`, then `charter.json.sig`;
// a written `charter.json` stays when the second write fails. The caller
// passes its process id, which names the temporary files.
tl::expected<void, std::error_code> store_charter_folder(const VerifiedCharter& verified,
                                                         const std::filesystem::path& folder, std::uint32_t process_id);

// Writes the bytes beside the target (its extension replaced by "partial-"
// and the caller's process id) and renames them over it, so a reader sees
// the old file or the new one; a failed write or rename leaves the temporary
// file.
tl::expected<void, std::error_code> write_file_replacing(const std::filesystem::path& path, std::string_view bytes,
                                                         std::uint32_t process_id);

tl::expected<std::string, CharterFolderError> read_charter_file(const std::filesystem::path& folder,
                                                                std::string_view name);

}  // namespace kovlin
