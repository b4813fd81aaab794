// The Codex conversation history over real homes on disk: known homes, the catalog, the history status,
// the resume command and messages, sync, backups and restores.
#include "profiles/codex_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "profiles/switch_core.h"
#include "support/codex_homes.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace cx = oxv::testing::codex;
using oxv::Json;
using oxv::testing::write_file;

// A temporary HOME with the Windows and Codex variables unset: the managed home is
// HOME/.oxvantis/codex.
struct CodexHistoryEnv {
  // The override of HOME needs the temporary folder, so home is declared before env and is built
  // first and destroyed last.
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  CodexHistoryEnv() {
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "CODEX_HOME", "OXVANTIS_CODEX_HOME"}) env.set(name, std::nullopt);
    env.set("HOME", home.home().string());
  }
  fs::path managed() const { return home.home() / ".oxvantis" / "codex"; }
  // These folders lie beside HOME, not in it, so none of them is a known home until a variable or
  // a settings file names it.
  fs::path other(const std::string& name) const { return home.root() / name; }
};

// The result points into the catalog passed in, so that catalog must outlive it. An unknown id
// gives null; callers dereference the result directly and so ask only for ids that have to be
// present.
const codex_history::CodexConversationSummary* hist_find(const codex_history::CodexConversationCatalog& catalog,
                                                         std::string_view id) {
  for (const auto& c : catalog.conversations) {
    if (c.session_id == id) return &c;
  }
  return nullptr;
}

TEST(CodexHistory, KnownHomesMergeByNormalisedPathAndKeepThePrimaryLabel) {
  CodexHistoryEnv h;
  // CODEX_HOME names the managed home in another case with a trailing slash.
  std::string upper = h.managed().string();
  // Both spellings are nine characters long, so only the case changes. Together with the trailing
  // slash this makes a path that differs as text but is the same home after normalisation.
  upper.replace(upper.find(".oxvantis"), 9, ".OXVANTIS");
  h.env.set("CODEX_HOME", upper + "/");
  // The first key holds a number and is passed over, so the second spelling of the key is used,
  // with the blanks around its path removed.
  write_file(h.home.home() / ".cc-switch" / "settings.json",
             R"({"codexConfigDir": 7, "codex_config_dir": "  )" + h.other("ccs").string() + R"(  "})");
  // A configured path of blanks only adds no home.
  write_file(h.home.home() / ".oxvantis" / ".cc-switch" / "settings.json", R"({"codexConfigDir": "  "})");
  auto homes = codex_history::known_codex_homes();
  // The managed home and CODEX_HOME become one entry, followed by HOME/.codex and the configured
  // folder.
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_EQ(homes[0].label, "沃凡缇托管目录");
  EXPECT_TRUE(homes[0].primary);
  EXPECT_EQ(homes[0].path, h.managed().string());
  EXPECT_EQ(homes[1].label, "Codex 默认目录");
  EXPECT_EQ(homes[1].path, (h.home.home() / ".codex").string());
  EXPECT_EQ(homes[2].label, "CC Switch 目录");
  EXPECT_EQ(homes[2].path, h.other("ccs").string());
  // A configured folder that does not exist is still listed, with its exists flag false.
  EXPECT_FALSE(homes[2].exists);
  // The id is "codex-" with 6 characters followed by 12 more, 18 in all.
  EXPECT_EQ(homes[0].id.size(), 18u);
  EXPECT_TRUE(homes[0].id.starts_with("codex-"));
  // The id is derived from the normalised path, so case and a trailing slash do not change it. An
  // id kept by a caller stays valid when the same home is spelled differently.
  EXPECT_EQ(codex_history::codex_home_id("/Users/a/.codex"), codex_history::codex_home_id("/users/A/.codex/"));

  // An empty CODEX_HOME adds nothing; the Windows rows read LOCALAPPDATA.
  h.env.set("CODEX_HOME", "");
  // Setting LOCALAPPDATA does two things: the managed home moves below it, and two more settings
  // files are looked up there.
  h.env.set("LOCALAPPDATA", h.other("local").string());
  write_file(h.other("local") / "cc-switch" / "settings.json", R"({"codexConfigDir": ")" + h.other("w1").string() + "\"}");
  write_file(h.other("local") / "OXVANTIS" / ".cc-switch" / "settings.json",
             R"({"codexConfigDir": ")" + h.other("w2").string() + "\"}");
  homes = codex_history::known_codex_homes();
  std::vector<std::string> paths;
  for (const auto& home : homes) paths.push_back(home.path);
  // The order is part of the expectation: the managed home first, then .codex, then the configured
  // folders in the order of their settings files. The ccs entry comes from the file under HOME,
  // which is still read.
  EXPECT_EQ(paths, (std::vector<std::string>{(h.other("local") / "OXVANTIS" / "codex").string(),
                                             (h.home.home() / ".codex").string(), h.other("ccs").string(),
                                             h.other("w1").string(), h.other("w2").string()}));
  // Without LOCALAPPDATA the managed home is derived from USERPROFILE by adding AppData/Local, and
  // HOME is not used for it.
  h.env.set("USERPROFILE", h.other("profile").string());
  h.env.set("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(codex_history::known_codex_homes()[0].path,
            (h.other("profile") / "AppData" / "Local" / "OXVANTIS" / "codex").string());
}

TEST(CodexHistory, CurrentProviderLines) {
  CodexHistoryEnv h;
  const fs::path home = h.other("p");
  // The value may be in double quotes, in single quotes or bare, with a comment after it. An empty
  // value counts as none, and a key that merely starts with the same letters does not match. The
  // first matching line decides: a broken escape there gives none, although a good line follows.
  // Table headers are not taken into account, so a key below one is found too.
  struct Case {
    std::string config;
    std::optional<std::string> provider;
  } cases[] = {
      {"model_provider = \"openai\" # the default\n", "openai"},
      {"model = \"x\"\nmodel_provider='openai'\n", "openai"},
      {"model_provider = openai # bare\n", "openai"},
      {"model_provider = ''\n", std::nullopt},
      {"model_providers.x = 1\n[model_providers.x]\n", std::nullopt},
      {"  model_provider = \"bad\\q\"\nmodel_provider = \"second\"\n", std::nullopt},
      {"[model_providers.y]\nmodel_provider = \"deep\"\n", "deep"},
  };
  for (const auto& c : cases) {
    write_file(home / "config.toml", c.config);
    std::vector<std::string> warnings;
    EXPECT_EQ(codex_history::read_current_provider(home, warnings), c.provider) << c.config;
    // A value that cannot be used is not worth a warning; only a file that cannot be read is.
    EXPECT_TRUE(warnings.empty());
  }
  std::vector<std::string> warnings;
  // A missing file gives no provider and one warning, so the caller can tell it from a file
  // without the key.
  EXPECT_EQ(codex_history::read_current_provider(h.other("none"), warnings), std::nullopt);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("config.toml unreadable: ")) << warnings[0];
}

