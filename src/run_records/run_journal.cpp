/*
 * Keeps one file per run with its state, so that a later process can list and resume a run that
 * was cut off. A JournalWriter holds the checkpoint in memory; its first save writes the file
 * whole, and later saves append one line with what changed, as long as the file on disk is still
 * the one it left. Loading decodes the first line and applies the others in order. The functions
 * of RunJournal work from the files alone, and status and process id decide who may touch a run. A
 * whole write may be in flight on a pool thread, so methods that change the checkpoint settle it
 * first.
 */
#include "run_records/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace run_records::run_journal {
namespace {

constexpr std::size_t kPromptPreviewChars = 80;
constexpr std::size_t kResumePromptChars = 500;
// The two texts `prepare_resume` chooses from for a call without a result: this one unless the
// ledger has the call as started.
constexpr std::string_view kNotStartedText = "运行中断前该工具调用尚未执行；如仍需要，请重新调用。";
constexpr std::string_view kStartedText =
    "工具调用在运行中断前已开始执行，可能已经产生副作用。为避免重复执行，恢复时宿主没有重新执行它。"
    "请先检查实际状态（文件、进程、外部系统）再决定是否需要重试。";

// Written into a run's journal as its owner. A "running" journal with this process's id is a live
// run and not one to recover.
uint32_t journal_pid() { return static_cast<uint32_t>(::getpid()); }

// One line of the appended form: what a checkpoint changed since the line before. Its messages replace
// the journal's messages from `messages_from` on; its ledger entries are set over the earlier ones.
struct CheckpointChange {
  uint32_t step = 0;
  // An index into the journal's messages, which leave out the transcript's system messages, so it
  // can be smaller than the position in the transcript.
  uint64_t messages_from = 0;
  std::vector<agent_records::message::AgentMessage> messages;
  // Holds just the entries touched since the last successful save, keyed by call id.
  oxv::Json tool_ledger = oxv::Json::object();
  uint64_t updated_at_ms = 0;
  // When absent, the usage read from earlier lines stays in force.
  std::optional<agent_records::run::RunUsage> usage;
};

const oxv::Record<CheckpointChange>& record_fields(oxv::Of<CheckpointChange>) {
  using C = CheckpointChange;
  // `journal_splice_messages` finds the "messages" member by its exact text, so it has to keep
  // this name and be written even when the list is empty.
  static const oxv::Record<C> record(
      "CheckpointChange", {}, oxv::required("step", &C::step), oxv::required("messages_from", &C::messages_from),
      oxv::required("messages", &C::messages), oxv::defaulted("tool_ledger", &C::tool_ledger),
      oxv::required("updated_at_ms", &C::updated_at_ms), oxv::optional("usage", &C::usage).omit_when_absent());
  return record;
}

// Below this many bytes of replaced lines the appended form is never rewritten whole.
constexpr uint64_t kMinReplacedBytes = 1048576;

// The checkpoint without its messages: the record a whole write splices the messages into.
RunCheckpoint journal_shell_of(const RunCheckpoint& c) {
  // The values are matched to the fields by position, with the empty braces standing in the
  // messages' place. A field added to RunCheckpoint has to be added here at the same place, or
  // whole writes lose it.
  return RunCheckpoint{c.schema, c.run_id, c.session_id, c.agent_id, c.model, c.reasoning_effort, c.workspace,
                       c.prompt, c.step, c.status, {}, c.tool_ledger, c.pid, c.updated_at_ms, c.usage,
                       c.recovered_at_ms};
}

// `shell`, the compact text of a record whose "messages" member is an empty list, with the messages'
// compact texts put into that list: the record's text with those messages, each message's length known.
// Strings escape their quotes, so the first "messages":[] of the text is the member itself.
std::string journal_splice_messages(const std::string& shell, std::span<const agent_records::message::AgentMessage> messages,
                                    std::vector<uint64_t>& sizes) {
  constexpr std::string_view kEmpty = "\"messages\":[]";
  // The position of the closing bracket, where the messages go in. In {"step":1,"messages":[]} the
  // member starts at 10 and is 13 long, so this is 10 + 13 - 1 = 22. The shell must contain the
  // empty list.
  const std::size_t at = shell.find(kEmpty) + kEmpty.size() - 1;
  std::string out(shell, 0, at);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Taken after the comma, so a size covers the message's own text; commas end up in the
    // overhead that `append_changes` works out.
    const std::size_t before = out.size();
    oxv::json::append_compact(out, oxv::encode(messages[i]));
    sizes.push_back(out.size() - before);
  }
  out.append(shell, at, std::string::npos);
  return out;
}

// Applies one appended line; false when it does not read or does not fit, and nothing changed.
bool journal_apply_change(RunCheckpoint& checkpoint, std::string_view line) {
  // Everything is parsed, checked and decoded before the first assignment to the checkpoint, which
  // is what lets a false result mean that nothing changed.
  auto value = oxv::json::parse(line);
  if (!value) return false;
  auto change = oxv::decode<CheckpointChange>(*value);
  // A start equal to the number of messages is a plain append; a larger one would leave a gap,
  // which shows that the line does not belong to this state.
  if (!change || !change->tool_ledger.is_object() || change->messages_from > checkpoint.messages.size()) return false;
  // Decoded to the side first, because a bad entry late in the ledger must not leave the earlier
  // ones applied.
  std::map<std::string, LedgerEntry> entries;
  for (const auto& [id, entry] : change->tool_ledger.items()) {
    auto decoded = oxv::decode<LedgerEntry>(entry);
    if (!decoded) return false;
    entries[id] = std::move(*decoded);
  }
  // Shrinks or keeps the list, as the start was checked above. With 5 messages, a start of 3 and 2
  // new messages, the first 3 stay and the last 2 are replaced.
  checkpoint.messages.resize(change->messages_from);
  std::move(change->messages.begin(), change->messages.end(), std::back_inserter(checkpoint.messages));
  for (auto& [id, entry] : entries) checkpoint.tool_ledger[id] = std::move(entry);
  checkpoint.step = change->step;
  checkpoint.updated_at_ms = change->updated_at_ms;
  if (change->usage) checkpoint.usage = change->usage;
  return true;
}

