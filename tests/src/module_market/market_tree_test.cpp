// The market tree on disk: record files, name rules and path guards, the listing and location of
// market modules and the installed-module index built from them, on real trees made here.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "module_market/market_lookup.h"
#include "module_market/market_records.h"
#include "module_market/store.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;
using oxv::testing::install_market_module;
using oxv::testing::market_receipt;
using oxv::testing::TempHome;
using oxv::testing::write_file;

// Turns a Status into text, so one EXPECT_EQ can check success or the exact error wording.
std::string mt_error(const oxv::Status& status) { return status ? "ok" : status.error(); }

// Every entry below `root` with its kind and size, to show that a read changed nothing.
std::map<std::string, std::string> mt_snapshot(const fsys::path& root) {
  // Keyed by path, so two snapshots compare equal whatever order the directory iterator returns
  // entries in.
  std::map<std::string, std::string> out;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    // Describes the entry itself, so a symlink is recorded as a link and not as the directory it
    // points to.
    const auto status = it->symlink_status();
    std::string kind = std::to_string(static_cast<int>(status.type()));
    // The content of a regular file is part of its value. Other kinds get the type number alone:
    // opening a FIFO here would block until a writer appeared, and some trees below contain one.
    if (fsys::is_regular_file(status)) kind += ":" + oxv::testing::read_file(it->path());
    out[it->path().string()] = kind;
  }
  return out;
}

TEST(MarketRecords, NamesAndGuards) {
  for (const char* ok : {"com.example.tool", "a-b_c.9"}) {
    EXPECT_EQ(mt_error(module_market::validate_market_module_id(ok)), "ok") << ok;
  }
  EXPECT_EQ(mt_error(module_market::validate_market_version("1.0.0+build.7")), "ok");
  // The last entry was accepted as a version just above: a plus sign is legal in a version but not
  // in a module id.
  for (const char* bad : {"", ".", "..", "a/b", "é", "a b", "1.0.0+build.7"}) {
    EXPECT_EQ(mt_error(module_market::validate_market_module_id(bad)),
              std::string("invalid market module id ") + oxv::json::compact(Json(bad)));
  }
  // The message shows the rejected text as a JSON string, so the quote inside a"b comes out
  // escaped.
  EXPECT_EQ(mt_error(module_market::validate_market_version("a\"b")), "invalid market package version \"a\\\"b\"");

  // The third argument is a label that opens the error message.
  EXPECT_EQ(mt_error(module_market::ensure_inside_market_root("/s/market", "/s/market/x", "l")), "ok");
  // The root itself is refused, so a path has to lie strictly below it.
  EXPECT_EQ(mt_error(module_market::ensure_inside_market_root("/s/market", "/s/market", "l")),
            "l /s/market escapes market root /s/market");
  // As plain text /s/market2/x begins with /s/market, so a bare string prefix test would wrongly
  // accept it. The match has to end at a path separator.
  EXPECT_EQ(mt_error(module_market::ensure_inside_market_root("/s/market", "/s/market2/x", "l")),
            "l /s/market2/x escapes market root /s/market");

  TempHome home;
  const fsys::path dir = home.root() / "real";
  fsys::create_directories(dir);
  // The link leads to a real directory, so a check that followed links would accept it.
  fsys::create_directory_symlink(dir, home.root() / "link");
  EXPECT_EQ(mt_error(module_market::ensure_regular_directory(dir, "module directory")), "ok");
  EXPECT_EQ(mt_error(module_market::ensure_regular_directory(home.root() / "link", "module directory")),
            "module directory " + (home.root() / "link").string() + " is not a regular directory");
}

