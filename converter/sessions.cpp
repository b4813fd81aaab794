/*
 * Keeps each session as one JSON record whose file name is the session id, and checks later resume
 * calls against that record. No list of sessions is held in memory: whether the file exists and
 * parses decides whether an id is known, so a second SessionStore on the same folder gives the
 * same answers.
 */
#include "converter/sessions.h"

#include <system_error>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "converter/secrets.h"

namespace converter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRefused = "this session is unknown or its resume token is wrong; pair the workbench again";

// Ids we made are "ses_" and letters/digits; anything else never names a record file.
bool plausible_id(const std::string& id) {
  // The id becomes part of a path in resume and close, so this narrow alphabet keeps separators
  // and dots out of it.
  if (id.size() < 5 || id.size() > 64 || id.rfind("ses_", 0) != 0) return false;
  for (char c : id.substr(4))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

SessionStore::SessionStore(fs::path dir) : dir_(std::move(dir)) {}

oxv::Result<OpenedSession> SessionStore::create() {
  OpenedSession session{"ses_" + secrets::random_alnum(24), secrets::random_hex(32)};
  const oxv::Json record = {{"session_id", session.session_id},
                            {"resume_token_sha256", oxv::crypto::sha256_hex(session.resume_token)},
                            {"created_at", oxv::clock::now_ms()}};
  oxv::fs::WriteOptions options;
  options.owner_only = true;
  // A failed write returns from here, so the caller gets no id that lacks a record.
  OXV_TRY_VOID(oxv::fs::write_file_atomic(dir_ / (session.session_id + ".json"), oxv::json::compact(record), options));
  return session;
}

oxv::Status SessionStore::resume(const std::string& session_id, const std::string& resume_token) const {
  // Every refusal in this method carries the same text, so an unknown id and a wrong token look
  // alike to the caller.
  if (!plausible_id(session_id)) return oxv::fail(std::string(kRefused));
  auto text = oxv::fs::read_regular_file(dir_ / (session_id + ".json"), 64 * 1024);
  if (!text) return oxv::fail(std::string(kRefused));
  auto record = oxv::json::parse(*text);
  if (!record || !record->is_object()) return oxv::fail(std::string(kRefused));
  const auto stored = record->value("resume_token_sha256", std::string());
  if (stored.empty() || !secrets::same_secret(stored, oxv::crypto::sha256_hex(resume_token)))
    return oxv::fail(std::string(kRefused));
  return {};
}

void SessionStore::close(const std::string& session_id) {
  if (!plausible_id(session_id)) return;
  std::error_code ec;
  // With the error code overload, a record that is already gone does not throw.
  fs::remove(dir_ / (session_id + ".json"), ec);
}

}  // namespace converter
