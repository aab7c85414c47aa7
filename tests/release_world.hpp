#pragma once
// A release server as the test builds of the program see it: nginx over
// HTTPS on 127.0.0.1, publishing a charter anchored at its own URL, a
// schema "5" release manifest and their signature files, all signed at test
// time with a release key that the build directory's root keys (the ones the
// test builds trust) certify; and a real .tar.gz of the build that reports
// 9.9.9, with its wrapper, under "zelkorin/".

#include <sys/stat.h>

#include <ctime>
#include <map>

#include <fmt/format.h>

#include "kovlin/json_reader.hpp"
#include "kovlin_charters.hpp"
#include "kovlin_world.hpp"
#include "servers/servers.hpp"
#include "support.hpp"
#include "util/sha256.hpp"

namespace release_world {

namespace fs = std::filesystem;
using kovlin_fixture::OpensslKey;
using kovlin_fixture::World;

inline fs::path test_release_dir() { return testing_support::bin_dir() / "test-release"; }
// The test builds: the project's version, and 9.9.9, each trusting the
// roots of test_release_dir().
inline fs::path current_build() { return testing_support::bin_dir() / "zelko-test-release-current"; }
inline fs::path newer_build() { return testing_support::bin_dir() / "zelko-test-release-9.9.9"; }
inline fs::path wrapper_build() { return testing_support::bin_dir() / "zelko-rustc-wrapper"; }

inline std::uint64_t now_s() { return static_cast<std::uint64_t>(std::time(nullptr)); }

inline std::string sha256_of(const fs::path& path) { return util::file_sha256_hex(path).value_or(""); }

// A program as a release holds it: a copy without its debugging sections,
// so that archives stay small and quick to pack.
inline void stripped_copy(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  kovlin_fixture::tool("strip", {"--strip-debug", "-o", to.string(), from.string()});
}

// The archive's top directory and its programs.
struct ArchiveContent {
  std::string top = "zelkorin";
  fs::path program = newer_build();
};

// Packs a release archive: <top>/zelko and <top>/zelko-rustc-wrapper.
inline void make_archive(const fs::path& scratch, const fs::path& archive, const ArchiveContent& content = {}) {
  const fs::path stage = scratch / ("stage-" + archive.filename().string());
  fs::remove_all(stage);
  stripped_copy(content.program, stage / content.top / "zelko");
  stripped_copy(wrapper_build(), stage / content.top / "zelko-rustc-wrapper");
  fs::create_directories(archive.parent_path());
  kovlin_fixture::tool("tar", {"-C", stage.string(), "-czf", archive.string(), content.top});
  fs::remove_all(stage);
}

inline kovlin_fixture::CertificateFields valid_certificate() {
  kovlin_fixture::CertificateFields fields;
  fields.issued_at = now_s() - 3600;
  fields.not_after = now_s() + 86400;
  return fields;
}

struct CharterFields {
  std::string kind = "releases";
  std::optional<std::string> anchor;  // the server's URL when unset
  kovlin_fixture::CertificateFields certificate = valid_certificate();
};

// The three roots the test builds trust, and a release key certified by two.
class Publisher {
 public:
  explicit Publisher(const fs::path& scratch)
      : root1_(scratch, "root1", std::string(8, '\x11'), test_release_dir() / "root1.pem"),
        root2_(scratch, "root2", std::string(8, '\x22'), test_release_dir() / "root2.pem"),
        release_(scratch, "release", kovlin_fixture::from_hex("5151515151515151")) {}

  // A signature file over the document: one certificate for the release key.
  std::string envelope(const std::string& format, const std::string& member, const std::string& document,
                       kovlin_fixture::CertificateFields fields) const {
    std::string entry = World::entry(World::certificate(release_, fields), {&root1_, &root2_});
    return "{\"format\":\"" + format + "\",\"certificates\":[" + entry + "],\"" + member + "\":{\"key_id\":\"" +
           World::id(release_) + "\",\"signature\":\"" + release_.sign(document) + "\"}}";
  }