// The flag says whether the unreadable warning was appended, whatever the warnings held before.
TEST(CodexHistory, CurrentProviderFlagsAnUnreadableConfig) {
  CodexHistoryEnv h;
  const fs::path readable = h.other("flag_ok");
  write_file(readable / "config.toml", "model_provider = \"openai\"\n");
  const fs::path folder = h.other("flag_dir");
  // A folder in the place of config.toml exists but cannot be read as a file, which has to count
  // as unreadable just like a missing one.
  fs::create_directories(folder / "config.toml");
  struct Case { fs::path home; bool unreadable; } cases[] = {
      {readable, false}, {h.other("flag_none"), true}, {folder, true}};
  for (const auto& c : cases) {
    // The list already holds a warning with the same beginning. If the flag were found by
    // searching the list, the readable home would be flagged as well.
    std::vector<std::string> warnings{"config.toml unreadable: listed by someone else"};
    bool unreadable = false;
    (void)codex_history::read_current_provider(c.home, warnings, unreadable);
    EXPECT_EQ(unreadable, c.unreadable) << c.home;
    EXPECT_EQ(warnings.size(), c.unreadable ? 2u : 1u) << c.home;
  }
}

TEST(CodexHistory, ThreadIndexFromSessionIndexAndStateDatabases) {
  CodexHistoryEnv h;
  const fs::path home = h.other("t");
  // Ids and titles are trimmed, and "title" is accepted where "thread_name" is missing. Lines that
  // are not JSON or have an empty id are skipped. The later line for s3 replaces the earlier one,
  // so its blank name leaves s3 in the index with no title.
  write_file(home / "session_index.jsonl",
             "{\"id\":\" s1 \",\"thread_name\":\" First \"}\n{\"id\":\"s2\",\"title\":\"Second\"}\nnot json\n"
             "{\"id\":\"\",\"thread_name\":\"none\"}\n{\"id\":\"s3\",\"thread_name\":\"old\"}\n"
             "{\"id\":\"s3\",\"thread_name\":\"  \"}\n");
  // A title from a database replaces the one from the session index, as s1 shows. A blank title is
  // stored as none, and a row with an empty id is dropped.
  cx::state_db(home / "state_a.sqlite", "id TEXT, title TEXT, model_provider TEXT",
               {"'s1', 'From db', 'openai'", "' s4 ', '  ', 'deepseek'", "'', 'x', 'y'"});
  // This table has no title column and its ids are numbers, so the reader has to cope with both;
  // the number 5 becomes the key "5".
  cx::state_db(home / "state_b.sqlite", "id INTEGER, model_provider TEXT", {"5, 'anthropic'"});
  // A file that is not a database is passed over, and the other databases are still read.
  write_file(home / "state_c.sqlite", "this is not a database, only bytes that look like nothing");
  cx::state_db(home / "state_d.sqlite.bak", "id TEXT, title TEXT", {"'s9', 'ignored'"});
  const auto index = codex_history::codex_thread_index(home);
  // The five are s1, s2, s3, s4 and 5. The s9 row is not among them, because a name ending in
  // .sqlite.bak is not taken for a state database.
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index.at("s1").title, "From db");
  EXPECT_EQ(index.at("s1").model_provider, "openai");
  EXPECT_EQ(index.at("s2").title, "Second");
  EXPECT_EQ(index.at("s3").title, std::nullopt);
  EXPECT_EQ(index.at("s4").title, std::nullopt);
  EXPECT_EQ(index.at("s4").model_provider, "deepseek");
  EXPECT_EQ(index.at("5").model_provider, "anthropic");
}

TEST(CodexHistory, StateDatabaseHeldLockedIsSkipped) {
  CodexHistoryEnv h;
  const fs::path home = h.other("locked");
  // The same id has a different title in the database and in the session index, so the title that
  // comes back shows which source was read.
  cx::state_db(home / "state_5.sqlite", "id TEXT, title TEXT", {"'s1', 'Locked title'"});
  write_file(home / "session_index.jsonl", "{\"id\":\"s1\",\"thread_name\":\"From index\"}\n");
  // A child holds an exclusive transaction for 3 s, longer than the 2 s busy time-out.
  const std::string script = "import sqlite3, sys, time\ndb = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                             "db.execute('BEGIN EXCLUSIVE')\nprint('locked', flush=True)\ntime.sleep(3)\n";
  auto child = oxv::process::spawn({"python3", "-c", script, (home / "state_5.sqlite").string()});
  ASSERT_TRUE(child.has_value()) << "python3 is needed (apt-get install python3)";
  char buffer[16];
  // This read waits until the child has printed "locked". Without it the index could be read
  // before the lock is taken, and the test would see the database title.
  ASSERT_TRUE(child->read_stdout(buffer).has_value());
  const auto index = codex_history::codex_thread_index(home);
  // The busy time-out ends after 2 s while the lock is still held, so the database is given up and
  // the title from the session index stays.
  EXPECT_EQ(index.at("s1").title, "From index");
  (void)child->wait();
}

