// Relink records: what the capture writes after a full compile that kept its
// objects, what a later run checks before it links them again, and the
// quick-unit markers that keep small units off that path.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "artifact_cache/relink.hpp"
#include "support.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace {

using namespace testing_support;
namespace ac = artifact_cache;
namespace json = boost::json;

// A linked workspace unit `app-1` in `<root>/out`, compiled from src/main.rs,
// whose driver kept two objects and wrote a link step naming them.
struct KeptUnit {
  // Every path the test touches lies under this directory: the source, the out directory and the
  // artifacts directory.
  TempDir root;
  ac::CacheKey key;
  ac::UnitEnv env;
  // src/main.rs is the unit's one input: capture lists it in the object stage's manifest, refuses
  // when it is gone, and prepare_relink refuses a record once it is edited.
  ac::DepInfo dep_info{{}, std::vector<std::string>{"src/main.rs"}};

  KeptUnit() {
    key.artifacts_dir = root / "artifacts";
    // key and object_key are distinct 32-character strings; object_key names the manifest file
    // under artifacts/m.
    key.key = std::string(32, 'a');
    key.object_key = std::string(32, 'b');
    key.out_dir = root / "out";
    key.stem = "app-1";
    key.cwd = root.path();
    key.workspace_unit = true;
    key.links = true;
    env.cwd = root.path();
    // The out directory has to exist, and capture records its path; the kept objects live in a
    // directory derived from the key instead.
    fs::create_directories(key.out_dir);
    EXPECT_TRUE(util::write_bytes(root / "src/main.rs", "fn main() {}\n"));
    // The link step names exactly the two kept objects, each once, in the form names produces.
    write_rlink(names("app-1.a.rcgu.o") + names("app-1.b.rcgu.o"));
    // Each kept object's content is its own name, so the two differ.
    for (const char* object : {"app-1.a.rcgu.o", "app-1.b.rcgu.o"})
      EXPECT_TRUE(util::write_bytes(kept() / object, object));
  }
  fs::path kept() const { return ac::kept_objects_dir(key); }
  // Frames an object's full path under out_dir between a 0x01 and a 0x02 byte, the form in which
  // these tests write object names into the link step.
  std::string names(const std::string& object) const { return "\x01" + key.out_dir.string() + "/" + object + "\x02"; }
  void write_rlink(const std::string& bytes) { EXPECT_TRUE(util::write_bytes(ac::rlink_path(key), bytes)); }
  std::optional<std::string> capture() {
    // Capture is given a time one second (1'000'000'000 ns) after now, and returns nullopt when it
    // wrote a record or the reason it did not.
    return ac::capture_relink(key, dep_info, util::now_unix_ns() + 1'000'000'000, env);
  }
  // The read result is dereferenced unchecked, so this is called only once a record exists.
  json::object record() const { return util::read_json_file(ac::relink_record_path(key))->as_object(); }
  void write_record(const json::object& record) { EXPECT_TRUE(util::write_json(ac::relink_record_path(key), record)); }
};

TEST(RelinkCapture, RecordsTheKeptFilesAndTheObjectStage) {
  KeptUnit unit;
  // Each object named twice: a set of two names, counted four times.
  unit.write_rlink(unit.names("app-1.a.rcgu.o") + unit.names("app-1.b.rcgu.o") + unit.names("app-1.a.rcgu.o") +
                   unit.names("app-1.b.rcgu.o"));
  // A kept file the link step never names is still recorded, after the named objects.
  ASSERT_TRUE(util::write_bytes(unit.kept() / "extra.dwo", "not named, stamped all the same"));
  EXPECT_EQ(unit.capture(), std::nullopt);
  auto record = unit.record();
  EXPECT_EQ(record.at("out_dir").as_string(), unit.key.out_dir.string());
  std::vector<std::string> names;
  for (const auto& file : record.at("files").as_array()) names.emplace_back(file.as_array()[0].as_string());
  // The link step comes first, then each named object once, then the unnamed file.
  EXPECT_EQ(names, (std::vector<std::string>{"app-1.rlink", "app-1.a.rcgu.o", "app-1.b.rcgu.o", "extra.dwo"}));
  // The object stage's manifest lies at artifacts/m/<object_key>.json, with no environment
  // dependencies and src/main.rs as its only input.
  auto manifest = util::read_json_file(unit.key.artifacts_dir / "m" / (*unit.key.object_key + ".json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(util::json_compact(*manifest), R"({"env_deps":[],"inputs":["src/main.rs"]})");

  // The record fits: the objects are put back and the relink may run.
  fs::remove(unit.key.out_dir / "app-1.a.rcgu.o");
  // With a fitting record prepare_relink returns the link step's path and puts the missing object
  // back as a hard link to the kept copy, which then has two links.
  EXPECT_EQ(ac::prepare_relink(unit.key, unit.env), ac::rlink_path(unit.key));
  EXPECT_TRUE(fs::exists(unit.key.out_dir / "app-1.a.rcgu.o"));
  EXPECT_EQ(fs::hard_link_count(unit.kept() / "app-1.a.rcgu.o"), 2u);
  // After the relink record and objects are as they were: it can relink again.
  EXPECT_EQ(ac::prepare_relink(unit.key, unit.env), ac::rlink_path(unit.key));
}

TEST(RelinkCapture, EveryReasonNotToRecord) {
  struct Case {
    const char* name;
    std::function<void(KeptUnit&)> setup;
    std::string reason_start;
  };
  std::vector<Case> cases = {
      {"no object stage", [](KeptUnit& u) { u.key.object_key.reset(); }, "not relinkable"},
      {"another directory's object",
       [](KeptUnit& u) {
         // A third, unframed path outside out_dir is enough to refuse the whole record.
         u.write_rlink(u.names("app-1.a.rcgu.o") + u.names("app-1.b.rcgu.o") + "/elsewhere/x.rcgu.o");
       },
       "names object files other than this unit's"},
      {"no object at all", [](KeptUnit& u) { u.write_rlink("nothing here"); }, "names object files other than"},
      {"an object not kept", [](KeptUnit& u) { fs::remove(u.kept() / "app-1.b.rcgu.o"); },
       "names app-1.b.rcgu.o, which was not kept"},
      {"no objects directory", [](KeptUnit& u) { fs::remove_all(u.kept()); }, "the driver kept no objects ("},
      {"no link step", [](KeptUnit& u) { fs::remove(ac::rlink_path(u.key)); }, "is unreadable: "},
      {"an input gone", [](KeptUnit& u) { fs::remove(u.root / "src/main.rs"); }, "input src/main.rs is unreadable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptUnit unit;
    EXPECT_EQ(unit.capture(), std::nullopt);  // a record from an earlier compile
    c.setup(unit);
    auto reason = unit.capture();
    ASSERT_TRUE(reason);
    // Reasons match as substrings, so each case gives only the distinctive part.
    EXPECT_NE(reason->find(c.reason_start), std::string::npos) << *reason;
    // A failed capture leaves no record; one that never started keeps the old.
    EXPECT_EQ(fs::exists(ac::relink_record_path(unit.key)), !unit.key.object_key.has_value() ? true : false);
  }
}

TEST(RelinkPrepare, ARecordThatDoesNotFitIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void(KeptUnit&)> change;
    bool used;
  };
  // Turns an edit of the stored record into a change: read what capture wrote, apply the edit,
  // write it back.
  auto edit_record = [](std::function<void(json::object&)> edit) {
    return [edit](KeptUnit& u) {
      auto record = u.record();
      edit(record);
      u.write_record(record);
    };
  };
  auto files = [](json::object& r) -> json::array& { return r.at("files").as_array(); };
  // Each files entry must hold at least two strings and a bare file name: one string, .. or a name
  // with a separator is refused, while a third string still leaves the record usable.
  std::vector<Case> cases = {
      {"as captured", [](KeptUnit&) {}, true},
      {"moved build directory", edit_record([](json::object& r) { r["out_dir"] = "/moved/out"; }), false},
      {"edited source", [](KeptUnit& u) { ASSERT_TRUE(util::write_bytes(u.root / "src/main.rs", "fn main() { }\n")); },
       false},
      {"touched object",
       [](KeptUnit& u) {
         // A kept object whose modification time moved three seconds no longer fits the record.
         fs::last_write_time(u.kept() / "app-1.b.rcgu.o",
                             fs::last_write_time(u.kept() / "app-1.b.rcgu.o") + std::chrono::seconds(3));
       },
       false},
      {"no quick check without an object stage", [](KeptUnit& u) { u.key.object_key.reset(); }, false},
      {"empty files", edit_record([&](json::object& r) { files(r).clear(); }), false},
      {"an element of one string", edit_record([&](json::object& r) { files(r)[1] = json::array{"app-1.a.rcgu.o"}; }),
       false},
      {"an element of three strings", edit_record([&](json::object& r) { files(r)[1].as_array().push_back("more"); }),
       true},
      {"a name with a separator",
       edit_record([&](json::object& r) { files(r)[1].as_array()[0] = "../app-1.a.rcgu.o"; }), false},
      {"a name that climbs", edit_record([&](json::object& r) { files(r)[1].as_array()[0] = ".."; }), false},
      {"mistyped key", edit_record([](json::object& r) { r["key2"] = 7; }), false},
      {"cut short", [](KeptUnit& u) { ASSERT_TRUE(util::write_bytes(ac::relink_record_path(u.key), R"({"key2":")")); },
       false},
      {"manifest gone", [](KeptUnit& u) { fs::remove_all(u.key.artifacts_dir / "m"); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeptUnit unit;
    ASSERT_EQ(unit.capture(), std::nullopt);
    c.change(unit);
    // Only whether the record is used is checked, after a successful capture and the case's
    // change.
    EXPECT_EQ(ac::prepare_relink(unit.key, unit.env).has_value(), c.used);
  }
}

TEST(RelinkFiles, ClearingRemovesAllThreeAndMarkersComeAndGo) {
  KeptUnit unit;
  ASSERT_EQ(unit.capture(), std::nullopt);
  // Clearing removes the record, the link step and the whole kept-objects directory.
  ac::clear_relink_files(unit.key);
  for (const auto& path : {ac::relink_record_path(unit.key), ac::rlink_path(unit.key), unit.kept()})
    EXPECT_FALSE(fs::exists(path)) << path;
  ac::clear_relink_files(unit.key);  // nothing there: no error

  EXPECT_FALSE(ac::has_quick_marker(unit.key));
  ASSERT_TRUE(ac::write_quick_marker(unit.key));
  EXPECT_TRUE(ac::has_quick_marker(unit.key));
  auto other = unit.key;
  // Markers belong to one stem: the same key with stem app-2 has none.
  other.stem = "app-2";
  EXPECT_FALSE(ac::has_quick_marker(other));
  ac::remove_quick_marker(unit.key);
  EXPECT_FALSE(ac::has_quick_marker(unit.key));
}

}  // namespace