 private:
  OpensslKey root1_, root2_, release_;
};

struct ManifestRelease {
  std::string version = "9.9.9";
  std::string name = "zelkorin-9.9.9-linux-x86_64.tar.gz";
  std::string path;                   // the archive's URL on the server when empty
  std::optional<std::string> sha256;  // the archive's when unset
  std::optional<std::uint64_t> size;  // the archive's when unset
};

// nginx with the release files; "/slow/" serves the same files at 64 KiB a second.
class ReleaseServer {
 public:
  ReleaseServer()
      : https_("location /slow/ { rewrite ^/slow/(.*)$ /$1 break; limit_rate 64k; }"), publisher_(dir_.path()) {}

  std::string server() const { return https_.url("").substr(0, https_.url("").size() - 1); }
  std::string manifest_url() const { return server() + "/zelkorin/manifest.json"; }
  const test_servers::HttpsServer& https() const { return https_; }
  const fs::path& root() const { return https_.root(); }
  fs::path ca_file() const { return https_.ca_file(); }

  void publish_charter(const CharterFields& fields = {}) {
    using namespace kovlin_fixture;
    auto members = releases_members();
    members = with(members, "anchor", kovlin::json_quote(fields.anchor.value_or(server())));
    members = with(members, "kind", kovlin::json_quote(fields.kind));
    members = with(members, "issued_at", std::to_string(now_s() - 3600));
    members =
        with(members, "locations", "{\"manifest\":" + kovlin::json_quote(server() + "/{app_id}/manifest.json") + "}");
    if (fields.kind == "orval")
      members = with(members, "locations",
                     "{\"manifest\":\"" + server() + "/m/{manifest_version}\",\"latest\":\"" + server() +
                         "/latest\",\"definition\":\"" + server() + "/d/{kind}/{urn_hash}/{version}\"}");
    const std::string charter = document(members);
    write("charter.json", charter);
    write("charter.json.sig", publisher_.envelope(CHARTER_FORMAT, "charter_signature", charter, fields.certificate));
  }

  // The manifest naming `latest` as the release channel's newest, and its signature.
  void publish_manifest(const ManifestRelease& latest, const std::string& channel = "release") {
    const fs::path archive = root() / "zelkorin" / latest.name;
    const std::string url = latest.path.empty() ? server() + "/zelkorin/" + latest.name : latest.path;
    const std::string sha = latest.sha256.value_or(fs::exists(archive) ? sha256_of(archive) : std::string(64, '0'));
    const std::uint64_t size = latest.size.value_or(fs::exists(archive) ? fs::file_size(archive) : 0);
    const std::string manifest = fmt::format(
        R"({{"schemaVersion":"5","appId":"zelkorin","channels":{{"{}":{{"latestVersion":"{}","versions":{{"{}":{{"platforms":{{"linux-x86_64":{{"installers":[{{"type":"targz","name":"{}","path":"{}","sha256":"{}","size":{}}}]}}}}}}}}}}}}}})",
        channel, latest.version, latest.version, latest.name, url, sha, size);
    write("zelkorin/manifest.json", manifest);
    write("zelkorin/manifest.json.sig",
          publisher_.envelope(kovlin_fixture::MANIFEST_FORMAT, "manifest_signature", manifest, valid_certificate()));
  }

  // The 9.9.9 release: its archive, the charter and the manifest.
  void publish_release(const ArchiveContent& content = {}, ManifestRelease latest = {}) {
    make_archive(dir_.path(), root() / "zelkorin" / latest.name, content);
    publish_charter();
    publish_manifest(latest);
  }

  void write(const std::string& relative, const std::string& bytes) const {
    fs::create_directories((root() / relative).parent_path());
    kovlin_fixture::write_file(root() / relative, bytes);
  }

 private:
  testing_support::TempDir dir_;
  test_servers::HttpsServer https_;
  Publisher publisher_;
};

}  // namespace release_world