// What of a file can be read: all of the whole form, or the appended form up to its last line feed.
std::string_view journal_readable(std::string_view text) {
  // A text without a line feed is a whole record and is kept. Otherwise the part after the last
  // feed is an unfinished append; cutting it here also keeps a character broken off in its middle
  // from failing the UTF-8 check of the entire file.
  const std::size_t last_feed = text.rfind('\n');
  return last_feed == std::string_view::npos ? text : text.substr(0, last_feed + 1);
}

std::string journal_os_error(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// Goes on after short writes until everything is out. On failure part of the bytes may already be
// in the file, which the caller has to deal with, as `append_changes` does.
oxv::Status journal_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return oxv::fail(journal_os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The id goes into the path as it is. Callers check it with `is_valid_run_id` beforehand, which
// admits no path separator, so the result stays directly under the root.
std::filesystem::path journal_path(const std::filesystem::path& root, std::string_view run_id) {
  return root / (std::string(run_id) + ".json");
}

// `load`; with a `wanted` test, a file whose text fails it is reported as "journal_not_wanted" undecoded.
oxv::Result<RunCheckpoint> journal_load(const std::filesystem::path& root, std::string_view run_id,
                                        bool (*wanted)(std::string_view)) {
  if (!is_valid_run_id(run_id)) return oxv::fail("invalid run id");
  const std::filesystem::path path = journal_path(root, run_id);
  std::error_code ec;
  // The size is looked at first, so an oversized journal is refused without being read. The read
  // below gets the same limit again, for a file that grows in between.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (std::filesystem::is_directory(path)) return oxv::fail("journal read: " + ec.message());
    return oxv::fail("run_journal_not_found");
  }
  if (size > kMaxJournalBytes) return oxv::fail("run_journal_too_large");
  auto bytes = oxv::fs::read_regular_file(path, kMaxJournalBytes);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::too_large) return oxv::fail("run_journal_too_large");
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("run_journal_not_found");
    return oxv::fail("journal read: " + bytes.error().cause);
  }
  const std::string_view readable = journal_readable(*bytes);
  // Comes before the UTF-8 check and the decoding, as skipping those for unwanted files is the
  // point of the test.
  if (wanted != nullptr && !wanted(readable)) return oxv::fail("journal_not_wanted");
  if (!oxv::text::is_valid_utf8(readable)) return oxv::fail("journal read: stream did not contain valid UTF-8");
  auto checkpoint = RunCheckpoint::from_json_text(readable);
  if (!checkpoint) return oxv::fail("journal decode: " + checkpoint.error());
  // The id inside has to match the file name, so a journal copied or renamed to another id is not
  // taken for that run.
  if (checkpoint->schema != 1 || checkpoint->run_id != run_id) return oxv::fail("run_journal_schema_mismatch");
  return checkpoint;
}

// Whether a journal's text can have the status "running": the word, or an escape that could spell it.
bool journal_may_be_running(std::string_view bytes) {
  return bytes.find("running") != std::string_view::npos || bytes.find("\\u") != std::string_view::npos;
}

// Every journal under the root that loads, in folder order; the rest are skipped. With `running_only`,
// a file whose text cannot hold the status "running" is skipped before it is decoded.
std::vector<RunCheckpoint> journal_list(const std::filesystem::path& root, bool running_only = false) {
  std::vector<RunCheckpoint> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!oxv::text::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    // Cuts off ".json": "abc.json" has 8 bytes, so the first 3 remain. The view points into
    // `name`, which lives until the end of this round.
    const std::string_view run_id = std::string_view(name).substr(0, name.size() - 5);
    auto loaded = running_only ? journal_load(root, run_id, journal_may_be_running) : RunJournal::load(root, run_id);
    if (loaded) out.push_back(std::move(*loaded));
  }
  return out;
}

// The names under the root that `journal_list` would try to load.
std::size_t journal_file_count(const std::filesystem::path& root) {
  // Counts by name without opening a file. Since journals that do not load are included, the count
  // is never below the number that can be pruned.
  std::size_t count = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (oxv::text::is_valid_utf8(name) && name.ends_with(".json")) ++count;
  }
  return count;
}

// What pruning needs of a journal it has read, kept with the file's stamp when read: a journal is only
// appended to or replaced whole, so an unchanged stamp means unchanged content.
struct PruneFacts {
  oxv::fs::FileStamp stamp;
  std::string status;
  uint64_t updated_at_ms = 0;
};

// Per root, by file name: what the last prune read. Pruning reads only journals that changed since.
std::mutex prune_facts_mutex;
// Guarded by prune_facts_mutex. The outer key is the root as passed, and a root's inner map is
// replaced at the end of a completed prune.
std::map<std::string, std::map<std::string, PruneFacts>> prune_facts;

// Stable, so journals with the same time keep their folder order.
void journal_sort_newest_first(std::vector<RunCheckpoint>& journals) {
  std::stable_sort(journals.begin(), journals.end(), [](const RunCheckpoint& a, const RunCheckpoint& b) {
    return a.updated_at_ms > b.updated_at_ms;
  });
}

