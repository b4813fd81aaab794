// The resumable journal of root agent runs: one compact JSON file per run in "<app home>/agent-runs"
// holding the run's identity, prompt, transcript and model usage so far and a ledger of the tool calls
// it started. A run that a dead process left "running" gives its session the turn it completed at the
// next start, and can be listed, resumed (the transcript rebuilt, interrupted calls answered with an
// explanation, a resume prompt sent) or discarded. The run loop owns one JournalWriter per run; start-up,
// the IPC commands and the agent-run command body use RunJournal. There is no lock: every whole write
// replaces the file by a rename, and the pid tells a live run of this process from one left behind.
//
// A file has one of two forms. The whole form is one checkpoint object, as RunJournal::save writes it.
// The appended form, which a live run's writer keeps, is that object on a line of its own followed by
// one line per later checkpoint saying what changed (see CheckpointChange in the source): a long run
// then writes what each step added, not its whole transcript again. A last line without its line feed
// is a write that never finished and is not read, nor is anything after a line that does not read.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent_records/message.h"
#include "agent_records/run_spec.h"
#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace run_records::run_journal {

inline constexpr uint64_t kMaxJournalBytes = 33554432;  // 32 MiB
inline constexpr std::size_t kMaxResumable = 20;
inline constexpr std::size_t kKeepFinished = 50;

enum class CallState { started, completed };
const oxv::EnumWords<CallState>& enum_words(oxv::Of<CallState>);

struct LedgerEntry {
  std::string tool;
  bool side_effect = false;  // the call is not a safe read-only call
  CallState state = CallState::started;

  bool operator==(const LedgerEntry&) const = default;
};
const oxv::Record<LedgerEntry>& record_fields(oxv::Of<LedgerEntry>);

// The content of one journal file.
struct RunCheckpoint {
  uint32_t schema = 1;
  std::string run_id;
  std::optional<std::string> session_id;
  std::string agent_id;
  std::string model;
  std::string reasoning_effort;
  std::string workspace;
  std::string prompt;
  uint32_t step = 0;
  // "running", then "finished", "max_steps", "error", "cancelled", "resumed" or "discarded".
  std::string status;
  // Without system messages.
  std::vector<agent_records::message::AgentMessage> messages;
  // Tool call id -> entry, in ascending byte order of the ids.
  std::map<std::string, LedgerEntry> tool_ledger;
  uint32_t pid = 0;
  uint64_t updated_at_ms = 0;
  // The run's model usage at the last write; absent in journals written before it was kept.
  std::optional<agent_records::run::RunUsage> usage;
  // When start-up stored this interrupted run's turn in its session and counted its usage against the
  // project; absent until then, so that a later start does neither again.
  std::optional<uint64_t> recovered_at_ms;

  // Compact JSON text, keys in field order ("session_id" null when absent, "usage" and
  // "recovered_at_ms" left out).
  oxv::Result<std::string> to_json_text() const;
  // Every key required except "session_id", "tool_ledger", "usage" and "recovered_at_ms". The text is
  // the whole form or the appended form (see above).
  static oxv::Result<RunCheckpoint> from_json_text(std::string_view text);

  bool operator==(const RunCheckpoint&) const = default;
};
// The whole form's one record; "schema" is required when read, so a file without it does not load.
const oxv::Record<RunCheckpoint>& record_fields(oxv::Of<RunCheckpoint>);

// One entry of the resumable list.
struct ResumableRun {
  std::string run_id;
  std::optional<std::string> session_id;
  std::string agent_id;
  std::string prompt_preview;  // the first 80 characters of the prompt
  uint32_t step = 0;
  uint64_t updated_at_ms = 0;
  // Tools of calls with side effects that were started and have no result in the transcript.
  std::vector<std::string> pending_side_effects;

  oxv::Json to_json() const;
  bool operator==(const ResumableRun&) const = default;
};
const oxv::Record<ResumableRun>& record_fields(oxv::Of<ResumableRun>);

// What a resumed run starts from.
struct ResumePlan {
  std::string run_id;
  std::optional<std::string> session_id;
  std::string agent_id;
  std::string model;
  std::string reasoning_effort;
  std::string workspace;
  std::vector<agent_records::message::AgentMessage> messages;
  std::string resume_prompt;
};

// What the run added after its prompt, as far as it got: replies, steers and each tool exchange whose
// calls all have their results. An assistant message with a call left unanswered is dropped with the
// results it has, so the messages form a history a model accepts. The prompt is the last user message
// of the journal with the prompt's text; none found, nothing is returned.
std::vector<agent_records::message::AgentMessage> completed_turn(const RunCheckpoint& checkpoint);

// "<app home>/agent-runs".
std::filesystem::path default_root();

// OXVANTIS_AGENT_JOURNAL: off only for "0", "off" or "false" after trimming (case-sensitive).
bool journal_enabled();

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_valid_run_id(std::string_view run_id);

