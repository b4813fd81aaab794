/*
 * Keeps one summary record per session, read and written through the store's record functions with
 * the field table below.
 */
#include "office_store/compaction.h"

#include "common/text.h"
#include "office_store/store.h"

namespace office_store {

const oxv::Record<CompactionRecord>& record_fields(oxv::Of<CompactionRecord>) {
  using C = CompactionRecord;
  static const oxv::Record<C> record("CompactionRecord", {}, oxv::defaulted("text", &C::text, std::string()),
                                     oxv::defaulted("covered_total", &C::covered_total, uint64_t{0}),
                                     oxv::defaulted("updated", &C::updated, uint64_t{0}));
  return record;
}

std::optional<CompactionRecord> office_compaction_get(std::string_view session_id) {
  auto record = read_record<CompactionRecord>(compaction_path(session_id));
  // Blank text counts as no record, so a caller never gets an empty summary to work with.
  if (!record || oxv::text::trim(record->text).empty()) return std::nullopt;
  return std::move(*record);
}

oxv::Status office_compaction_put(std::string_view session_id, std::string_view text, uint64_t covered_total) {
  CompactionRecord record;
  // Trimmed before the cut, so leading blanks don't use up the 1800 characters; the cut itself may
  // still leave a blank at the end.
  record.text = std::string(oxv::text::first_chars(oxv::text::trim(text), kCompactionMaxChars));
  record.covered_total = covered_total;
  record.updated = now_ms();
  return write_record(compaction_path(session_id), record);
}

}  // namespace office_store