TEST(MarketRecords, RecordsMarkersAndCompensation) {
  TempHome home;
  // No step here creates this directory, so the first write_json_atomic has to make the missing
  // parents.
  const fsys::path module = home.root() / "market" / "tool_pack" / "com.x";
  auto first = *oxv::decode<module_market::InstalledModuleReceipt>(market_receipt("com.x", "tool_pack", "1.0.0"));
  auto second = first;
  second.version = "2.0.0";
  ASSERT_TRUE(module_market::write_json_atomic(module / "active.json", first.to_json_value()));
  // Writes over an existing file, which must end up holding the second receipt whole.
  ASSERT_TRUE(module_market::write_json_atomic(module / "active.json", second.to_json_value()));
  EXPECT_EQ(oxv::testing::read_file(module / "active.json"), oxv::json::pretty(second.to_json_value()));
  // One entry is left after two writes, so no temporary file stays beside active.json.
  EXPECT_EQ(std::distance(fsys::directory_iterator(module), fsys::directory_iterator()), 1);

  module_market::MarketInstallTransaction marker{"1.0.0", false, second, std::nullopt};
  // A marker without a previous receipt writes the key as null instead of leaving it out. The
  // reader below also takes a missing key as no previous receipt.
  EXPECT_NE(oxv::json::pretty(marker.to_json_value()).find("\"previous\": null"), std::string::npos);
  Json no_previous = marker.to_json_value();
  no_previous.erase("previous");
  auto read = module_market::transaction_from_json_text(oxv::json::compact(no_previous));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_FALSE(read->previous.has_value());
  Json receipt = market_receipt("com.x", "tool_pack", "1.0.0");
  // Unlike previous in the marker, this key is required: a receipt without it fails to decode.
  receipt.erase("last_used_at");
  EXPECT_EQ(module_market::receipt_from_json_text(oxv::json::compact(receipt)).error(),
            "missing field `last_used_at`");

  // An install of 2.0.0 over 1.0.0 undone: the old receipt back, version and marker gone, folder kept.
  write_file(module / "2.0.0" / "receipt.json", "{}");
  write_file(module / "market-transaction-v1.json", "{}");
  // The arguments are the active file, the receipt to restore, the version folder to remove, the
  // marker and the module folder. active.json still holds 2.0.0 at this point. The result lists
  // the steps that failed, so empty means a full undo.
  auto failures = module_market::compensate_market_install(module / "active.json", first, module / "2.0.0",
                                                           module / "market-transaction-v1.json", module);
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(oxv::testing::read_file(module / "active.json"), oxv::json::pretty(first.to_json_value()));
  EXPECT_FALSE(fsys::exists(module / "2.0.0"));
  EXPECT_FALSE(fsys::exists(module / "market-transaction-v1.json"));
  // Without a previous receipt nothing is left, not even the module directory.
  EXPECT_TRUE(module_market::compensate_market_install(module / "active.json", std::nullopt, module / "2.0.0",
                                                       module / "market-transaction-v1.json", module)
                  .empty());
  // The version folder and the marker were already gone before this second call, and it still
  // reported no failure, so missing pieces do not count as errors.
  EXPECT_FALSE(fsys::exists(module));

  // Failures are joined with "; " after the original error. An empty list leaves that error
  // unchanged.
  EXPECT_EQ(module_market::with_compensation_errors("boom", {"a", "b"}), "boom; compensation failed: a; b");
  EXPECT_EQ(module_market::with_compensation_errors("boom", {}), "boom");
  EXPECT_EQ(module_market::with_cleanup_error("boom", "stage cleanup", std::string("x")),
            "boom; stage cleanup failed: x");
  EXPECT_EQ(module_market::with_cleanup_error("boom", "stage cleanup", std::nullopt), "boom");
}

