#include "kovlin/charter_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace kovlin {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The folder's name as UTF-8 text: its last component, a final separator or
// "." aside; the empty text when there is none ("..", a root) or it is not
// UTF-8.
std::string folder_name(const fs::path& folder) {
  std::string name;
  for (const auto& component : folder.relative_path()) {
    if (!component.empty() && component != ".") name = component.string();
  }
  if (name == "..") return {};
  std::size_t i = 0;
  while (i < name.size()) {
    const auto byte = static_cast<unsigned char>(name[i]);
    const std::size_t length = byte < 0x80           ? 1
                               : (byte >> 5) == 0x6  ? 2
                               : (byte >> 4) == 0xe  ? 3
                               : (byte >> 3) == 0x1e ? 4
                                                     : 0;
    if (length == 0 || i + length > name.size()) return {};
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(name[i + k]) >> 6) != 0x2) return {};
    }
    i += length;
  }
  return name;
}

}  // namespace

std::string describe_charter_folder_error(const CharterFolderError& error) {
  if (const auto* read = std::get_if<CharterFolderError::Read>(&error.value)) {
    return "cannot read " + read->path + ": " + read->message;
  }
  return describe_charter_error(std::get<CharterError>(error.value));
}

tl::expected<std::string, CharterFolderError> read_charter_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  auto failed = [&] {
    return tl::unexpected(CharterFolderError{CharterFolderError::Read{path.string(), last_error().message()}});
  };
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return failed();
  std::string bytes;
  char buffer[16384];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, n);
  if (std::ferror(file.get())) return failed();
  return bytes;
}

tl::expected<VerifiedCharter, CharterFolderError> load_charter_folder(const fs::path& folder, const TrustRoots& roots,
                                                                      const CharterSchema& schema,
                                                                      std::string_view kind,
                                                                      const std::optional<std::string>& environment,
                                                                      std::uint64_t now) {
  auto document = read_charter_file(folder, "charter.json");
  if (!document) return tl::unexpected(std::move(document.error()));
  auto signature = read_charter_file(folder, "charter.json.sig");
  if (!signature) return tl::unexpected(std::move(signature.error()));
  const CharterExpectation expectation{std::string(kind), std::nullopt, environment};
  auto verified = verify_charter(*document, *signature, roots, schema, expectation, now);
  if (!verified) return tl::unexpected(CharterFolderError{std::move(verified.error())});
  const std::string name = folder_name(folder);
  if (name != verified->charter.slug) {
    return tl::unexpected(CharterFolderError{
        CharterError{CharterError::FolderSlug{verified->charter.anchor, verified->charter.slug, name}}});
  }
  return std::move(*verified);
}

tl::expected<void, std::error_code> store_charter_folder(const VerifiedCharter& verified, const fs::path& folder,
                                                         std::uint32_t process_id) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(ec);
  if (auto written = write_file_replacing(folder / "charter.json", verified.document, process_id); !written)
    return written;
  return write_file_replacing(folder / "charter.json.sig", verified.signature, process_id);
}

tl::expected<void, std::error_code> write_file_replacing(const fs::path& path, std::string_view bytes,
                                                         std::uint32_t process_id) {
  fs::path temporary = path;
  temporary.replace_extension("partial-" + std::to_string(process_id));
  {
    File file(std::fopen(temporary.c_str(), "wb"));
    if (!file) return tl::unexpected(last_error());
    if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) return tl::unexpected(last_error());
    if (std::fclose(file.release()) != 0) return tl::unexpected(last_error());
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return tl::unexpected(ec);
  return {};
}

}  // namespace kovlin
