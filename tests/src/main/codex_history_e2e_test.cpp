// The Codex conversation history commands through `oxvantis --headless`, over three Codex homes built on
// disk: the managed one, the one CODEX_HOME names and one a cc-switch settings file names.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/crypto.h"
#include "common/settings.h"
#include "support/codex_homes.h"
#include "support/headless.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace cx = oxv::testing::codex;
using oxv::Json;

// Lays out the homes on construction and starts the program over them. The started program is
// given a pointer to home, so this object must outlive it.
struct CodexE2eHomes {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  fs::path managed, codex_home, cc_switch;

  CodexE2eHomes() {
    // Gives these names no value before the folders are laid out. The CODEX_HOME that the program
    // itself receives is passed in start().
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "CODEX_HOME", "OXVANTIS_CODEX_HOME"}) env.set(name, std::nullopt);
    managed = home.home() / ".oxvantis" / "codex";
    codex_home = home.root() / "codex-home";
    cc_switch = home.root() / "cc-switch-codex";
    using oxv::testing::write_file;
    // Defines oxvantis as the one provider, while the conversation below was held with deepseek.
    // That gap is what the status reports as a missing history provider at the end of the test.
    write_file(managed / "config.toml", "model_provider = \"oxvantis\"\n[model_providers.oxvantis]\n");
    write_file(managed / "sessions" / "2026" / "s1.jsonl", cx::conversation("s1", "deepseek", "first question"));
    cx::state_db(managed / "state_1.sqlite", "id TEXT, title TEXT", {"'s1', 'Named in the database'"});
    // Same bytes as the managed s1 under another file name, so the catalog has one session with
    // two sources.
    write_file(codex_home / "sessions" / "s1-copy.jsonl", cx::conversation("s1", "deepseek", "first question"));
    write_file(codex_home / "archived_sessions" / "old.jsonl", cx::conversation("s2", "openai", "archived one"));
    // Neither the content nor the blank file name offers a session id, so this file is counted but
    // ends up in the catalog's errors.
    write_file(codex_home / "sessions" / " .jsonl", "no id anywhere\n");
    // The extra function_call line has no timestamp and becomes the third message, with role tool
    // and a null timestamp.
    write_file(cc_switch / "sessions" / "s3.jsonl",
               cx::conversation("s3", "openai", "third") +
                   "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\",\"name\":\"shell\"}}\n");
    write_file(home.home() / ".cc-switch" / "settings.json", Json{{"codexConfigDir", cc_switch.string()}}.dump());
  }

  oxv::testing::HeadlessApp start() const {
    oxv::testing::HeadlessAppOptions options;
    options.home = &home;
    options.env = {"CODEX_HOME=" + codex_home.string()};
    return oxv::testing::HeadlessApp(std::move(options));
  }
};

// Whether the program has mapped a library whose file name starts with `name`.
bool codex_e2e_mapped(pid_t pid, std::string_view name) {
  // The leading slash ties the match to the start of a file name: "/usr/lib/libsqlite3.so.0"
  // matches libsqlite3.so, while "/usr/lib/xlibsqlite3.so" does not.
  const std::string maps = oxv::testing::read_file(fs::path("/proc") / std::to_string(pid) / "maps");
  return maps.find("/" + std::string(name)) != std::string::npos;
}

std::string codex_e2e_home_id(const Json& catalog, const fs::path& path) {
  for (const auto& home : catalog["homes"]) {
    if (home["path"] == path.string()) return home["id"];
  }
  // ADD_FAILURE records the failure without stopping the test, so the caller carries on with an
  // empty id.
  ADD_FAILURE() << "no home " << path;
  return "";
}