TEST(MarketLookup, ListsLocatesAndIndexes) {
  TempHome home;
  const fsys::path root = home.root() / "store";
  fsys::create_directories(root);
  module_market::ModuleStore store(root);
  auto index = store.installed_module_index();
  ASSERT_TRUE(index.has_value()) << index.error();
  // The store has no market directory yet. That is not an error, and the index still holds three
  // embedded modules.
  ASSERT_EQ(index->size(), 3u);
  EXPECT_EQ(index->at("com.oxvantis.agent.code").source, "embedded_official");
  EXPECT_EQ(index->at("com.oxvantis.agent.code").installed_at, 0u);
  EXPECT_EQ(module_market::locate_market_module(root, "com.x").error(), "market module com.x has no install directory");

  install_market_module(root, "tool_pack", "com.oxvantis.tool.git", "0.2.0");
  install_market_module(root, "connector", "com.b.conn", "1.0.0");
  // A leftover with a leading dot. It has no receipt, so reading it as a module would fail the
  // whole index. The listing below must skip it.
  fsys::create_directories(root / "market" / "tool_pack" / ".com.b.conn.tmp-uninstall-1-0");
  // A built-in module's id in the market tree is never read, not even without a receipt.
  fsys::create_directories(root / "market" / "agent" / "com.oxvantis.agent.code");
  // A skill installed by the skills market: version folders and ".active-version", no receipt.
  write_file(root / "market" / "skill_pack" / "pdf-tools" / ".active-version", "1.0.0");
  // There is no active.json here, so the index would fail if it treated this folder as a market
  // module. The ".active-version" file is what sets it apart, as the skill case without that
  // marker in the next test shows.
  write_file(root / "market" / "skill_pack" / "pdf-tools" / "1.0.0" / "SKILL.md", "x");

  // Taken once the tree is complete and compared after listing, indexing and locating, none of
  // which may write to the store.
  const auto before = mt_snapshot(root);
  // Ids come back sorted across the type folders. The listing goes by folder, so the built-in id
  // appears although its folder is empty.
  EXPECT_EQ(*module_market::list_market_module_ids(root),
            (std::vector<std::string>{"com.b.conn", "com.oxvantis.agent.code", "com.oxvantis.tool.git"}));
  index = store.installed_module_index();
  ASSERT_TRUE(index.has_value()) << index.error();
  // Three embedded modules plus the two market installs. The folder with the built-in id adds no
  // entry, and neither do the skill and the dot folder.
  EXPECT_EQ(index->size(), 5u);
  EXPECT_EQ(index->at("com.oxvantis.tool.git").version, "0.2.0");
  EXPECT_EQ(index->at("com.oxvantis.agent.code").source, "embedded_official");
  auto located = module_market::locate_market_module(root, "com.b.conn");
  ASSERT_TRUE(located.has_value()) << located.error();
  EXPECT_EQ(located->package_type, module_market::MarketPackageType::kConnector);
  // The located path is resolved, so the expected one is too; otherwise a temporary directory
  // reached through a link would not match.
  EXPECT_EQ(located->module_dir, fsys::canonical(root / "market" / "connector" / "com.b.conn"));
  EXPECT_EQ(mt_snapshot(root), before);

  // The same id under a second type is listed once and cannot be located.
  install_market_module(root, "tool_pack", "com.b.conn", "1.0.0");
  EXPECT_EQ(module_market::list_market_module_ids(root)->size(), 3u);
  // One ambiguous id fails the whole index; it is neither skipped nor settled in favour of one
  // type.
  EXPECT_EQ(store.installed_module_index().error(), "market module com.b.conn is installed under multiple package types");
}

