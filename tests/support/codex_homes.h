// Codex homes for the tests of the conversation history: JSON-lines conversation files, session
// indexes, "config.toml" and "state_*.sqlite" databases made with Python's sqlite3 module.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "support/test_files.h"

namespace oxv::testing::codex {

inline std::string meta_line(std::string_view id, std::string_view cwd, std::string_view provider,
                             std::string_view timestamp = "2026-01-01T00:00:00Z") {
  return oxv::json::compact({{"timestamp", timestamp},
                             {"type", "session_meta"},
                             {"payload", {{"id", id}, {"cwd", cwd}, {"model_provider", provider}}}}) +
         "\n";
}

inline std::string message_line(std::string_view role, const oxv::Json& content,
                                std::string_view timestamp = "2026-01-01T00:01:00Z") {
  return oxv::json::compact({{"timestamp", timestamp},
                             {"type", "response_item"},
                             {"payload", {{"type", "message"}, {"role", role}, {"content", content}}}}) +
         "\n";
}

// A small conversation: metadata, one user and one assistant message.
inline std::string conversation(std::string_view id, std::string_view provider, std::string_view question,
                                std::string_view cwd = "/work/app") {
  return meta_line(id, cwd, provider) + message_line("user", question) + message_line("assistant", "done");
}

// Runs a Python script (python3 must be installed); its failure fails the test.
inline void python(const std::string& script) {
  auto run = oxv::process::run({"python3", "-c", script});
  ASSERT_TRUE(run.has_value()) << "python3 is needed for these tests (apt-get install python3): " << run.error();
  ASSERT_TRUE(run->success()) << run->err;
}

// A state database whose "threads" table has `columns` (SQL column list) and `rows` (SQL value tuples).
inline void state_db(const std::filesystem::path& path, const std::string& columns,
                     const std::vector<std::string>& rows) {
  std::filesystem::create_directories(path.parent_path());
  std::string script = "import sqlite3\ndb = sqlite3.connect(" + oxv::json::compact(path.string()) + ")\n";
  script += "db.execute('CREATE TABLE threads (" + columns + ")')\n";
  for (const auto& row : rows) script += "db.execute(\"INSERT INTO threads VALUES (" + row + ")\")\n";
  script += "db.commit()\ndb.close()\n";
  python(script);
}

inline void set_mtime_secs(const std::filesystem::path& path, int64_t seconds) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::from_sys(
                                             std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

}  // namespace oxv::testing::codex