TEST(CodexHistory, ConversationReaderRules) {
  CodexHistoryEnv h;
  const fs::path home = h.other("r");
  // The reader gets the home's status from the caller. It is taken once here, before there are any
  // session files, and reused for all the reads below.
  const auto status = codex_history::codex_home_status(home);
  const std::string long_title(100, 'a');
  // The body mixes line ends, a line that is not JSON, an instruction message, a blank message, a
  // reasoning item and an invalid byte. One read has to get past all of them and still collect
  // every field checked below.
  const std::string body =
      "{\"timestamp\":\"t0\",\"type\":\"event\"}\r\n" + std::string("not json at all\n") +
      cx::meta_line("id-1", "/work/proj", "openai", "t1") +
      "{\"timestamp\":\"t2\",\"type\":\"turn_context\",\"payload\":{\"model\":\"gpt-x\"}}\r\n" +
      cx::message_line("user", "# AGENTS.md\nrules", "t3") +
      cx::message_line("user", Json::array({{{"input_text", "intro\n## My request for Codex:  fix the tests "}}}), "t4") +
      cx::message_line("developer", "   ", "t5") +
      "{\"type\":\"response_item\",\"payload\":{\"type\":\"reasoning\",\"encrypted_content\":\"zz\"}}\n" +
      cx::message_line("assistant", "all   good\n\n" + long_title + " \xFF", "t6") + cx::message_line("tool", "out", "t7");
  write_file(home / "sessions" / "a.jsonl", body);
  auto record = codex_history::read_codex_conversation(home / "sessions" / "a.jsonl", false, status, {});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->session_id, "id-1");
  // The first user message is the AGENTS.md text and does not become the title. In the next one
  // only the text after "My request for Codex:" is used, trimmed.
  EXPECT_EQ(record->title, "fix the tests");
  EXPECT_EQ(record->project_dir, "/work/proj");
  EXPECT_EQ(record->model, "gpt-x");
  EXPECT_EQ(record->model_provider, "openai");
  // The first timestamp is that of the event line, which stands before the metadata, so every JSON
  // line counts for the times and not only messages.
  EXPECT_EQ(record->first_timestamp, "t0");
  EXPECT_EQ(record->last_timestamp, "t7");
  // Two user messages, one from the assistant and one from the tool make 4. The blank developer
  // message and the reasoning item do not count.
  EXPECT_EQ(record->message_count, 4u);
  EXPECT_TRUE(record->has_encrypted_content);
  // The hash and the size cover the raw bytes, with the carriage returns and the invalid byte, not
  // the decoded text.
  EXPECT_EQ(record->content_hash, oxv::crypto::sha256_hex(body));
  EXPECT_EQ(record->size_bytes, body.size());
  // Runs of white space become one blank and the invalid byte becomes the replacement character.
  // That makes 9 + 100 + 1 + 1 = 111 characters, below the limit of 220, so no dots are added. The
  // text is the assistant's, although a tool message follows it.
  const std::string expected_preview = "all good " + long_title + " \xEF\xBF\xBD";
  EXPECT_EQ(record->preview, std::string(oxv::text::first_chars(expected_preview, 220)) +
                                 (oxv::text::char_count(expected_preview) > 220 ? "..." : ""));

  // Without metadata the id comes from the file name: the trailing UUID if there is one, otherwise
  // the whole stem. A title of 100 characters is cut to 96 plus dots. Without a user message the
  // title is the last folder of the project, and without a project it is built from the id.
  struct Case {
    std::string name;
    std::string body;
    std::string id;
    std::string title;
  } cases[] = {
      {"chat-0194f2c1-aaaa-7bbb-8ccc-0123456789ab.jsonl", cx::message_line("user", long_title),
       "0194f2c1-aaaa-7bbb-8ccc-0123456789ab", std::string(96, 'a') + "..."},
      {"notes.jsonl", "", "notes", "Codex 会话 notes"},
      {"x.jsonl", cx::meta_line("abcdefghijk", "/work/proj", "p"), "abcdefghijk", "proj"},
  };
  for (const auto& c : cases) {
    write_file(home / "sessions" / c.name, c.body);
    auto read = codex_history::read_codex_conversation(home / "sessions" / c.name, true, status, {});
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(read->session_id, c.id);
    EXPECT_EQ(read->title, c.title);
    EXPECT_EQ(read->model_provider, c.name == "x.jsonl" ? "p" : "unknown");
    // The flag is the caller's argument. These files lie under sessions and are still reported as
    // archived, so the reader does not look at the folder.
    EXPECT_TRUE(read->archived);
  }
  // The stem is a single blank and the file is empty, so neither the name nor the content gives an
  // id, and the read fails instead of returning a record without one.
  write_file(home / "sessions" / " .jsonl", "");
  EXPECT_EQ(codex_history::read_codex_conversation(home / "sessions" / " .jsonl", false, status, {}).error(),
            "missing Codex session id");
  // The thread index gives the title and the provider a file lacks.
  codex_history::ThreadIndex threads;
  // notes.jsonl is empty, so both values have to come from the index, ahead of the generated title
  // and of "unknown".
  threads["notes"] = {"Indexed", "deepseek"};
  auto indexed = codex_history::read_codex_conversation(home / "sessions" / "notes.jsonl", false, status, threads);
  EXPECT_EQ(indexed->title, "Indexed");
  EXPECT_EQ(indexed->model_provider, "deepseek");
}

TEST(CodexHistory, LongLinesAreReadWholeAndHashedAcrossReadPieces) {
  CodexHistoryEnv h;
  const fs::path file = h.other("long") / "sessions" / "big.jsonl";
  // Two messages of 10 MB each: every line spans many 64 KiB read pieces.
  const std::string big(10u << 20, 'x');
  // At 10 MiB a message spans about 160 pieces of 64 KiB. The last line is cut off and has no line
  // feed, so it yields no message, but its bytes still belong to the hash and the size.
  const std::string body = cx::meta_line("big", "/w", "openai") + cx::message_line("user", big) +
                           cx::message_line("assistant", big + " tail") + "{\"type\":\"end\"";
  write_file(file, body);
  auto record =
      codex_history::read_codex_conversation(file, false, codex_history::codex_home_status(h.other("long")), {});
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_EQ(record->content_hash, oxv::crypto::sha256_hex(body));
  EXPECT_EQ(record->message_count, 2u);
  EXPECT_EQ(record->preview, big.substr(0, 220) + "...");
  EXPECT_EQ(record->title, big.substr(0, 96) + "...");
  auto hashed = codex_history::hash_file(file);
  ASSERT_TRUE(hashed.has_value());
  // hash_file and the conversation reader have to agree on the same file, or equal copies would
  // look like different versions.
  EXPECT_EQ(hashed->first, record->content_hash);
  EXPECT_EQ(hashed->second, body.size());
}

TEST(CodexHistory, TextHelpers) {
  // Text comes from "text", "output_text" and plain strings and is joined with line feeds. The
  // blank string and the number are left out, and the blank after "b" is kept.
  const Json blocks = Json::array({{{"text", "a"}}, "  ", {{"output_text", "b "}}, 5});
  EXPECT_EQ(codex_history::conversation_text(&blocks), "a\nb ");
  // The "text" key decides as soon as it is present. Its value is empty here, and "content" is
  // still not consulted.
  const Json empty_first = {{"text", ""}, {"content", "not used"}};
  EXPECT_EQ(codex_history::conversation_text(&empty_first), "");
  EXPECT_EQ(codex_history::conversation_text(nullptr), "");
  EXPECT_EQ(codex_history::compact_text("  a \n\t b  ", 10), "a b");
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so a byte
  // limit of 3 would keep only the first one.
  EXPECT_EQ(codex_history::compact_text("一二三四", 3), "一二三...");
  // Without encrypted content there is no note, even though the two providers differ.
  EXPECT_EQ(codex_history::continuation_note(false, "x", "y"), std::nullopt);
  EXPECT_EQ(codex_history::continuation_note(true, "openai", std::string("oxvantis")),
            "该会话由 openai 创建并包含加密推理内容；当前来源为 oxvantis，请切回原来源后继续。");
  // Both providers can be named only if both are known. An unknown creator here and an empty
  // current source below lead to the general wording.
  EXPECT_EQ(codex_history::continuation_note(true, "unknown", std::string("oxvantis")),
            "该会话包含加密推理内容，建议使用创建它的 API 来源继续。");
  EXPECT_EQ(codex_history::continuation_note(true, "openai", std::string("")),
            "该会话包含加密推理内容，建议使用创建它的 API 来源继续。");
}