TEST(MarketLookup, BadTreesFailWithTheirText) {
  // The expected text is a function because it can contain the root, known only at run time, and
  // because canonical() needs the tree that make has built.
  struct Case {
    std::string name;
    std::function<void(const fsys::path& root)> make;
    std::function<std::string(const fsys::path& root)> expected;
  };
  auto receipt_with = [](const char* key, Json value) {
    // Captures by copy, since the returned lambda runs long after receipt_with has ended and its
    // parameters are gone.
    return [=](const fsys::path& root) {
      Json receipt = market_receipt("com.x", "tool_pack", "1.0.0");
      // One field of a valid receipt is changed, so the error can come from that field alone. The
      // file stays under tool_pack/com.x, and for the connector receipt the message still says
      // tool_pack: it names the folder's type, not the receipt's.
      receipt[key] = value;
      write_file(root / "market" / "tool_pack" / "com.x" / "active.json", oxv::json::pretty(receipt));
    };
  };
  const Case cases[] = {
      {"market is a file", [](auto& root) { write_file(root / "market", "x"); },
       [](auto& root) { return "market root " + (root / "market").string() + " is not a directory"; }},
      {"module folder is a link",
       [](auto& root) {
         // The link's target is a valid module, so the link itself is what makes this tree bad.
         install_market_module(root, "tool_pack", "com.real", "1.0.0");
         fsys::create_directory_symlink(root / "market" / "tool_pack" / "com.real",
                                        root / "market" / "tool_pack" / "com.link");
       },
       [](auto& root) {
         return "module directory " + (root / "market" / "tool_pack" / "com.link").string() +
                " is not a regular directory";
       }},
      {"non-UTF-8 name", [](auto& root) { fsys::create_directories(root / "market" / "agent" / "bad\xff"); },
       [](auto&) { return std::string("market module directory is not valid UTF-8"); }},
      {"plus in id", [](auto& root) { install_market_module(root, "agent", "com+x", "1.0.0"); },
       [](auto&) { return std::string("invalid market module id \"com+x\""); }},
      {"space in id", [](auto& root) { install_market_module(root, "agent", "com x", "1.0.0"); },
       [](auto&) { return std::string("invalid market module id \"com x\""); }},
      {"receipt of another id", receipt_with("module_id", "com.y"),
       [](auto&) { return std::string("market receipt identity mismatch for com.x: found com.y under tool_pack"); }},
      {"receipt of another type", receipt_with("package_type", "connector"),
       [](auto&) { return std::string("market receipt identity mismatch for com.x: found com.x under tool_pack"); }},
      {"receipt with a bad version", receipt_with("version", "1/0"),
       [](auto&) { return std::string("invalid market package version \"1/0\""); }},
      {"receipt of another source", receipt_with("source", "embedded_official"),
       [](auto&) { return std::string("market receipt for com.x has invalid source \"embedded_official\""); }},
      {"receipt of another schema", receipt_with("schema_version", "2.0.0"),
       [](auto&) { return std::string("market receipt for com.x has unsupported schema 2.0.0"); }},
      {"install in flight", [](auto& root) { fsys::create_directories(root / "market" / "tool_pack" / "com.x"); },
       [](auto& root) {
         // The module folder is resolved before its receipt is inspected, so the message has the
         // canonical folder. active.json is appended afterwards because canonical() fails on a
         // path that does not exist.
         return "failed to inspect market metadata " +
                (fsys::canonical(root / "market" / "tool_pack" / "com.x") / "active.json").string() +
                ": No such file or directory";
       }},
      {"receipt is a FIFO",
       [](auto& root) {
         // Opening a FIFO to read would hang without a writer, so the file type must be checked
         // before the receipt is opened.
         fsys::create_directories(root / "market" / "tool_pack" / "com.x");
         ::mkfifo((root / "market" / "tool_pack" / "com.x" / "active.json").c_str(), 0600);
       },
       [](auto& root) {
         return "market metadata " +
                (fsys::canonical(root / "market" / "tool_pack" / "com.x") / "active.json").string() +
                " is not a regular file";
       }},
      {"module entry is a FIFO",
       [](auto& root) {
         fsys::create_directories(root / "market" / "tool_pack");
         ::mkfifo((root / "market" / "tool_pack" / "com.x").c_str(), 0600);
       },
       [](auto& root) {
         // Here the path is not canonical: the directory check reports the path as it was built
         // from the root.
         return "module directory " + (root / "market" / "tool_pack" / "com.x").string() +
                " is not a regular directory";
       }},
      {"skill folder without its marker",
       [](auto& root) { fsys::create_directories(root / "market" / "skill_pack" / "pdf-tools" / "1.0.0"); },
       [](auto& root) {
         // Without ".active-version" the folder counts as an ordinary market module and fails for
         // its missing receipt.
         return "failed to inspect market metadata " +
                (fsys::canonical(root / "market" / "skill_pack" / "pdf-tools") / "active.json").string() +
                ": No such file or directory";
       }},
  };
  for (const auto& c : cases) {
    // A fresh home for each case keeps one bad tree from causing the error of the next.
    TempHome home;
    const fsys::path root = home.root();
    c.make(root);
    // A failing read must leave the tree as it was, just like a successful one.
    const auto before = mt_snapshot(root);
    auto index = module_market::ModuleStore(root).installed_module_index();
    EXPECT_EQ(index ? "ok" : index.error(), c.expected(root)) << c.name;
    EXPECT_EQ(mt_snapshot(root), before) << c.name;
  }
  // Called directly to pass a version folder name. Id and type match, so the comparison of 1.0.0
  // with 1.0.1 is what fails.
  EXPECT_EQ(mt_error(module_market::validate_market_receipt(
                *oxv::decode<module_market::InstalledModuleReceipt>(market_receipt("com.x", "tool_pack", "1.0.0")),
                "com.x", module_market::MarketPackageType::kToolPack, "1.0.1")),
            "market receipt version 1.0.0 does not match directory 1.0.1");
}

}  // namespace