// Tool messages without a call id answer nothing that could be matched and are passed over.
std::set<std::string> journal_answered_calls(const std::vector<agent_records::message::AgentMessage>& messages) {
  std::set<std::string> ids;
  for (const auto& m : messages) {
    if (m.role == "tool" && m.tool_call_id) ids.insert(*m.tool_call_id);
  }
  return ids;
}

// The whole form.
oxv::Result<RunCheckpoint> journal_decode_whole(std::string_view text) {
  OXV_TRY(const oxv::Json value, oxv::json::parse(text));
  return oxv::decode<RunCheckpoint>(value);
}

}  // namespace

// These words are what the files hold; changing one would make journals written before unreadable.
const oxv::EnumWords<CallState>& enum_words(oxv::Of<CallState>) {
  static const oxv::EnumWords<CallState> words{{CallState::started, "started"}, {CallState::completed, "completed"}};
  return words;
}

const oxv::Record<LedgerEntry>& record_fields(oxv::Of<LedgerEntry>) {
  using L = LedgerEntry;
  static const oxv::Record<L> record("LedgerEntry", {}, oxv::required("tool", &L::tool),
                                     oxv::required("side_effect", &L::side_effect), oxv::required("state", &L::state));
  return record;
}

const oxv::Record<ResumableRun>& record_fields(oxv::Of<ResumableRun>) {
  using R = ResumableRun;
  static const oxv::Record<R> record(
      "ResumableRun", {}, oxv::required("run_id", &R::run_id), oxv::optional("session_id", &R::session_id),
      oxv::required("agent_id", &R::agent_id), oxv::required("prompt_preview", &R::prompt_preview),
      oxv::required("step", &R::step), oxv::required("updated_at_ms", &R::updated_at_ms),
      oxv::required("pending_side_effects", &R::pending_side_effects));
  return record;
}

oxv::Json ResumableRun::to_json() const { return oxv::encode(*this); }

const oxv::Record<RunCheckpoint>& record_fields(oxv::Of<RunCheckpoint>) {
  using C = RunCheckpoint;
  // The whole form and the first line of the appended form are both this record. Its "messages"
  // member has to keep its name, as `journal_splice_messages` searches for it.
  static const oxv::Record<C> record(
      "RunCheckpoint", {}, oxv::required("schema", &C::schema), oxv::required("run_id", &C::run_id),
      oxv::optional("session_id", &C::session_id), oxv::required("agent_id", &C::agent_id),
      oxv::required("model", &C::model), oxv::required("reasoning_effort", &C::reasoning_effort),
      oxv::required("workspace", &C::workspace), oxv::required("prompt", &C::prompt), oxv::required("step", &C::step),
      oxv::required("status", &C::status), oxv::required("messages", &C::messages),
      oxv::defaulted("tool_ledger", &C::tool_ledger), oxv::required("pid", &C::pid),
      oxv::required("updated_at_ms", &C::updated_at_ms), oxv::optional("usage", &C::usage).omit_when_absent(),
      oxv::optional("recovered_at_ms", &C::recovered_at_ms).omit_when_absent());
  return record;
}

// The whole form without a trailing line feed, as `save` writes it. `compose_whole` adds the feed;
// `from_json_text` reads both.
oxv::Result<std::string> RunCheckpoint::to_json_text() const { return oxv::json::compact(oxv::encode(*this)); }

oxv::Result<RunCheckpoint> RunCheckpoint::from_json_text(std::string_view text) {
  const std::size_t first_feed = text.find('\n');
  // Without a line feed there are no appended lines, and the text is one record.
  if (first_feed == std::string_view::npos) return journal_decode_whole(text);
  // The first line is the base of the rest, so when it does not decode the whole load fails,
  // whatever follows.
  OXV_TRY(RunCheckpoint out, journal_decode_whole(text.substr(0, first_feed)));
  // The appended lines, as far as they read; what follows the last line feed never finished.
  std::string_view rest = text.substr(first_feed + 1);
  for (std::size_t feed = rest.find('\n'); feed != std::string_view::npos; feed = rest.find('\n')) {
    const std::string_view line = rest.substr(0, feed);
    rest.remove_prefix(feed + 1);
    if (oxv::text::trim(line).empty()) continue;
    // Reading ends at the first line that does not apply, even if later ones would parse: their
    // message positions count from the state that line should have produced. The checkpoint up to
    // there is returned as a success.
    if (!journal_apply_change(out, line)) break;
  }
  return out;
}

// Gives what followed the last user message equal to the run's prompt, without exchanges that were
// cut off; empty when the prompt is not among the messages.
std::vector<agent_records::message::AgentMessage> completed_turn(const RunCheckpoint& checkpoint) {
  const auto& messages = checkpoint.messages;
  auto prompt = std::find_if(messages.rbegin(), messages.rend(), [&](const agent_records::message::AgentMessage& m) {
    return m.role == "user" && m.content == checkpoint.prompt;
  });
  if (prompt == messages.rend()) return {};
  // `base()` of a reverse iterator points one past the element it stands for, so the turn starts
  // right after the prompt.
  const auto turn_begin = prompt.base();
  const auto answered = journal_answered_calls({turn_begin, messages.end()});
  // An assistant message goes as a whole with its results: if it calls a and b and only a was
  // answered, both ids land here, and the message and the result of a are left out. Keeping either
  // would leave a call without a result or a result without its call.
  std::set<std::string> left_out;
  for (auto it = turn_begin; it != messages.end(); ++it) {
    if (it->role != "assistant") continue;
    // True for a message without calls, so plain answers are kept.
    const bool complete = std::all_of(it->tool_calls.begin(), it->tool_calls.end(),
                                      [&](const agent_records::message::ToolCall& call) { return answered.contains(call.id); });
    if (complete) continue;
    for (const auto& call : it->tool_calls) left_out.insert(call.id);
  }
  std::vector<agent_records::message::AgentMessage> out;
  for (auto it = turn_begin; it != messages.end(); ++it) {
    // Tests for one left-out call where the loop above tested for all being answered; as the calls
    // of an incomplete message are entered together, both find the same message.
    const bool cut_call = it->role == "assistant" && std::any_of(it->tool_calls.begin(), it->tool_calls.end(),
                                                                 [&](const agent_records::message::ToolCall& call) {
                                                                   return left_out.contains(call.id);
                                                                 });
    const bool cut_result = it->role == "tool" && it->tool_call_id && left_out.contains(*it->tool_call_id);
    if (!cut_call && !cut_result) out.push_back(*it);
  }
  return out;
}