TEST(CodexHistoryEndToEnd, CatalogMessagesResumeSyncBackupRestoreAndStatus) {
  CodexE2eHomes homes;
  auto app = homes.start();
  // SQLite is opened when first used, not when the program starts: the catalog below reads the state
  // database through the library opened then.
  (void)app.ok("office_sessions");
  // Checked after a command has been answered, so the program is known to be up and the missing
  // library is not just a sign of an unfinished start.
  EXPECT_FALSE(codex_e2e_mapped(app.pid(), "libsqlite3.so"));

  const Json catalog = app.ok("codex_conversations");
  ASSERT_EQ(catalog["homes"].size(), 4u) << catalog.dump();
  EXPECT_EQ(catalog["homes"][0]["label"], "沃凡缇托管目录");
  EXPECT_EQ(catalog["homes"][1]["label"], "当前 CODEX_HOME");
  EXPECT_EQ(catalog["homes"][2]["label"], "Codex 默认目录");
  EXPECT_EQ(catalog["homes"][2]["exists"], false);
  EXPECT_EQ(catalog["homes"][3]["label"], "CC Switch 目录");
  EXPECT_EQ(catalog["homes"][0]["current_provider"], "oxvantis");
  // The five files are s1, its copy, s2, the one without an id, and s3. They hold three sessions,
  // and the duplicate count is the difference, 5 - 3 = 2, so the file without an id is part of it.
  EXPECT_EQ(catalog["total_files"], 5);
  EXPECT_EQ(catalog["total_unique_sessions"], 3);
  EXPECT_EQ(catalog["duplicate_files"], 2);
  ASSERT_EQ(catalog["errors"].size(), 1u);
  EXPECT_EQ(catalog["errors"][0], (homes.codex_home / "sessions" / " .jsonl").string() + ": missing Codex session id");
  // Providers are counted per session, not per file: s1 counts once for deepseek despite its two
  // files, and s2 and s3 make two for openai.
  EXPECT_EQ(catalog["provider_counts"].dump(), R"({"deepseek":1,"openai":2})");
  Json s1, s3;
  // Picked by session id, so the test does not depend on the order of the conversations.
  for (const auto& c : catalog["conversations"]) {
    if (c["session_id"] == "s1") s1 = c;
    if (c["session_id"] == "s3") s3 = c;
  }
  ASSERT_TRUE(s1.is_object() && s3.is_object());
  EXPECT_EQ(s1["duplicate_copies"], 1);
  EXPECT_EQ(s1["sources"].size(), 2u);
  // The hash covers the whole file. Both copies have the same bytes, so it holds whichever source
  // is listed first.
  EXPECT_EQ(s1["sources"][0]["content_hash"],
            oxv::crypto::sha256_hex(cx::conversation("s1", "deepseek", "first question")));
  const std::string managed_id = codex_e2e_home_id(catalog, homes.managed);
  const std::string cc_id = codex_e2e_home_id(catalog, homes.cc_switch);
  // Either copy may stand for s1, but only the managed home has a database that gives it this
  // title.
  if (s1["source_home_id"] == managed_id) {
    EXPECT_EQ(s1["title"], "Named in the database");
  }

  const Json messages = app.ok("codex_conversation_messages", {{"sourcePath", s3["source_path"]}});
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[2], (Json{{"role", "tool"}, {"content", "调用工具：shell"}, {"timestamp", nullptr}}));
  EXPECT_EQ(app.err("codex_conversation_messages", {{"sourcePath", (homes.home.root() / "x.jsonl").string()}}),
            "invalid Codex conversation path: No such file or directory");
  EXPECT_EQ(app.err("codex_conversation_messages", {{"sourcePath", 5}}).rfind("invalid args `sourcePath` for command `codex_conversation_messages`", 0), 0u);

  const Json resume = app.ok("codex_resume_info", {{"sourcePath", s3["source_path"]}, {"sessionId", "s3"}});
  // The command shows the home's canonical path, so the expected text resolves symbolic links in
  // the temporary folder too.
  EXPECT_EQ(resume["command"], "cd '/work/app' && CODEX_HOME='" + fs::canonical(homes.cc_switch).string() +
                                   "' codex resume s3");
  EXPECT_EQ(app.err("codex_resume_info", {{"sourcePath", s3["source_path"]}}),
            "invalid args `sessionId` for command `codex_resume_info`: command codex_resume_info missing required key sessionId");
  // With both arguments absent, the error names sourcePath, the one bound first.
  EXPECT_EQ(app.err("codex_resume_info", Json::object()),
            "invalid args `sourcePath` for command `codex_resume_info`: command codex_resume_info missing required key sourcePath");

  EXPECT_EQ(app.ok("codex_conversation_backups"), Json::array());
  const Json synced = app.ok("codex_sync_conversations", {{"targetHomeId", managed_id}});
  EXPECT_EQ(synced["operation"], "sync");
  // The managed home already has s1, so only s2 and s3 are copied. The second sync finds nothing
  // left to copy.
  EXPECT_EQ(synced["copied"], 2);
  const Json again = app.ok("codex_sync_conversations", {{"targetHomeId", managed_id}});
  EXPECT_EQ(again["copied"], 0);
  EXPECT_EQ(again["messages"], Json::array({"目标目录已经包含全部可同步会话"}));
  EXPECT_TRUE(fs::is_directory(homes.managed / "archived_sessions" / "imported" / "synced"));
  EXPECT_EQ(app.err("codex_sync_conversations", {{"targetHomeId", "codex-000000000000"}}), "unknown Codex target home");

  const Json backup = app.ok("codex_backup_conversations");
  EXPECT_TRUE(backup["backup_id"].get<std::string>().starts_with("backup-"));
  const Json listed = app.ok("codex_conversation_backups");
  // Still one entry after two syncs, so a sync leaves no backup of its own in this list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], backup);
  // "backupId" is bound before "targetHomeId".
  EXPECT_EQ(app.err("codex_restore_conversations", {{"targetHomeId", cc_id}}),
            "invalid args `backupId` for command `codex_restore_conversations`: command codex_restore_conversations "
            "missing required key backupId");
  EXPECT_EQ(app.err("codex_restore_conversations", {{"backupId", backup["backup_id"]}}).rfind("invalid args `targetHomeId`", 0), 0u);
  // The target is a known home, so the refusal comes from the id, which has an underscore where
  // real ids begin with "backup-".
  EXPECT_EQ(app.err("codex_restore_conversations", {{"backupId", "backup_1"}, {"targetHomeId", cc_id}}),
            "invalid Codex backup id");
  const Json restored = app.ok("codex_restore_conversations", {{"backupId", backup["backup_id"]}, {"targetHomeId", cc_id}});
  EXPECT_EQ(restored["operation"], "restore");
  EXPECT_EQ(restored["backup_id"], backup["backup_id"]);
  EXPECT_EQ(restored["copied"], 2);  // s1 and s2; s3 is the home's own
  EXPECT_TRUE(fs::is_directory(homes.cc_switch / "sessions" / "imported" / backup["backup_id"].get<std::string>()));

  // The status carries the managed home's history once its background refresh has run.
  Json history;
  // Polls up to 100 times with 100 ms between tries, about 9.9 seconds of waiting at most, and
  // stops at the first status whose history is not null.
  for (int i = 0; i < 100 && history.is_null(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    history = app.ok("get_status")["codex_history"];
  }
  ASSERT_TRUE(history.is_object());
  EXPECT_EQ(history["codex_home"], homes.managed.string());
  EXPECT_EQ(history["defined_providers"], Json::array({"oxvantis"}));
  EXPECT_EQ(history["current_provider"], "oxvantis");
  // A lower bound, because the refresh may have counted the home before or after the sync added
  // files to it.
  EXPECT_GE(history["total_jsonl_files"].get<int>(), 1);
  EXPECT_EQ(history["missing_history_providers"].at(0), "deepseek");
}

}  // namespace
