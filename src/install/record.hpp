#pragma once
// installs.json in the program home: for every install root, which package
// put which programs into its bin directory, built how. Read and written only
// under <home>/installs.lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "util/error.hpp"

namespace install {

namespace fs = std::filesystem;

struct InstallRecord {
  boost::json::value value;  // {"format": 1, "roots": {...}}
  // Why the file there could not be used (not JSON, another format): it is
  // set aside by the next write rather than lost without a trace.
  std::optional<std::string> damaged;
};

fs::path install_record_path(const fs::path& home);
fs::path install_lock_path(const fs::path& home);

// A missing file, one that is not JSON and one of another format read as the
// fresh record; a file that is there but cannot be read is an error, since
// replacing it would lose what it holds.
util::Result<InstallRecord> read_install_record(const fs::path& home);
util::Result<void> write_install_record(const fs::path& home, const InstallRecord& record);

// A package's source as the record keeps it: every text in it shown through
// the URL redaction, so that a password given in a URL never reaches the disk.
// Nothing fetches from a recorded source again; the record only tells what is
// installed.
boost::json::object recorded_source(const boost::json::object& source);

// True when `recorded` is the record's form of `source`. Both sides are
// compared as the record keeps them, so that an entry written with the
// password still matches.
bool same_source(const boost::json::value& recorded, const boost::json::object& source);

// roots[root][package], or null.
const boost::json::value* package_entry(const boost::json::value& record, std::string_view root,
                                        std::string_view package);

// (program, package) for every text item of each package's bins in `root`,
// in record order.
std::vector<std::pair<std::string, std::string>> bin_owners(const boost::json::value& record, std::string_view root);

// Records `entry` as `package`'s in `root`: the programs it names are taken
// from every other entry of the root first, so a program has one owner.
util::Result<void> record_install(boost::json::value& record, std::string_view root, std::string_view package,
                                  boost::json::object entry);

// Drops `package` from `root`: the root's last entry takes its place.
void remove_entry(boost::json::object& root, std::string_view package);

// The lock file that guards a directory or file: "<name>.lock" beside it.
fs::path lock_file_path(const fs::path& path);

}  // namespace install
