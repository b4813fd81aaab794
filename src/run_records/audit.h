// The audit log of agent runs: for every run an append-only file of JSON lines under the office root,
// one AuditEvent a line, saying when the run started and finished, each tool call it started, finished,
// had denied or cancelled, and quota overruns. The run engine builds events with the builders here and
// appends them through the one process-wide AuditStore; "agent_audit_events" reads a run back. What a
// tool was called with is never stored as given: only a bounded, redacted summary and the SHA-256 of the
// full input (audit_input).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json.h"
#include "common/lock.h"
#include "common/record.h"
#include "common/result.h"
#include "run_records/run_identity.h"

namespace oxv::redaction {
class SecretRedactor;
}

namespace run_records::audit {

// The tool of a tool event, copied from the tool's descriptor.
struct AuditToolRef {
  std::string tool_id;
  std::string contract_version;
  std::string provider_module_id;
  std::optional<std::string> provider_version;
  std::optional<std::string> provider_digest;
  std::string danger;  // the danger class name
  std::vector<std::string> permissions;

  // Keys in field order; absent provider version and digest left out.
  oxv::Json to_json() const;

  bool operator==(const AuditToolRef&) const = default;
};
const oxv::Record<AuditToolRef>& record_fields(oxv::Of<AuditToolRef>);

struct AuditInput {
  oxv::Json redacted_summary;
  std::string input_sha256;  // 64 lower-case hex digits of the full input's compact JSON

  bool operator==(const AuditInput&) const = default;
};
const oxv::Record<AuditInput>& record_fields(oxv::Of<AuditInput>);

struct AuditApproval {
  std::string kind;
  std::string decision;
  std::optional<std::string> reason;

  bool operator==(const AuditApproval&) const = default;
};
const oxv::Record<AuditApproval>& record_fields(oxv::Of<AuditApproval>);

struct AuditTiming {
  uint64_t started_at_ms = 0;
  std::optional<uint64_t> finished_at_ms;
  std::optional<uint64_t> duration_ms;

  bool operator==(const AuditTiming&) const = default;
};
const oxv::Record<AuditTiming>& record_fields(oxv::Of<AuditTiming>);

struct AuditStatus {
  bool ok = false;
  std::optional<std::string> error_code;
  bool cancelled = false;

  bool operator==(const AuditStatus&) const = default;
};
const oxv::Record<AuditStatus>& record_fields(oxv::Of<AuditStatus>);

struct AuditFileChange {
  std::string path;
  std::string change;
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> sha256;

  bool operator==(const AuditFileChange&) const = default;
};
const oxv::Record<AuditFileChange>& record_fields(oxv::Of<AuditFileChange>);

struct AuditEvent {
  std::string event_id;   // set on append (run id, "#", sequence) when empty
  uint64_t sequence = 0;  // 1-based position in the run file, set on append
  uint64_t occurred_at_ms = 0;
  std::string kind;  // "run_started", "tool_started", "tool_finished", "tool_denied", ...
  run_records::RunIdentity identity;
  std::optional<AuditToolRef> tool;
  std::optional<AuditInput> input;
  std::optional<AuditApproval> approval;
  std::optional<AuditTiming> timing;
  std::optional<AuditStatus> status;
  std::optional<std::vector<AuditFileChange>> file_changes;
  std::optional<std::vector<std::string>> artifact_refs;
  std::optional<oxv::Json> usage_snapshot;

  AuditEvent() = default;
  // A new event of `kind` made now: no id, sequence 0, every optional part absent.
  AuditEvent(std::string kind, run_records::RunIdentity identity);

  // The event with that part set, replacing an earlier value.
  AuditEvent with_tool(AuditToolRef tool) const&;
  AuditEvent with_tool(AuditToolRef tool) &&;
  AuditEvent with_input(AuditInput input) const&;
  AuditEvent with_input(AuditInput input) &&;
  AuditEvent with_usage(oxv::Json usage) const&;
  AuditEvent with_usage(oxv::Json usage) &&;

  // The stored form: keys in field order, absent parts left out.
  oxv::Json to_json() const;
  // Unknown keys are ignored; a missing required member fails with the decoder's text.
  static oxv::Result<AuditEvent> from_json(const oxv::Json& value);

  bool operator==(const AuditEvent&) const = default;
};
const oxv::Record<AuditEvent>& record_fields(oxv::Of<AuditEvent>);

// The value unchanged, or "invalid <label>" when it is empty, differs from its trimmed form, holds "/"
// or "\" or contains "..". Run and project ids pass it before they become folder and file names.
oxv::Result<std::string> validate_path_component(std::string_view value, std::string_view label);

// A bounded copy of a tool input: depth below 4, texts of at most 240 characters, lists and objects of
// at most 24 entries, and object entries whose key names a credential or bulk content dropped whole.
oxv::Json summarize_value(const oxv::Json& value, std::size_t depth = 0);

// The summary of `input`, passed through the run's redactor, and the SHA-256 of the whole input.
AuditInput audit_input(const oxv::Json& input, const oxv::redaction::SecretRedactor& redactor);

// The audit files of every run under one root: "<root>/audit/<project or global>/runs/<run>.audit.jsonl".
class AuditStore {
 public:
  // Follows the office root (looked up on every call).
  AuditStore();
  // Kept under `root`.
  explicit AuditStore(std::filesystem::path root);
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  std::filesystem::path root() const;

  // Writes the event as the next line of its run's file and returns it as written (id and sequence
  // set). An event whose non-empty id is already in the file is returned unchanged and adds nothing.
  oxv::Result<AuditEvent> append(AuditEvent event);

  // append for the run engine: a failure is printed to standard error as
  // "[audit] failed to append event: <error>" and goes no further.
  void append_or_report(AuditEvent event);

  // Every event of the run in every project folder, ordered by sequence.
  oxv::Result<std::vector<AuditEvent>> events_for_run(std::string_view run_id) const;

 private:
  // A run file as this store's last append left it. While the file is still that one, with that size
  // and change time, the next append takes its sequence and the ids in it from here instead of reading
  // the file again; anything else reads it.
  struct KnownRunFile {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_ns = 0;
    uint64_t events = 0;
    std::unordered_set<std::string> event_ids;
  };

  std::optional<std::filesystem::path> root_;
  oxv::Mutex<> append_lock_{"audit store"};
  // By path; guarded by append_lock_.
  std::unordered_map<std::string, KnownRunFile> known_files_;
};

// The one store of the process, created on first use; every call gives the same instance.
std::shared_ptr<AuditStore> shared_audit_store();

}  // namespace run_records::audit