std::filesystem::path default_root() { return platform::app_home() / "agent-runs"; }

// On unless switched off: an unset value or one that is not UTF-8 leaves journals enabled.
// Surrounding blanks are ignored but case counts, so " off " disables them and "OFF" does not.
bool journal_enabled() {
  const auto value = oxv::settings::get("OXVANTIS_AGENT_JOURNAL");
  if (!value || !oxv::text::is_valid_utf8(*value)) return true;
  const std::string_view trimmed = oxv::text::trim(*value);
  return trimmed != "0" && trimmed != "off" && trimmed != "false";
}

// The id becomes a file name, so separators are excluded, and the ban on a leading dot rules out
// "." and ".." as well as hidden files. Dots further in, as in "a..b", are harmless without a
// separator. The 128 bytes plus ".json" stay below the usual limit of 255 for a name.
bool is_valid_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128 || run_id.front() == '.') return false;
  return std::all_of(run_id.begin(), run_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

oxv::Status write_atomic(const std::filesystem::path& target, std::string_view bytes) {
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has no parent, and there would be no folder to create.
  if (parent.empty()) return oxv::fail("journal path has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return oxv::fail("journal dir: " + ec.message());
  // Every write has a temporary name of its own, so a checkpoint racing a discard or a finalize of the
  // same run never renames a file that two writers filled together.
  auto written = oxv::fs::write_atomic(target, bytes);
  if (written) return {};
  // The prefix tells which stage failed; stages other than the two named here are reported as a
  // write failure.
  switch (written.error().stage) {
    case oxv::fs::WriteStage::create_dir: return oxv::fail("journal dir: " + written.error().cause);
    case oxv::fs::WriteStage::rename: return oxv::fail("journal rename: " + written.error().cause);
    default: return oxv::fail("journal write: " + written.error().cause);
  }
}

// ---- RunJournal -------------------------------------------------------------------------------------

oxv::Result<RunCheckpoint> RunJournal::load(const std::filesystem::path& root, std::string_view run_id) {
  return journal_load(root, run_id, nullptr);
}

// Replaces the file whole, also one in the appended form. A writer that still has the old file
// open notices at its next save, because the path then leads to another file.
oxv::Status RunJournal::save(const std::filesystem::path& root, const RunCheckpoint& checkpoint) {
  if (!is_valid_run_id(checkpoint.run_id)) return oxv::fail("invalid run id");
  auto text = checkpoint.to_json_text();
  if (!text) return oxv::fail("journal encode: " + text.error());
  return write_atomic(journal_path(root, checkpoint.run_id), *text);
}

// Loads, changes and writes whole, which also folds the appended lines into one record. The
// process id stays as it was, so the run keeps its owner.
oxv::Status RunJournal::set_status(const std::filesystem::path& root, std::string_view run_id,
                                   std::string_view status) {
  OXV_TRY(RunCheckpoint checkpoint, load(root, run_id));
  checkpoint.status = std::string(status);
  checkpoint.updated_at_ms = oxv::clock::now_ms();
  return save(root, checkpoint);
}

std::vector<ResumableRun> RunJournal::list_resumable(const std::filesystem::path& root) {
  std::vector<RunCheckpoint> journals = journal_list(root, /*running_only=*/true);
  const uint32_t pid = journal_pid();
  // The text test in the listing lets some other journals through, so the decoded status is
  // compared here. Runs of this process are still going and are not offered.
  std::erase_if(journals, [&](const RunCheckpoint& j) { return j.status != "running" || j.pid == pid; });
  journal_sort_newest_first(journals);
  // After the sort, so the cut drops the oldest.
  if (journals.size() > kMaxResumable) journals.resize(kMaxResumable);

  std::vector<ResumableRun> out;
  for (auto& journal : journals) {
    const auto answered = journal_answered_calls(journal.messages);
    ResumableRun run{journal.run_id,
                     journal.session_id,
                     journal.agent_id,
                     std::string(oxv::text::first_chars(journal.prompt, kPromptPreviewChars)),
                     journal.step,
                     journal.updated_at_ms,
                     {}};
    for (const auto& [id, entry] : journal.tool_ledger) {
      // Names the tools whose effects are in doubt: started, with side effects and no result in
      // the transcript. A result outweighs a ledger entry that still says started.
      if (entry.side_effect && entry.state == CallState::started && !answered.contains(id)) {
        run.pending_side_effects.push_back(entry.tool);
      }
    }
    out.push_back(std::move(run));
  }
  return out;
}

// The same selection as `list_resumable`, but full checkpoints, oldest first and without a limit.
std::vector<RunCheckpoint> RunJournal::left_running(const std::filesystem::path& root) {
  std::vector<RunCheckpoint> journals = journal_list(root, /*running_only=*/true);
  const uint32_t pid = journal_pid();
  std::erase_if(journals, [&](const RunCheckpoint& j) { return j.status != "running" || j.pid == pid; });
  journal_sort_newest_first(journals);
  std::reverse(journals.begin(), journals.end());
  return journals;
}

void RunJournal::prune(const std::filesystem::path& root) {
  // No more journal files than are kept: nothing can be deleted, so none is read.
  if (journal_file_count(root) <= kKeepFinished) return;
  // The journals `journal_list` would load, in folder order, each read again only when its file changed.
  std::lock_guard lock(prune_facts_mutex);
  // Refers into the shared map, so it may be used only while the lock is held. It is created empty
  // at the first prune of a root.
  std::map<std::string, PruneFacts>& known = prune_facts[root.native()];
  // Filled with the files met this time and put in place of `known` at the end, so facts about
  // files that are gone do not pile up.
  std::map<std::string, PruneFacts> seen;
  std::vector<RunCheckpoint> finished;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!oxv::text::is_valid_utf8(name) || !name.ends_with(".json")) continue;
    const std::string_view run_id = std::string_view(name).substr(0, name.size() - 5);
    // Taken before the file is read. If the file changes in between, the stamp kept is the older
    // one, so the next prune sees a difference and reads again.
    const std::optional<oxv::fs::FileStamp> stamp = oxv::fs::file_stamp(it->path());
    const bool stated = stamp.has_value();
    PruneFacts facts;
    if (auto cached = known.find(name); stated && cached != known.end() && cached->second.stamp == *stamp) {
      facts = cached->second;
    } else {
      auto loaded = RunJournal::load(root, run_id);
      // A journal that does not load is left alone: it is neither deleted nor counted among the
      // finished ones.
      if (!loaded) continue;
      facts.status = loaded->status;
      facts.updated_at_ms = loaded->updated_at_ms;
      if (stated) facts.stamp = *stamp;
    }
    // Carries just the three fields the filter, the sort and the removal need, so the sort for
    // real checkpoints can be used here too.
    RunCheckpoint journal;
    journal.run_id = std::string(run_id);
    journal.status = facts.status;
    journal.updated_at_ms = facts.updated_at_ms;
    finished.push_back(std::move(journal));
    // A file that could not be examined is read again next time.
    if (stated) seen.emplace(name, std::move(facts));
  }
  // Running journals are never pruned and take no place among those kept, whichever process they
  // belong to.
  std::erase_if(finished, [](const RunCheckpoint& j) { return j.status == "running"; });
  journal_sort_newest_first(finished);
  // The list is newest first, so with kKeepFinished + 3 finished journals the three oldest go.
  for (std::size_t i = kKeepFinished; i < finished.size(); ++i) {
    if (!is_valid_run_id(finished[i].run_id)) continue;
    std::error_code ignored;
    std::filesystem::remove(journal_path(root, finished[i].run_id), ignored);
    // Forgotten even when the removal failed; the file is then read again at the next prune and
    // tried once more.
    seen.erase(finished[i].run_id + ".json");
  }
  known = std::move(seen);
}