TEST(CodexHistory, CatalogGroupsCopiesAndSurvivesFifoAndLinkLoop) {
  CodexHistoryEnv h;
  h.env.set("CODEX_HOME", h.other("second").string());
  write_file(h.managed() / "config.toml", "model_provider = \"oxvantis\"\n");
  // s1 exists in both homes with different text, so the catalog has to merge two copies and pick
  // one of them to show.
  write_file(h.managed() / "sessions" / "2026" / "s1.jsonl", cx::conversation("s1", "openai", "old question"));
  write_file(h.other("second") / "sessions" / "s1.jsonl", cx::conversation("s1", "openai", "new question"));
  write_file(h.other("second") / "archived_sessions" / "enc.jsonl",
             cx::conversation("enc", "openai", "secret") + "{\"encrypted_content\":1}\n");
  write_file(h.other("second") / "archived_sessions" / "unk.jsonl",
             cx::message_line("user", "hi") + "{\"encrypted_content\":1}\n");
  write_file(h.other("second") / "sessions" / " .jsonl", "");
  write_file(h.other("second") / "sessions" / "skip.json", cx::conversation("json", "openai", "no"));
  // Opening a FIFO for reading blocks until a writer appears. The scan has to check the file type
  // first, or this test would never end.
  ASSERT_EQ(::mkfifo((h.managed() / "sessions" / "fifo.jsonl").c_str(), 0600), 0);
  // The link leads back to the managed home itself, so a scan that followed it would find sessions
  // again inside sessions without end.
  fs::create_directory_symlink("..", h.managed() / "sessions" / "loop");
  // Fixed times decide which copy of s1 is the newer and how the conversations sort, whatever the
  // order in which the files were written.
  cx::set_mtime_secs(h.managed() / "sessions" / "2026" / "s1.jsonl", 1000);
  cx::set_mtime_secs(h.other("second") / "sessions" / "s1.jsonl", 2000);
  cx::set_mtime_secs(h.other("second") / "archived_sessions" / "enc.jsonl", 3000);
  cx::set_mtime_secs(h.other("second") / "archived_sessions" / "unk.jsonl", 3000);

  const auto catalog = codex_history::codex_conversation_catalog();
  ASSERT_EQ(catalog.homes.size(), 3u);
  EXPECT_EQ(catalog.homes[0].active_session_files, 1u);
  // The file without a session id is counted here, as the per-home numbers are about files, not
  // conversations. The .json file is not counted.
  EXPECT_EQ(catalog.homes[1].active_session_files, 2u);
  EXPECT_EQ(catalog.homes[1].archived_session_files, 2u);
  EXPECT_EQ(catalog.total_files, 5u);
  EXPECT_EQ(catalog.total_unique_sessions, 3u);
  // This equals 5 files less 3 sessions. One of the two is the second copy of s1 and the other is
  // the file that gave only an error.
  EXPECT_EQ(catalog.duplicate_files, 2u);
  ASSERT_EQ(catalog.errors.size(), 1u);
  EXPECT_EQ(catalog.errors[0], (h.other("second") / "sessions" / " .jsonl").string() + ": missing Codex session id");
  // Newest first; equal times by title.
  std::vector<std::string> order;
  for (const auto& c : catalog.conversations) order.push_back(c.session_id);
  // unk and enc have the same time, so their titles decide: "hi" comes before "secret". s1 is last
  // with 2000.
  EXPECT_EQ(order, (std::vector<std::string>{"unk", "enc", "s1"}));
  const auto* s1 = hist_find(catalog, "s1");
  // The newer copy supplies the title and the source home. The list of sources still begins with
  // the managed home, so its order does not follow the times.
  EXPECT_EQ(s1->title, "new question");
  EXPECT_EQ(s1->duplicate_copies, 1u);
  ASSERT_EQ(s1->sources.size(), 2u);
  EXPECT_EQ(s1->source_home_id, catalog.homes[1].id);
  EXPECT_EQ(s1->sources[0].home_id, catalog.homes[0].id);
  const auto* enc = hist_find(catalog, "enc");
  // enc holds encrypted content made under openai, while the managed home's config names oxvantis
  // as the current provider, so it cannot be resumed as it is.
  EXPECT_FALSE(enc->can_resume_with_current_provider);
  EXPECT_TRUE(enc->sources[0].archived);
  EXPECT_EQ(enc->continuation_note, "该会话由 openai 创建并包含加密推理内容；当前来源为 oxvantis，请切回原来源后继续。");
  const auto* unk = hist_find(catalog, "unk");
  // The creator of unk is not known, so no conflict with the current provider can be shown and
  // resuming stays allowed, encrypted content or not.
  EXPECT_TRUE(unk->can_resume_with_current_provider);
  // Sessions are counted here, not files: the two for openai are s1, with its two copies counted
  // once, and enc.
  EXPECT_EQ(catalog.provider_counts, (std::map<std::string, uint64_t>{{"openai", 2}, {"unknown", 1}}));
  const Json json = catalog.to_json_value();
  EXPECT_EQ(json["conversations"][0].size(), 17u);
  EXPECT_EQ(json["homes"][0]["current_provider"], "oxvantis");
}

