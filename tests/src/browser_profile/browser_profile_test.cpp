// The browser profile store on real folders: identifiers, the index, folders made 0700 and checked
// without following links, the profile in use, and what a failed index write leaves behind.
#include "browser_profile/browser_profile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/fs.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;
using browser_profile::ProfileStore;
using oxv::Json;

struct BpStore {
  oxv::testing::TempHome home;
  fsys::path root = home.root() / "office";
  ProfileStore store{root};
  fsys::path project(const std::string& p) const { return root / "browser_profiles" / p; }
};

mode_t bp_mode(const fsys::path& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::string bp_error(const oxv::Status& status) { return status ? "" : status.error(); }

TEST(BrowserProfiles, IdentifierRules) {
  const std::string long_ok(160, 'a');
  for (const std::string& good : {std::string("a"), std::string("A1-b.c:d_e"), long_ok, std::string("profiles.json")})
    EXPECT_TRUE(browser_profile::validate_id("profile_id", good)) << good;
  for (const std::string& bad : {std::string(), std::string(161, 'a'), std::string("-a"), std::string("a..b"),
                                 std::string("a/b"), std::string("é"), std::string(".a"), std::string("a b")})
    EXPECT_EQ(bp_error(browser_profile::validate_id("project_id", bad)), "project_id is invalid") << bad;
}

TEST(BrowserProfiles, CreateListRemoveAndResolve) {
  BpStore s;
  // Listing a project that never had a profile creates nothing.
  auto empty = s.store.list("p1");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fsys::exists(s.root));

  const std::string long_name = std::string(125, 'n') + "中文中文中";
  auto first = s.store.create("p1", "work", long_name);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->display_name, std::string(120, 'n'));
  auto spaces = s.store.create("p1", "blank", "   ");
  ASSERT_TRUE(spaces) << spaces.error();
  EXPECT_EQ(spaces->display_name, "   ");
  EXPECT_EQ(s.store.create("p1", "work", "again").error(), "browser profile already exists");
  EXPECT_EQ(s.store.create("p1", "profiles.json", "x").error(), "profile_id conflicts with the profile index file");
  EXPECT_EQ(s.store.create("p1", "x", "").error(), "profile display_name must not be empty");
  EXPECT_EQ(s.store.create("p1", "-x", "x").error(), "profile_id is invalid");
  EXPECT_EQ(s.store.create("a..b", "x", "x").error(), "project_id is invalid");

  for (const auto& dir : {s.root, s.root / "browser_profiles", s.project("p1"), s.project("p1") / "work"})
    EXPECT_EQ(bp_mode(dir), 0700u) << dir;
  const Json index = *oxv::json::parse(oxv::testing::read_file_or_missing(s.project("p1") / "profiles.json"));
  EXPECT_EQ(oxv::testing::read_file_or_missing(s.project("p1") / "profiles.json"), oxv::json::pretty(index));
  EXPECT_EQ(index["schema_version"], "1.0.0");
  EXPECT_EQ(index["project_id"], "p1");
  ASSERT_EQ(index["entries"].size(), 2u);
  EXPECT_EQ(index["entries"][0]["profile_id"], "work");
  EXPECT_TRUE(index["entries"][0]["created_at_ms"].is_number_unsigned());

  // A folder deleted behind the store's back comes back empty through resolve.
  fsys::remove_all(s.project("p1") / "work");
  auto resolved = s.store.resolve("p1", "work");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(*resolved, oxv::fs::canonical(s.project("p1") / "work").value());
  EXPECT_EQ(s.store.resolve("p1", "nope").error(), "browser profile not found");

  // The profile in use is refused, also when the active folder is named through a link.
  fsys::create_directory_symlink(s.project("p1") / "work", s.home.root() / "active-link");
  EXPECT_EQ(bp_error(s.store.remove("p1", "work", s.home.root() / "active-link")), "browser_profile_in_use");
  EXPECT_TRUE(fsys::exists(s.project("p1") / "work"));
  EXPECT_TRUE(s.store.remove("p1", "work", s.project("p1") / "blank"));
  EXPECT_FALSE(fsys::exists(s.project("p1") / "work"));
  // An entry whose folder is gone is removed cleanly; the last removal leaves an empty index.
  fsys::remove_all(s.project("p1") / "blank");
  EXPECT_TRUE(s.store.remove("p1", "blank", std::nullopt));
  EXPECT_EQ(bp_error(s.store.remove("p1", "blank", std::nullopt)), "browser profile not found");
  EXPECT_EQ(oxv::json::parse(oxv::testing::read_file_or_missing(s.project("p1") / "profiles.json"))->at("entries"),
            Json::array());
}