// Builds the plan from the file and writes nothing: the journal stays as it is, with its old
// status and process id. A run of this process is refused like a finished one.
oxv::Result<ResumePlan> RunJournal::prepare_resume(const std::filesystem::path& root, std::string_view run_id) {
  OXV_TRY(RunCheckpoint journal, load(root, run_id));
  if (journal.status != "running" || journal.pid == journal_pid()) return oxv::fail("run_not_resumable");

  const auto answered = journal_answered_calls(journal.messages);
  std::vector<agent_records::message::AgentMessage> messages;
  // Room for a few added results; more than four just make the vector grow.
  messages.reserve(journal.messages.size() + 4);
  std::vector<agent_records::message::ToolCall> pending;
  // Every call the transcript leaves unanswered gets a result saying it was not run again, so the model
  // sees a complete exchange and can decide itself whether to retry.
  auto settle = [&] {
    for (const auto& call : pending) {
      const auto entry = journal.tool_ledger.find(call.id);
      // A call without a saved entry counts as not started. `mark_started` saves at once for calls
      // with side effects, so for those the two cases can be told apart after an interruption.
      const bool started = entry != journal.tool_ledger.end() && entry->second.state == CallState::started;
      oxv::Json content = oxv::Json::object();
      content["ok"] = false;
      content["error"] = "run_interrupted";
      content["message"] = started ? kStartedText : kNotStartedText;
      messages.push_back(agent_records::message::AgentMessage::tool_result(call.id, call.function.name, oxv::json::compact(content)));
    }
    pending.clear();
  };
  for (const auto& m : journal.messages) {
    // The journals written by a JournalWriter hold no system messages; one found in a file all the
    // same is dropped, so the plan carries none.
    if (m.role == "system") continue;
    // The added results have to follow their call before the next message that is not a result. If
    // an assistant message calls a and b, a is answered and a user message follows, the result for
    // b goes between the answer to a and the user message.
    if (m.role != "tool") settle();
    if (m.role == "assistant") {
      for (const auto& call : m.tool_calls) {
        if (!answered.contains(call.id)) pending.push_back(call);
      }
    }
    messages.push_back(m);
  }
  // For calls still open at the end of the transcript, where no further message triggers the
  // settling.
  settle();

  ResumePlan plan;
  plan.run_id = journal.run_id;
  plan.session_id = journal.session_id;
  plan.agent_id = journal.agent_id;
  plan.model = journal.model;
  plan.reasoning_effort = journal.reasoning_effort;
  plan.workspace = journal.workspace;
  plan.messages = std::move(messages);
  plan.resume_prompt = fmt::format("（恢复运行）上一次运行在第 {} 步被中断。继续完成原始请求：{}", journal.step,
                                   oxv::text::first_chars(journal.prompt, kResumePromptChars));
  return plan;
}

// ---- JournalWriter ----------------------------------------------------------------------------------