// The whole file replaced through a unique temporary sibling, synced and renamed. Errors: "journal path
// has no parent", "journal dir: ", "journal write: " or "journal rename: " with the cause.
oxv::Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The journals under one root folder.
class RunJournal {
 public:
  // "invalid run id", "run_journal_not_found", "run_journal_too_large", "journal read: ",
  // "journal decode: ", "run_journal_schema_mismatch".
  static oxv::Result<RunCheckpoint> load(const std::filesystem::path& root, std::string_view run_id);
  // The whole form, whichever form the file had.
  static oxv::Status save(const std::filesystem::path& root, const RunCheckpoint& checkpoint);
  // Loads, sets the status and the update time, saves; the old status and the pid are not looked at.
  static oxv::Status set_status(const std::filesystem::path& root, std::string_view run_id, std::string_view status);
  // Runs of other processes still "running", newest first, at most 20. Never fails.
  static std::vector<ResumableRun> list_resumable(const std::filesystem::path& root);
  // Every journal of another process still "running", oldest first, with no limit. Never fails.
  static std::vector<RunCheckpoint> left_running(const std::filesystem::path& root);
  // Deletes the finished journals beyond the 50 newest; running ones and unreadable files stay.
  static void prune(const std::filesystem::path& root);
  // "run_not_resumable" unless the journal is "running" in another process; load errors unchanged.
  static oxv::Result<ResumePlan> prepare_resume(const std::filesystem::path& root, std::string_view run_id);
};

// The journal of one live run, owned by its loop. Write failures are printed to standard error as
// "[run-journal] checkpoint failed: <error>" and never reach the run; the next write tries again.
// The first write is the whole checkpoint; each later one appends what changed since the one before
// and syncs it (one sync a write), unless the file was replaced meanwhile, the last write failed, or
// replaced lines make up more than half of the file: then the whole checkpoint is written again.
class JournalWriter {
 public:
  JournalWriter(JournalWriter&&) noexcept;
  JournalWriter& operator=(JournalWriter&&) noexcept;
  ~JournalWriter();

  // Prunes the root and holds a fresh "running" checkpoint; writes nothing itself. None for an invalid
  // run id. With `prune_in_background`, the pruning runs on the blocking pool while the run goes on (it
  // deletes only finished journals, never this one) and the writer's end waits for it.
  static std::optional<JournalWriter> begin(std::filesystem::path root, std::string_view run_id,
                                            std::optional<std::string> session_id, std::string agent_id,
                                            std::string model, std::string reasoning_effort,
                                            const std::filesystem::path& workspace, std::string prompt,
                                            bool prune_in_background = false);

  // Records a call about to run on its own; one with side effects is on disk before it runs.
  void mark_started(std::string_view call_id, std::string_view tool_name, bool side_effect);
  // The transcript (system messages dropped) and step; calls answered in it become completed. With
  // `unchanged`, the caller vouches that the transcript's first `unchanged` messages are those of the
  // previous checkpoint, unchanged: only the rest is looked at and written.
  void checkpoint(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step, std::size_t unchanged = 0);
  // `checkpoint`, except that a whole write of the file (the first one, or after a failure) is left to
  // the blocking pool while the caller goes on; the write holds the checkpoint as it is now. Every later
  // call and the writer's end wait for it first.
  void checkpoint_in_background(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step,
                                std::size_t unchanged = 0);
  // The run's usage so far; written with the next checkpoint.
  void note_usage(const agent_records::run::RunUsage& usage) { checkpoint_.usage = usage; }

  const RunCheckpoint& current() const { return checkpoint_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  struct OpenFile;
  JournalWriter(std::filesystem::path root, RunCheckpoint checkpoint);
  void record_checkpoint(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step, std::size_t unchanged);
  void save_or_report();
  oxv::Status write_whole();
  oxv::Status append_changes();
  // The text of a whole write and a file record holding its messages' lengths; written by `commit_whole`.
  oxv::Result<std::string> compose_whole(OpenFile& file) const;
  static oxv::Result<std::unique_ptr<OpenFile>> commit_whole(const std::filesystem::path& path,
                                                            const std::string& text, std::unique_ptr<OpenFile> file);
  // Takes the result of a whole write from `write_whole` or the pool: the file to append to, or a failure.
  oxv::Status accept_whole(oxv::Result<std::unique_ptr<OpenFile>> written);
  // Waits for a whole write on the pool, if one is going on, and takes its result.
  void settle_background();
  // Waits for the pruning on the pool, if one is going on.
  void settle_prune();

  std::filesystem::path root_;
  RunCheckpoint checkpoint_;
  // The file as this writer last left it; none when the next write must be a whole one.
  std::unique_ptr<OpenFile> file_;
  // For each length of the transcript's prefix at the last checkpoint, how many of its messages the
  // journal keeps (the rest are system messages).
  std::vector<std::size_t> kept_in_prefix_;
  // Call ids the journal's messages answer, and the ledger's calls still "started".
  std::set<std::string> answered_;
  std::set<std::string> open_calls_;
  // What the file lacks: the messages from this index on, and these ledger entries.
  std::size_t unsaved_from_ = 0;
  std::set<std::string> unsaved_calls_;
  // A whole write handed to the blocking pool.
  struct BackgroundWrite;
  std::shared_ptr<BackgroundWrite> background_;
  // The pruning of the root, when it was handed to the blocking pool.
  struct BackgroundPrune;
  std::shared_ptr<BackgroundPrune> prune_;
};

// After a run loop returns: a journal of this process still "running" gets "error" for a failed run,
// else the stop reason's name. Any other journal, or none, is left alone.
void finalize_with_status(std::string_view run_id, std::string_view final_status);

// The same from the loop's result (an AgentOutcome or an error text).
template <class Outcome>
void finalize_current_process_run(std::string_view run_id, const std::expected<Outcome, std::string>& result) {
  finalize_with_status(run_id, result ? std::string_view(stop_reason_name(result->stopped_reason)) : "error");
}

}  // namespace run_records::run_journal