TEST(CodexHistory, HistoryStatusOfOneHome) {
  CodexHistoryEnv h;
  const fs::path home = h.other("st");
  {
    // The folder does not exist at all. The status is still returned, with empty counts and the
    // unreadable config as its only error.
    const auto empty = codex_history::scan_codex_history(home);
    EXPECT_EQ(empty.current_provider, std::nullopt);
    ASSERT_EQ(empty.errors.size(), 1u);
    EXPECT_TRUE(empty.errors[0].starts_with("config.toml unreadable: "));
    EXPECT_EQ(empty.session_index_entries, 0u);
  }
  // Provider names come from the table headers, with or without quotes. The header with a comment
  // after it and the plain key of the same name add no provider.
  write_file(home / "config.toml",
             "model_provider = \"oxvantis\"\n[model_providers.oxvantis]\n[model_providers.\"my provider\"]\n"
             "[model_providers.c] # comment\nmodel_providers = 1\n");
  // The blank line between the two entries is not counted.
  write_file(home / "session_index.jsonl", "{}\n  \n{}\n");
  write_file(home / "sessions" / "a.jsonl", cx::conversation("a", "deepseek", "q"));
  write_file(home / "sessions" / "deep" / "b.jsonl", cx::message_line("user", "no meta"));
  write_file(home / "archived_sessions" / "c.jsonl", cx::conversation("c", "oxvantis", "q"));
  // The file begins with bytes that are not UTF-8, followed by a good conversation. The status
  // reports a read error for it and leaves its provider zz out of the counts, but it still counts
  // as a file and by its size.
  write_file(home / "archived_sessions" / "bad.jsonl", "\xFF\xFE\n" + cx::conversation("bad", "zz", "q"));
  ASSERT_EQ(::mkfifo((home / "sessions" / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory_symlink("..", home / "sessions" / "loop");
  const auto status = codex_history::scan_codex_history(home);
  EXPECT_EQ(status.current_provider, "oxvantis");
  EXPECT_EQ(status.defined_providers, (std::vector<std::string>{"my provider", "oxvantis"}));
  // deepseek is used by a session but has no table in the config. The session without metadata is
  // counted under the empty name, and that name is not reported as missing.
  EXPECT_EQ(status.missing_history_providers, (std::vector<std::string>{"deepseek"}));
  EXPECT_EQ(status.session_index_entries, 2u);
  EXPECT_EQ(status.active_session_files, 2u);
  EXPECT_EQ(status.archived_session_files, 2u);
  EXPECT_EQ(status.total_jsonl_files, 4u);
  EXPECT_EQ(status.provider_counts, (std::map<std::string, uint64_t>{{"", 1}, {"deepseek", 1}, {"oxvantis", 1}}));
  ASSERT_EQ(status.errors.size(), 1u);
  EXPECT_TRUE(status.errors[0].starts_with("session read failed " + (home / "archived_sessions" / "bad.jsonl").string()))
      << status.errors[0];
  // The expected sum is taken from the disk for all four session files, including the one that
  // could not be read. The config and the session index are not part of it.
  uint64_t bytes = 0;
  for (const char* f : {"sessions/a.jsonl", "sessions/deep/b.jsonl", "archived_sessions/c.jsonl", "archived_sessions/bad.jsonl"}) {
    bytes += fs::file_size(home / f);
  }
  EXPECT_EQ(status.total_bytes, bytes);
  EXPECT_EQ(status.to_json_value().size(), 11u);
}

TEST(CodexHistory, ConversationPathValidation) {
  CodexHistoryEnv h;
  const fs::path sessions = h.managed() / "sessions";
  write_file(sessions / "a" / "ok.jsonl", cx::conversation("ok", "openai", "q"));
  write_file(sessions / "wrong.json", "{}");
  // The folder name begins with "sessions", so a comparison of path strings by prefix would accept
  // it. The check has to work on whole path components.
  write_file(h.managed() / "sessions2" / "x.jsonl", cx::conversation("x", "openai", "q"));
  write_file(h.other("elsewhere") / "x.jsonl", cx::conversation("x", "openai", "q"));
  fs::create_directories(sessions / "dir.jsonl");
  ASSERT_EQ(::mkfifo((sessions / "fifo.jsonl").c_str(), 0600), 0);
  // The link itself lies inside the home and has the right extension. Only resolving it shows that
  // its target is elsewhere, so the path must be resolved before it is compared.
  fs::create_symlink(h.other("elsewhere") / "x.jsonl", sessions / "link.jsonl");

  // Dots in the path are allowed as long as the resolved path is inside, and the resolved path is
  // what comes back.
  auto ok = codex_history::validate_conversation_path(sessions / "a" / ".." / "a" / "ok.jsonl");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(sessions / "a" / "ok.jsonl"));
  struct Case {
    fs::path path;
    std::string error_prefix;
  } cases[] = {
      {sessions / "wrong.json", "Codex conversation must be a jsonl file"},
      {h.managed() / "sessions2" / "x.jsonl", "Codex conversation is outside known homes"},
      {h.other("elsewhere") / "x.jsonl", "Codex conversation is outside known homes"},
      {sessions / "link.jsonl", "Codex conversation is outside known homes"},
      {sessions / "missing.jsonl", "invalid Codex conversation path: "},
      {sessions / "dir.jsonl", "invalid Codex conversation path: not a regular file"},
      {sessions / "fifo.jsonl", "invalid Codex conversation path: not a regular file"},
      {fs::path("..") / ".." / ".." / "etc" / "x.jsonl", "invalid Codex conversation path: "},
  };
  for (const auto& c : cases) {
    auto result = codex_history::validate_conversation_path(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.path << " -> " << result.error();
    // Reading messages applies the same validation first, so it has to fail with the very same
    // error and not with one of its own.
    auto messages = codex_history::codex_conversation_messages(c.path.string());
    EXPECT_EQ(messages.error(), result.error());
  }
}

TEST(CodexHistory, ResumeCommandAndMessages) {
  CodexHistoryEnv h;
  const fs::path sessions = h.managed() / "sessions";
  write_file(h.managed() / "config.toml", "model_provider = \"oxvantis\"\n");
  // The apostrophe in the project folder exercises the shell quoting of the resume command.
  std::string body = cx::meta_line("abc", "/work/it's", "openai") + "{\"encrypted_content\":1}\n";
  body += "{\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\"}}\n";
  body += "{\"type\":\"response_item\",\"timestamp\":\"t9\",\"payload\":{\"type\":\"function_call_output\",\"output\":\"ran\"}}\n";
  // For messages an undecodable line is skipped and the lines after it are still read, so the
  // assistant message below has to appear.
  body += "\xFF\xFE\n";
  body += cx::message_line("assistant", Json::array({{{"text", "one"}}, {{"text", " "}}, {{"text", "two"}}}));
  write_file(sessions / "abc.jsonl", body);
  auto info = codex_history::codex_resume_info((sessions / "abc.jsonl").string(), "abc");
  ASSERT_TRUE(info.has_value()) << info.error();
  // The command uses the resolved home, and the temporary folder may itself be reached through a
  // link, so the expected path is resolved too.
  const std::string home = fs::canonical(h.managed()).string();
  EXPECT_EQ(info->codex_home, home);
  // Inside single quotes an apostrophe cannot be escaped, so the quoting is closed, an escaped
  // apostrophe added and the quoting opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(info->command, "cd '/work/it'\\''s' && CODEX_HOME='" + home + "' codex resume abc");
  EXPECT_EQ(info->continuation_note, "该会话由 openai 创建并包含加密推理内容；当前来源为 oxvantis，请切回原来源后继续。");
  // The id passed in has to match the one in the file, so a list that is out of date cannot resume
  // another conversation.
  EXPECT_EQ(codex_history::codex_resume_info((sessions / "abc.jsonl").string(), "other").error(),
            "Codex session id mismatch: expected other, found abc");

  write_file(sessions / "plain.jsonl", cx::message_line("user", "q"));
  auto plain = codex_history::codex_resume_info((sessions / "plain.jsonl").string(), "plain");
  ASSERT_TRUE(plain.has_value());
  // Without metadata no project folder is known, so the command has no cd part.
  EXPECT_EQ(plain->command, "CODEX_HOME='" + home + "' codex resume plain");
  EXPECT_EQ(plain->project_dir, std::nullopt);

  auto messages = codex_history::codex_conversation_messages((sessions / "abc.jsonl").string());
  ASSERT_TRUE(messages.has_value()) << messages.error();
  // The three are the tool call, its output and the assistant message. The metadata and the
  // encrypted line are not messages.
  ASSERT_EQ(messages->size(), 3u);
  EXPECT_EQ((*messages)[0].role, "tool");
  // The call has no name, so "tool" stands in its place in the text.
  EXPECT_EQ((*messages)[0].content, "调用工具：tool");
  EXPECT_EQ((*messages)[1].content, "ran");
  EXPECT_EQ((*messages)[1].timestamp, "t9");
  // The blank block is dropped before joining, so there is one line feed and no empty line between
  // the two words.
  EXPECT_EQ((*messages)[2].content, "one\ntwo");

  std::string many;
  for (int i = 0; i < 1500; ++i) many += cx::message_line(i % 2 ? "user" : "assistant", "m" + std::to_string(i));
  write_file(sessions / "many.jsonl", many);
  auto first = codex_history::codex_conversation_messages((sessions / "many.jsonl").string());
  ASSERT_EQ(first->size(), 1000u);
  // Of 1500 messages the first 1000 are returned, m0 to m999; the limit cuts off the end and not
  // the beginning.
  EXPECT_EQ(first->back().content, "m999");
}

TEST(CodexHistory, ResumeCommandKeepsHostileIdsOneArgument) {
  CodexHistoryEnv h;
  const fs::path sessions = h.managed() / "sessions";
  const fs::path project = h.other("proj");
  fs::create_directories(project);
  const fs::path record = h.other("codex-record.jsonl");
  const fs::path marker = h.other("marker");
  // Each of the first three ids would create the marker file if the shell interpreted it: through
  // a command separator, a command substitution or backticks. The third also has an apostrophe to
  // get past single quotes. The last has nothing to quote.
  const std::string ids[] = {"x; touch " + marker.string(), "$(touch " + marker.string() + ")",
                             "it's `touch " + marker.string() + "`", "plain-id_1.2"};
  // The folder with the test's own codex comes first in the search path, so it is the one started
  // by the command, and it records how it was called.
  std::string path_env = std::string(OXV_SOURCE_DIR) + "/tests/support/codex_standin:" +
                         oxv::settings::get("PATH").value_or("/usr/bin:/bin");
  int n = 0;
  for (const auto& id : ids) {
    const fs::path file = sessions / ("s" + std::to_string(n++) + ".jsonl");
    write_file(file, cx::meta_line(id, project.string(), "openai"));
    auto info = codex_history::codex_resume_info(file.string(), id);
    ASSERT_TRUE(info.has_value()) << info.error();
    if (id == "plain-id_1.2") {
      // An id of letters, digits, dots, dashes and underscores is written without quotes, which
      // keeps the usual command easy to read.
      EXPECT_TRUE(info->command.ends_with(" codex resume plain-id_1.2"));
    }
    oxv::process::RunOptions options;
    // CODEX_HOME is left out on purpose: the value recorded below has to come from the command
    // line itself.
    options.environment = std::vector<std::string>{"PATH=" + path_env, "CODEX_STANDIN_RECORD=" + record.string()};
    auto ran = oxv::process::run({"/bin/sh", "-c", info->command}, options);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->success()) << ran->err;
  }
  EXPECT_FALSE(fs::exists(marker));
  std::ifstream in(record);
  std::string line;
  std::vector<Json> runs;
  while (std::getline(in, line)) runs.push_back(*oxv::json::parse(line));
  ASSERT_EQ(runs.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Two arguments are expected for each run. An id split by the shell would give more, and an
    // interpreted one a different text. The recorded folder shows that the cd part ran as well.
    EXPECT_EQ(runs[i]["args"], Json::array({"resume", ids[i]}));
    EXPECT_EQ(runs[i]["codex_home"], fs::canonical(h.managed()).string());
    EXPECT_EQ(runs[i]["cwd"], project.string());
  }
}

TEST(CodexHistory, SyncCopiesOnceSkipsAndReportsConflicts) {
  CodexHistoryEnv h;
  h.env.set("CODEX_HOME", h.other("src").string());
  const fs::path src = h.other("src");
  write_file(src / "sessions" / "会话 1.jsonl", cx::conversation("s1", "openai", "Fix"));
  write_file(src / "archived_sessions" / "old.jsonl", cx::conversation("s2", "openai", "Archived"));
  write_file(src / "sessions" / "c.jsonl", cx::conversation("s3", "openai", "Theirs"));
  write_file(h.managed() / "sessions" / "mine.jsonl", cx::conversation("s3", "openai", "Mine"));
  // The index does not end with a line feed. The sync has to add one before its own entry, or the
  // two entries would share a line and neither could be parsed.
  write_file(h.managed() / "session_index.jsonl", "{\"id\":\"s2\",\"thread_name\":\"listed\"}");
  // The other home's version of s3 is the newer one, so it is the one offered to the managed home.
  cx::set_mtime_secs(h.managed() / "sessions" / "mine.jsonl", 1000);
  cx::set_mtime_secs(src / "sessions" / "c.jsonl", 2000);
  const auto homes = codex_history::known_codex_homes();
  const std::string target = homes[0].id;
  const std::string mine_before = oxv::testing::read_file(h.managed() / "sessions" / "mine.jsonl");

  auto first = codex_history::sync_codex_conversations(target);
  ASSERT_TRUE(first.has_value()) << first.error();
  // s1 and s2 are missing in the target and are copied. s3 is there with other content, so it is a
  // conflict and not a skip.
  EXPECT_EQ(first->copied, 2u);
  EXPECT_EQ(first->conflicts, 1u);
  EXPECT_EQ(first->skipped, 0u);
  EXPECT_EQ(first->messages, (std::vector<std::string>{"会话 s3 在目标目录存在不同版本，已保留两边原文件"}));
  const std::string hash1 = oxv::crypto::sha256_hex(cx::conversation("s1", "openai", "Fix"));
  // Each character outside the allowed set becomes an underscore, so the two Chinese characters
  // and the blank give three, followed by the 1. The first ten digits of the content's hash keep
  // equal names with different content apart.
  EXPECT_TRUE(fs::exists(h.managed() / "sessions" / "imported" / "synced" / ("___1-" + hash1.substr(0, 10) + ".jsonl")));
  EXPECT_EQ(oxv::testing::read_file(h.managed() / "sessions" / "mine.jsonl"), mine_before);
  const std::string hash2 = oxv::crypto::sha256_hex(cx::conversation("s2", "openai", "Archived"));
  // An archived conversation is copied into the archived folder, so a sync does not make it active
  // again.
  EXPECT_TRUE(fs::exists(h.managed() / "archived_sessions" / "imported" / "synced" / ("old-" + hash2.substr(0, 10) + ".jsonl")));
  const std::string index = oxv::testing::read_file(h.managed() / "session_index.jsonl");
  // Only s1 is added, with its title. s2 was copied as well but is already listed, so its entry
  // keeps the name it had and is not repeated.
  ASSERT_TRUE(index.starts_with("{\"id\":\"s2\",\"thread_name\":\"listed\"}\n{\"id\":\"s1\",\"thread_name\":\"Fix\","
                                "\"updated_at_epoch_ms\":\""))
      << index;
  EXPECT_TRUE(index.ends_with("\"}\n"));
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 2);
  for (const auto& entry : fs::recursive_directory_iterator(h.managed())) {
    // No temporary file may be left behind among the sessions.
    EXPECT_EQ(entry.path().filename().string().find("oxvantis-tmp"), std::string::npos) << entry.path();
  }

  auto second = codex_history::sync_codex_conversations(target);
  ASSERT_TRUE(second.has_value());
  // A second run finds both copies by content and adds nothing. The conflict is reported again
  // because it is still unresolved.
  EXPECT_EQ(second->copied, 0u);
  EXPECT_EQ(second->conflicts, 1u);
  EXPECT_EQ(codex_history::sync_codex_conversations("codex-000000000000").error(), "unknown Codex target home");

  // The other home already holds the newest copy of everything.
  auto other = codex_history::sync_codex_conversations(homes[1].id);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->copied, 0u);
  // The version of s3 offered is the newest, and that is this home's own file, so there is nothing
  // to copy and no conflict in this direction.
  EXPECT_EQ(other->skipped, 3u);
  EXPECT_EQ(other->messages, (std::vector<std::string>{"目标目录已经包含全部可同步会话"}));
  // A sync makes no backup, so the field is null in the reply; a restore fills it with the id of
  // its backup.
  EXPECT_EQ(other->to_json_value()["backup_id"], nullptr);
  EXPECT_TRUE(fs::is_directory(src / "archived_sessions" / "imported"));
}