TEST(BrowserProfiles, UntrustedIndexesAndFolders) {
  BpStore s;
  ASSERT_TRUE(s.store.create("p1", "a", "A"));
  ASSERT_TRUE(s.store.create("p2", "b", "B"));
  const fsys::path index = s.project("p1") / "profiles.json";
  const std::string good = oxv::testing::read_file_or_missing(index);

  const std::pair<std::string, std::string> bad_indexes[] = {
      {R"({"schema_version":"2.0.0","project_id":"p1","entries":[]})", "unsupported browser profile index schema version"},
      {R"({"schema_version":"1.0.0","project_id":"p2","entries":[]})", "browser profile index project_id mismatch"},
      {R"({"schema_version":"1.0.0","project_id":"p1","entries":[{"profile_id":"a","display_name":"A","created_at_ms":1.5}]})",
       "decode browser profile index failed: "},
      {"{", "decode browser profile index failed: "},
  };
  for (const auto& [text, error] : bad_indexes) {
    oxv::testing::write_file(index, text);
    auto listed = s.store.list("p1");
    ASSERT_FALSE(listed) << text;
    EXPECT_TRUE(listed.error().starts_with(error)) << listed.error();
  }

  // A linked index is refused by every operation.
  fsys::remove(index);
  oxv::testing::write_file(s.home.root() / "elsewhere.json", good);
  fsys::create_symlink(s.home.root() / "elsewhere.json", index);
  EXPECT_EQ(s.store.list("p1").error(), "browser profile index is not a trusted file");
  EXPECT_EQ(s.store.create("p1", "c", "C").error(), "browser profile index is not a trusted file");
  EXPECT_EQ(bp_error(s.store.remove("p1", "a", std::nullopt)), "browser profile index is not a trusted file");
  fsys::remove(index);
  oxv::testing::write_file(index, good);

  // A linked profile folder: nothing behind it is deleted.
  const fsys::path outside = s.home.root() / "outside";
  oxv::testing::write_file(outside / "keep.txt", "k");
  fsys::remove_all(s.project("p1") / "a");
  fsys::create_directory_symlink(outside, s.project("p1") / "a");
  const std::string untrusted = "browser profile storage path is not a trusted directory: " +
                                (oxv::fs::canonical(s.project("p1")).value() / "a").string();
  EXPECT_EQ(bp_error(s.store.remove("p1", "a", std::nullopt)), untrusted);
  EXPECT_EQ(s.store.resolve("p1", "a").error(), untrusted);
  EXPECT_TRUE(fsys::exists(outside / "keep.txt"));

  // An existing folder keeps its mode.
  fsys::permissions(s.root / "browser_profiles", fsys::perms(0755));
  ASSERT_TRUE(s.store.create("p2", "c", "C"));
  EXPECT_EQ(bp_mode(s.root / "browser_profiles"), 0755u);
}

TEST(BrowserProfiles, FailedIndexWriteKeepsATakenOverFolder) {
  BpStore s;
  ASSERT_TRUE(s.store.create("p1", "a", "A"));
  // An earlier profile's data without an entry: taken over by the next create of that id.
  oxv::testing::write_file(s.project("p1") / "old" / "Cookies", "c");
  const std::string before = oxv::testing::read_file_or_missing(s.project("p1") / "profiles.json");
  const std::string out = oxv::testing::run_in_child(
      [&] {
        ::chmod(s.project("p1").c_str(), 0500);
        ProfileStore store(s.root);
        auto created = store.create("p1", "old", "Old");
        return created ? std::string("created") : created.error();
      },
      /*unprivileged=*/true, s.root);
  EXPECT_TRUE(out.starts_with("write browser profile index failed: ")) << out;
  EXPECT_EQ(oxv::testing::read_file_or_missing(s.project("p1") / "old" / "Cookies"), "c");
  EXPECT_EQ(oxv::testing::read_file_or_missing(s.project("p1") / "profiles.json"), before);
}

}  // namespace
