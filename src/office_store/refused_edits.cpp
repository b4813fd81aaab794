/*
 * Keeps a bounded list of refused edits in one JSON file per session, oldest first. Recording and
 * reading each hold the session lock around the file access and apply the same shape check, so a
 * malformed entry is neither added nor returned.
 */
#include "office_store/refused_edits.h"

#include "office_store/store.h"

namespace office_store {

namespace {

using oxv::Json;

// Leaves target and deck_sha256 unchecked, so an entry without them still passes.
bool refused_entry_valid(const Json& entry) {
  return entry.is_object() && entry.contains("tool_call_id") && entry["tool_call_id"].is_string() &&
         entry.contains("op") && entry.contains("refusal") && entry["refusal"].is_object();
}

// The stored list, or an empty one when the file is missing or unreadable: an unreadable file adds nothing.
Json refused_read(std::string_view session_id) {
  auto stored = read_json_value(refused_edits_path(session_id));
  if (!stored || !stored->is_object() || !stored->contains("refused_edits") || !(*stored)["refused_edits"].is_array())
    return Json{{"refused_edits", Json::array()}};
  return std::move(*stored);
}

}  // namespace

std::filesystem::path refused_edits_path(std::string_view session_id) {
  return artifact_dir(session_id) / "refused_edits.json";
}

oxv::Status record_refused_edits(std::string_view session_id, const std::vector<Json>& entries) {
  if (entries.empty()) return {};
  auto lock = session_lock(session_id);
  Json stored = refused_read(session_id);
  Json& list = stored["refused_edits"];
  for (const Json& entry : entries)
    if (refused_entry_valid(entry)) list.push_back(entry);
  // The oldest entries are at the front: a list of 503 loses its first 3.
  if (list.size() > kRefusedEditsKept) list.erase(list.begin(), list.begin() + (list.size() - kRefusedEditsKept));
  return write_json_value(refused_edits_path(session_id), stored);
}

std::vector<Json> stored_refused_edits(std::string_view session_id) {
  Json stored;
  {
    // The lock covers just the read; the filtering below works on a local copy.
    auto lock = session_lock(session_id);
    stored = refused_read(session_id);
  }
  std::vector<Json> out;
  for (const Json& entry : stored["refused_edits"])
    if (refused_entry_valid(entry)) out.push_back(entry);
  return out;
}

}  // namespace office_store