TEST(CodexHistory, ImportedFileNames) {
  // The stem is cleaned and joined to at most ten characters of the hash. The next case shows that
  // a shorter hash is used whole, and that a name with nothing left after cleaning becomes
  // "conversation".
  EXPECT_EQ(codex_history::imported_file_name("/x/会话 1.jsonl", "0123456789abcdef"), "___1-0123456789.jsonl");
  EXPECT_EQ(codex_history::imported_file_name("/x/..jsonl", "abc"), "conversation-abc.jsonl");
  // Dots at both ends are removed while the one inside stays, so the result is neither a hidden
  // file nor a name with a double dot.
  EXPECT_EQ(codex_history::imported_file_name("/x/.a.b.", "0123456789ab"), "a.b-0123456789.jsonl");
  EXPECT_EQ(codex_history::imported_file_name(std::string("/x/\xFF.jsonl"), "0123456789ab"),
            "conversation-0123456789.jsonl");
  // The stem is cut to 160 characters before the hash is added, so a long name cannot push the
  // hash out.
  EXPECT_EQ(codex_history::imported_file_name("/x/" + std::string(200, 'z') + ".jsonl", "0123456789ab"),
            std::string(160, 'z') + "-0123456789.jsonl");
}

TEST(CodexHistory, BackupListAndRestore) {
  CodexHistoryEnv h;
  h.env.set("CODEX_HOME", h.other("src").string());
  write_file(h.managed() / "sessions" / "a.jsonl", cx::conversation("s1", "openai", "A"));
  write_file(h.other("src") / "sessions" / "a.jsonl", cx::conversation("s1", "openai", "A"));
  write_file(h.other("src") / "archived_sessions" / "b.jsonl", cx::conversation("s2", "openai", "B"));
  EXPECT_TRUE(codex_history::list_codex_conversation_backups().empty());

  auto first = codex_history::create_codex_conversation_backup();
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = codex_history::create_codex_conversation_backup();
  ASSERT_TRUE(second.has_value());
  // The two backups are made one right after the other, so the id must differ even when the time
  // hardly does.
  EXPECT_NE(first->backup_id, second->backup_id);
  EXPECT_EQ(first->file_count, 3u);  // s1 once under each home's id
  const fs::path folder = codex_history::backup_root() / first->backup_id;
  EXPECT_EQ(folder, h.home.home() / ".oxvantis" / "backups" / "codex-conversations" / first->backup_id);
  auto manifest = codex_history::read_backup_manifest(folder);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->files.size(), 3u);
  for (const auto& entry : manifest->files) {
    EXPECT_TRUE(entry.backup_relative_path.starts_with("files/codex-"));
    // Paths in the manifest are relative to the backup's own folder, which is how a restore finds
    // the copies again.
    EXPECT_TRUE(fs::is_regular_file(folder / entry.backup_relative_path));
  }
  EXPECT_FALSE(oxv::testing::read_file(folder / "manifest.json").ends_with("\n"));
  const auto listed = codex_history::list_codex_conversation_backups();
  ASSERT_EQ(listed.size(), 2u);
  // The newest comes first. Both may carry the same time, so equality is allowed.
  EXPECT_GE(listed[0].created_at_epoch_ms, listed[1].created_at_epoch_ms);

  // Restore into a third home named by a cc-switch settings file.
  const fs::path third = h.other("third");
  // A restore accepts only a known home as its target, so the new folder has to be named in a
  // settings file first. It need not exist yet.
  write_file(h.home.home() / ".cc-switch" / "settings.json", R"({"codexConfigDir": ")" + third.string() + "\"}");
  const std::string third_id = codex_history::codex_home_id(third);
  auto restored = codex_history::restore_codex_conversation_backup(first->backup_id, third_id);
  ASSERT_TRUE(restored.has_value()) << restored.error();
  // The backup holds s1 twice with the same content. The first copy is written and the second is
  // then found in the target and skipped.
  EXPECT_EQ(restored->copied, 2u);
  EXPECT_EQ(restored->skipped, 1u);
  EXPECT_EQ(restored->backup_id, first->backup_id);
  // Restored files go into a folder named after the backup, whereas synced ones go into "synced",
  // so the origin of an imported file stays visible.
  EXPECT_TRUE(fs::exists(third / "archived_sessions" / "imported" / first->backup_id));

  // Damaged backups change nothing in the target.
  const auto damage = [&](const std::function<void(Json&)>& edit) {
    // Every edit starts from the first backup's intact manifest and is written into the second
    // backup's folder. The edits therefore do not add up, and each has to set the second backup's
    // id unless the mismatch itself is what is tested.
    Json value = *oxv::json::parse(oxv::testing::read_file(folder / "manifest.json"));
    edit(value);
    write_file(second->path + "/manifest.json", oxv::json::pretty(value));
  };
  const fs::path target = h.other("fresh");
  // The new target is known through the settings but does not exist on disk, so its mere existence
  // afterwards would show that something was written.
  write_file(h.home.home() / ".oxvantis" / ".cc-switch" / "settings.json",
             R"({"codexConfigDir": ")" + target.string() + "\"}");
  const std::string target_id = codex_history::codex_home_id(target);
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  } cases[] = {
      {[&](Json& v) { v["backup_id"] = second->backup_id; v["files"][0]["backup_relative_path"] = "/etc/passwd"; },
       "Codex backup contains an invalid file path"},
      {[&](Json& v) { v["backup_id"] = second->backup_id; v["files"][0]["backup_relative_path"] = "../" + first->backup_id + "/manifest.json"; },
       "Codex backup contains an invalid file path"},
      {[&](Json& v) { v["backup_id"] = second->backup_id; v["files"][1]["size_bytes"] = 1; },
       "Codex backup integrity check failed for " + manifest->files[1].backup_relative_path},
      {[&](Json& v) { v["backup_id"] = second->backup_id; v.erase("files"); }, "invalid Codex backup manifest: missing field `files`"},
      {[&](Json&) {}, "Codex backup manifest id mismatch"},
  };
  for (const auto& c : cases) {
    damage(c.edit);
    // The files the manifest names must be those of the second backup's folder.
    auto result = codex_history::restore_codex_conversation_backup(second->backup_id, target_id);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // Every entry is checked before the first file is written. In the integrity case the first
    // entry is good and the second is bad, so copying while checking would already have created
    // the target.
    EXPECT_FALSE(fs::exists(target)) << c.error;
  }
  // A link pointing out of the backup and a changed file.
  damage([&](Json& v) { v["backup_id"] = second->backup_id; });
  auto second_manifest = *codex_history::read_backup_manifest(second->path);
  // (the damaged manifest keeps the first backup's relative paths, which the second also holds)
  const fs::path copy = fs::path(second->path) / second_manifest.files[0].backup_relative_path;
  const std::string original = oxv::testing::read_file(copy);
  // The manifest is right again, and only the stored copy differs from the recorded size and hash.
  write_file(copy, original + "changed");
  EXPECT_EQ(codex_history::restore_codex_conversation_backup(second->backup_id, target_id).error(),
            "Codex backup integrity check failed for " + second_manifest.files[0].backup_relative_path);
  fs::remove(copy);
  // The link leads to the same file in the first backup, whose content matches the manifest. Size
  // and hash would pass, so the refusal has to come from the resolved path lying outside this
  // backup.
  fs::create_symlink(folder / second_manifest.files[0].backup_relative_path, copy);
  EXPECT_EQ(codex_history::restore_codex_conversation_backup(second->backup_id, target_id).error(),
            "Codex backup contains an invalid file path");
  EXPECT_FALSE(fs::exists(target));

  // An underscore, 65 characters, a path with a parent folder and an empty text are all refused by
  // their form, before any folder is looked up.
  for (const std::string& bad : std::vector<std::string>{"backup_1", std::string(65, 'a'), "../x", ""}) {
    EXPECT_EQ(codex_history::restore_codex_conversation_backup(bad, target_id).error(), "invalid Codex backup id");
  }
  EXPECT_EQ(codex_history::restore_codex_conversation_backup(first->backup_id, "codex-nope").error(),
            "unknown Codex target home");
  // The damaged second backup is no longer listed once its manifest lacks "files".
  damage([&](Json& v) { v.erase("files"); });
  // A backup whose manifest cannot be read is left out of the list, and the intact one is still
  // shown.
  EXPECT_EQ(codex_history::list_codex_conversation_backups().size(), 1u);
}