// The journal file a writer appends to, as it left it.
struct JournalWriter::OpenFile {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  // The length this writer has accounted for. Together with device and inode it is compared with
  // the path before an append, so bytes added by someone else are noticed.
  uint64_t size = 0;
  // The length of each message's text in the file, in journal order.
  std::vector<uint64_t> message_bytes;
  // Bytes of the file that a whole write would not repeat: replaced messages and the appended lines' own
  // step, ledger and usage members.
  uint64_t replaced_bytes = 0;

  // The destructor closes the descriptor, so a copy would close it twice; the object is handed on
  // by pointer.
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Entry i of kept_in_prefix_ says how many journal messages the first i transcript messages gave.
// It starts with the 0 for an empty prefix and is never empty, which `record_checkpoint` relies
// on.
JournalWriter::JournalWriter(std::filesystem::path root, RunCheckpoint checkpoint)
    : root_(std::move(root)), checkpoint_(std::move(checkpoint)), kept_in_prefix_{0} {}
// Whoever claims it first does the write: the pool thread, or the writer when it needs the result before
// the pool got to the job (so a full pool never leaves the writer waiting on a job that cannot start).
struct JournalWriter::BackgroundWrite {
  // Claimed with an exchange that returns the old value: the one who gets false does the write,
  // the other keeps its hands off the fields below.
  std::atomic<bool> claimed{false};
  std::filesystem::path path;
  std::string text;
  std::unique_ptr<OpenFile> file;
  oxv::runtime::JoinHandle<oxv::Result<std::unique_ptr<OpenFile>>> job;
};

// The same for the pruning of the root.
struct JournalWriter::BackgroundPrune {
  std::atomic<bool> claimed{false};
  std::filesystem::path root;
  oxv::runtime::JoinHandle<void> job;
};

// Defined here because the nested types the members point to are complete only from here on. The
// pool jobs hold their shared state and not the writer, so moving a writer does not disturb them.
JournalWriter::JournalWriter(JournalWriter&&) noexcept = default;
// Settles this writer's own jobs before their handles are overwritten, so an unclaimed checkpoint
// still reaches the disk. The other writer's jobs are taken over as they are.
JournalWriter& JournalWriter::operator=(JournalWriter&& other) noexcept {
  settle_background();
  settle_prune();
  root_ = std::move(other.root_);
  checkpoint_ = std::move(other.checkpoint_);
  file_ = std::move(other.file_);
  kept_in_prefix_ = std::move(other.kept_in_prefix_);
  answered_ = std::move(other.answered_);
  open_calls_ = std::move(other.open_calls_);
  unsaved_from_ = other.unsaved_from_;
  unsaved_calls_ = std::move(other.unsaved_calls_);
  background_ = std::move(other.background_);
  prune_ = std::move(other.prune_);
  return *this;
}
// Blocks until a pending write and prune are done, so the last checkpoint has been written, or its
// failure reported, when the writer is gone.
JournalWriter::~JournalWriter() {
  settle_background();
  settle_prune();
}

// Gives nothing when the run id is not valid. No journal is written here; the file appears with
// the first save.
std::optional<JournalWriter> JournalWriter::begin(std::filesystem::path root, std::string_view run_id,
                                                  std::optional<std::string> session_id, std::string agent_id,
                                                  std::string model, std::string reasoning_effort,
                                                  const std::filesystem::path& workspace, std::string prompt,
                                                  bool prune_in_background) {
  if (!is_valid_run_id(run_id)) return std::nullopt;
  std::shared_ptr<BackgroundPrune> pruning;
  if (prune_in_background) {
    pruning = std::make_shared<BackgroundPrune>();
    pruning->root = root;
    // The job owns a share of its state, so it may outlive the writer's handle. If `settle_prune`
    // claimed the work first, it does nothing.
    pruning->job = oxv::runtime::spawn_blocking([pruning] {
      if (!pruning->claimed.exchange(true)) RunJournal::prune(pruning->root);
    });
  } else {
    RunJournal::prune(root);
  }
  RunCheckpoint checkpoint;
  checkpoint.run_id = std::string(run_id);
  checkpoint.session_id = std::move(session_id);
  checkpoint.agent_id = std::move(agent_id);
  checkpoint.model = std::move(model);
  checkpoint.reasoning_effort = std::move(reasoning_effort);
  // The text goes into JSON, which has to be UTF-8, while a path may hold other bytes.
  checkpoint.workspace = oxv::text::to_valid_utf8(workspace.native());
  checkpoint.prompt = std::move(prompt);
  checkpoint.status = "running";
  checkpoint.pid = journal_pid();
  checkpoint.updated_at_ms = oxv::clock::now_ms();
  JournalWriter writer(std::move(root), std::move(checkpoint));
  writer.prune_ = std::move(pruning);
  return writer;
}

void JournalWriter::settle_prune() {
  if (!prune_) return;
  // Moving leaves prune_ empty, so a second call returns at once.
  const std::shared_ptr<BackgroundPrune> pruning = std::move(prune_);
  if (!pruning->claimed.exchange(true)) {
    RunJournal::prune(pruning->root);
  } else {
    (void)pruning->job.join();
  }
}

// To be called before the tool runs: with side effects the entry is on disk when the tool begins,
// so an interruption cannot hide it. Other calls wait in unsaved_calls_ for the next save and
// spare a write.
void JournalWriter::mark_started(std::string_view call_id, std::string_view tool_name, bool side_effect) {
  // Must come before the ledger changes. Accepting a finished background write clears
  // unsaved_calls_, and an entry added earlier would be dropped from it without having been in the
  // written text.
  settle_background();
  std::string id(call_id);
  checkpoint_.tool_ledger[id] = LedgerEntry{std::string(tool_name), side_effect, CallState::started};
  open_calls_.insert(id);
  unsaved_calls_.insert(std::move(id));
  if (side_effect) save_or_report();
}

// `unchanged` is the caller's word that so many leading transcript messages are the same as at the
// last checkpoint; they are not compared. A failed save is reported on stderr and does not reach
// the caller.
void JournalWriter::checkpoint(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step,
                               std::size_t unchanged) {
  settle_background();
  record_checkpoint(transcript, step, unchanged);
  save_or_report();
}

void JournalWriter::checkpoint_in_background(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step,
                                             std::size_t unchanged) {
  settle_background();
  record_checkpoint(transcript, step, unchanged);
  // An open file means that a short append will normally do, which is done on this thread. The
  // pool is used for the whole write that is needed without one.
  if (file_) {
    save_or_report();
    return;
  }
  checkpoint_.updated_at_ms = oxv::clock::now_ms();
  auto write = std::make_shared<BackgroundWrite>();
  write->file = std::make_unique<OpenFile>();
  // Composed on this thread, because it reads the checkpoint. The pool thread then works on the
  // text and path it was given and shares nothing with the writer.
  auto text = compose_whole(*write->file);
  if (!text) {
    std::fputs(("[run-journal] checkpoint failed: " + text.error() + "\n").c_str(), stderr);
    return;
  }
  write->path = journal_path(root_, checkpoint_.run_id);
  write->text = std::move(*text);
  write->job = oxv::runtime::spawn_blocking([write]() -> oxv::Result<std::unique_ptr<OpenFile>> {
    // The writer has already taken the job over, and nobody uses this empty result.
    if (write->claimed.exchange(true)) return std::unique_ptr<OpenFile>();
    return commit_whole(write->path, write->text, std::move(write->file));
  });
  background_ = std::move(write);
}

// Brings the writer's state up to date with a background write; until then file_ and the unsaved
// marks do not tell what is on disk.
void JournalWriter::settle_background() {
  if (!background_) return;
  const std::shared_ptr<BackgroundWrite> write = std::move(background_);
  oxv::Result<std::unique_ptr<OpenFile>> written = std::unique_ptr<OpenFile>();
  // The pool has not got to it yet, so the write is done here. Otherwise the join waits for the
  // pool's result.
  if (!write->claimed.exchange(true)) {
    written = commit_whole(write->path, write->text, std::move(write->file));
  } else if (auto joined = write->job.join()) {
    written = std::move(*joined);
  } else {
    written = oxv::fail(joined.error());
  }
  // After a failure file_ is empty and the unsaved marks stand, so the next save is a whole one
  // and nothing is lost.
  if (auto accepted = accept_whole(std::move(written)); !accepted) {
    std::fputs(("[run-journal] checkpoint failed: " + accepted.error() + "\n").c_str(), stderr);
  }
}

void JournalWriter::record_checkpoint(const std::vector<agent_records::message::AgentMessage>& transcript, uint32_t step,
                                      std::size_t unchanged) {
  // Limited to what both the new transcript and the recorded prefixes cover, so an overstated
  // count cannot reach past either.
  unchanged = std::min({unchanged, transcript.size(), kept_in_prefix_.size() - 1});
  // For the transcript system, user, assistant the entries are 0, 0, 1, 2. With `unchanged` at 2,
  // the entries 0, 0, 1 remain and the last gives `from` = 1: the user message stays and the
  // journal is replaced from its second message on.
  kept_in_prefix_.resize(unchanged + 1);
  // The journal's messages from here on are replaced by what the transcript now has after its unchanged part.
  const std::size_t from = kept_in_prefix_.back();
  auto& messages = checkpoint_.messages;
  // Looked up before the messages are cut. The set of answered calls is rebuilt only if results
  // fall away; otherwise it just grows in the loop below.
  const bool answers_dropped = std::any_of(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                                           [](const agent_records::message::AgentMessage& m) { return m.role == "tool"; });
  messages.resize(from);
  if (answers_dropped) answered_ = journal_answered_calls(messages);
  for (std::size_t i = unchanged; i < transcript.size(); ++i) {
    const auto& m = transcript[i];
    if (m.role != "system") {
      messages.push_back(m);
      if (m.role == "tool" && m.tool_call_id) answered_.insert(*m.tool_call_id);
    }
    // Entered for system messages too, with the count unchanged, so that the index keeps matching
    // transcript positions.
    kept_in_prefix_.push_back(messages.size());
  }
  // The smaller value wins, because after a failed save the earlier changes are still missing from
  // the file.
  unsaved_from_ = std::min(unsaved_from_, from);
  checkpoint_.step = step;
  // Calls whose results are now in the transcript are completed and leave the open set; they are
  // marked unsaved so that the next line carries their new state.
  for (auto it = open_calls_.begin(); it != open_calls_.end();) {
    if (!answered_.contains(*it)) {
      ++it;
      continue;
    }
    checkpoint_.tool_ledger[*it].state = CallState::completed;
    unsaved_calls_.insert(*it);
    it = open_calls_.erase(it);
  }
}

void JournalWriter::save_or_report() {
  checkpoint_.updated_at_ms = oxv::clock::now_ms();
  // Appends when the file is open, else writes whole. On failure the file is let go, which makes
  // the next save a whole one; the unsaved marks are cleared only by a success.
  if (auto saved = file_ ? append_changes() : write_whole(); !saved) {
    file_.reset();
    std::fputs(("[run-journal] checkpoint failed: " + saved.error() + "\n").c_str(), stderr);
  }
}

// Gives the text of a whole write and fills in the message sizes of `file`; the writer itself is
// not changed, so a failed write needs no undoing.
oxv::Result<std::string> JournalWriter::compose_whole(OpenFile& file) const {
  if (!is_valid_run_id(checkpoint_.run_id)) return oxv::fail("invalid run id");
  const RunCheckpoint shell = journal_shell_of(checkpoint_);
  std::string text = journal_splice_messages(oxv::json::compact(oxv::encode(shell)), checkpoint_.messages,
                                             file.message_bytes);
  // The line feed makes it the first line of the appended form; the whole form reads it the same.
  text.push_back('\n');
  return text;
}

// Works on its arguments alone, which is why a pool thread may run it. An error means that the
// write failed; an empty pointer means that it succeeded but the file cannot be appended to.
oxv::Result<std::unique_ptr<JournalWriter::OpenFile>> JournalWriter::commit_whole(const std::filesystem::path& path,
                                                                                const std::string& text,
                                                                                std::unique_ptr<OpenFile> file) {
  OXV_TRY_VOID(write_atomic(path, text));
  // Kept open to append to, unless it is already no longer the file just written.
  file->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  struct stat st{};
  // Another size shows that the path has been replaced or changed since the write; appending with
  // the sizes kept here would then be wrong.
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != text.size()) {
    return std::unique_ptr<OpenFile>();
  }
  file->device = st.st_dev;
  file->inode = st.st_ino;
  file->size = text.size();
  return file;
}

oxv::Status JournalWriter::accept_whole(oxv::Result<std::unique_ptr<OpenFile>> written) {
  file_.reset();
  if (!written) return oxv::fail(written.error());
  // The whole text held every message and ledger entry, so nothing is unsaved, even if no file was
  // kept open and the next save has to be whole again.
  unsaved_from_ = checkpoint_.messages.size();
  unsaved_calls_.clear();
  file_ = std::move(*written);
  return {};
}

oxv::Status JournalWriter::write_whole() {
  file_.reset();
  auto file = std::make_unique<OpenFile>();
  OXV_TRY(const std::string text, compose_whole(*file));
  return accept_whole(commit_whole(journal_path(root_, checkpoint_.run_id), text, std::move(file)));
}

oxv::Status JournalWriter::append_changes() {
  // A discard, a recovery or a finalize replaces the file; a run still writing then writes it whole again.
  const std::filesystem::path path = journal_path(root_, checkpoint_.run_id);
  struct stat st{};
  // Looks at the path, not the descriptor: after a replacement the descriptor still leads to the
  // old file, and lines appended there would be lost.
  const bool same_file = ::stat(path.c_str(), &st) == 0 && st.st_dev == file_->device && st.st_ino == file_->inode &&
                         static_cast<uint64_t>(st.st_size) == file_->size;
  // Both limits must be passed. With 3000000 bytes in the file, 1600000 replaced bytes exceed 1
  // MiB and the half and cause a rewrite; 1200000 exceed 1 MiB but not the half, so the line is
  // appended.
  const bool mostly_replaced =
      file_->replaced_bytes > kMinReplacedBytes && file_->replaced_bytes > file_->size / 2;
  if (!same_file || mostly_replaced) return write_whole();

  CheckpointChange change;
  change.step = checkpoint_.step;
  change.messages_from = unsaved_from_;
  // `at` finds each of them, because ids enter unsaved_calls_ together with or after their ledger
  // entry.
  for (const auto& id : unsaved_calls_) change.tool_ledger[id] = oxv::encode(checkpoint_.tool_ledger.at(id));
  change.updated_at_ms = checkpoint_.updated_at_ms;
  change.usage = checkpoint_.usage;
  std::vector<uint64_t> sizes;
  // The messages of `change` are left empty for the splice, which takes them straight from the
  // checkpoint and saves copying them.
  std::string line = journal_splice_messages(oxv::json::compact(oxv::encode(change)),
                                             std::span(checkpoint_.messages).subspan(unsaved_from_), sizes);
  line.push_back('\n');
  if (auto written = journal_write_all(file_->fd, line); !written) {
    // The partial line is taken back where it can be; the next write is a whole one either way.
    (void)::ftruncate(file_->fd, static_cast<off_t>(file_->size));
    return oxv::fail("journal write: " + written.error());
  }
  // The line counts as saved only when it has reached the disk; mark_started depends on that for
  // calls with side effects. The counters below are left alone on failure, as the caller then
  // drops the file.
  if (::fdatasync(file_->fd) != 0) return oxv::fail("journal write: " + journal_os_error(errno));

  auto& bytes = file_->message_bytes;
  // Sizes 100, 200, 300 with unsaved_from_ at 2 and a line of 500 bytes holding one message of
  // 350: the old 300 are counted as replaced, the sizes become 100, 200, 350, the 150 bytes around
  // the message are added as well, and the file grows by 500.
  for (std::size_t i = unsaved_from_; i < bytes.size(); ++i) file_->replaced_bytes += bytes[i];
  bytes.resize(unsaved_from_);
  uint64_t message_total = 0;
  for (const uint64_t size : sizes) message_total += size;
  bytes.insert(bytes.end(), sizes.begin(), sizes.end());
  file_->replaced_bytes += line.size() - message_total;
  file_->size += line.size();
  unsaved_from_ = checkpoint_.messages.size();
  unsaved_calls_.clear();
  return {};
}

// Sets the final status in the default root if the journal is still "running" and belongs to this
// process. A missing or unreadable journal, one already finished or one of another process is left
// as it is, without a report.
void finalize_with_status(std::string_view run_id, std::string_view final_status) {
  const std::filesystem::path root = default_root();
  auto journal = RunJournal::load(root, run_id);
  if (!journal || journal->status != "running" || journal->pid != journal_pid()) return;
  journal->status = std::string(final_status);
  journal->updated_at_ms = oxv::clock::now_ms();
  (void)RunJournal::save(root, *journal);
}

}  // namespace run_records::run_journal