TEST(CodexHistory, SessionLinkedFromOutsideTheHomeIsNeitherListedNorSynced) {
  CodexHistoryEnv h;
  const fs::path other = h.other("other-codex");
  h.env.set("CODEX_HOME", other.string());
  const fs::path outside = h.other("elsewhere");
  write_file(outside / "secret.jsonl", cx::conversation("s-out", "openai", "not yours"));
  write_file(other / "kept" / "inside.jsonl", cx::conversation("s-in", "openai", "mine"));
  fs::create_directories(other / "sessions" / "2026");
  fs::create_directories(other / "archived_sessions");
  fs::create_symlink(outside / "secret.jsonl", other / "sessions" / "2026" / "out.jsonl");
  // This link is also a link out of the sessions folder, but its target is still inside the home,
  // so it has to be listed. What counts is where the target lies, not that the entry is a link.
  fs::create_symlink("../../kept/inside.jsonl", other / "sessions" / "2026" / "in.jsonl");
  fs::create_symlink(outside / "secret.jsonl", other / "archived_sessions" / "out.jsonl");

  const auto catalog = codex_history::codex_conversation_catalog();
  std::vector<std::string> ids;
  for (const auto& c : catalog.conversations) ids.push_back(c.session_id);
  // The file under kept is found through its link only, so s-in appears once.
  EXPECT_EQ(ids, std::vector<std::string>{"s-in"});
  EXPECT_EQ(catalog.total_files, 1u);
  // A link that leads out of the home is left out silently; it is not reported as a failed read.
  EXPECT_TRUE(catalog.errors.empty());
  const auto status = codex_history::scan_codex_history(other);
  EXPECT_EQ(status.total_jsonl_files, 1u);

  const auto homes = codex_history::known_codex_homes();
  auto synced = codex_history::sync_codex_conversations(homes[0].id);
  ASSERT_TRUE(synced) << synced.error();
  // s-in arrives in the managed home. The loop below reads every file there, so content from
  // outside would be found even under another name.
  EXPECT_EQ(synced->copied, 1u);
  for (const auto& entry : fs::recursive_directory_iterator(h.managed())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(oxv::testing::read_file(entry.path()).find("not yours"), std::string::npos) << entry.path();
    }
  }
  auto backup = codex_history::create_codex_conversation_backup();
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->file_count, 2u);  // s-in in the other home and its synced copy, never s-out
}

}  // namespace
