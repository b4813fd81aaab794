/*
 * Stores a project's events as numbered JSON files and learns the numbers from the files already
 * there. An append validates the input, picks the next sequence, writes a temporary file in the
 * project's folder and renames it to its numbered name; that rename refuses a taken name and so
 * decides who owns a number. A list sorts the numbers found in the folder and decodes just the
 * files its page needs. The agent-run functions turn a run's state into an input and go through
 * the same append. The shared lock orders appends within one store, while other writers are met at
 * the rename.
 */
#include "account/collaboration.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent_records/run_spec.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/ids.h"
#include "common/text.h"
#include "platform/app_home.h"

namespace collaboration {

namespace fsys = std::filesystem;

// Reached through the store's mutex. The numbers are a cache: another process may have moved the
// log on since, which append finds out when its rename meets a taken name.
struct CollaborationStore::State {
  // Project id -> the highest sequence number stored, learnt from the folder on first use.
  std::map<std::string, uint64_t, std::less<>> last_sequence;
};

namespace {

constexpr std::string_view kSchemaVersion = "1.0.0";
// Wide enough for the largest uint64_t, 18446744073709551615, so zero-padded names sort in numeric
// order.
constexpr std::size_t kSequenceDigits = 20;
// A commit that finds its name taken (another process appended to the same log) tries the next
// number; a log contended that hard gives up rather than spin.
constexpr int kCommitAttempts = 16;

// Feeds both event ids and temporary file names, so the counters seen in successive ids have gaps.
// Relaxed order is enough because uniqueness is all that is asked of it.
std::atomic<uint64_t> collab_counter{0};

// Matched exactly after trimming. The names produced by agent_run_event_type and
// "agent_run.delegated" must stay in this list, or the host's own appends are refused.
constexpr std::string_view kEventTypes[] = {
    "conversation.created", "message.appended", "task.updated",     "agent_run.started",  "agent_run.delegated",
    "agent_run.finished",   "agent_run.cancelled", "branch.created", "review.requested",   "review.decided",
    "artifact.referenced",  "deck.patch",       "text.patch",       "binary.conflict",    "permission.changed",
    "comment.appended",
};

bool collab_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Judges the trimmed text, so a caller has to trim again before it stores or compares the value.
// The limit of 160 counts bytes, and bytes outside ASCII are refused.
bool collab_is_identifier(std::string_view text) {
  const std::string_view id = oxv::text::trim(text);
  if (id.empty() || id.size() > 160) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return collab_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

// The project id names the log's folder, so it must also be one plain path component.
oxv::Result<std::string> collab_project_id(std::string_view text) {
  const std::string_view id = oxv::text::trim(text);
  // Dots are legal in identifiers, so "." and ".." pass that check and need their own refusal: as
  // folder names they would mean the log root or its parent.
  if (!collab_is_identifier(id) || id == "." || id == "..") return oxv::fail("invalid project_id");
  return std::string(id);
}

// A branch is an identifier that may also contain slashes between non-empty segments: "feature/a"
// passes, while "/a", "a/", "a//b" and "a/../b" are refused.
bool collab_valid_branch(std::string_view text) {
  const std::string_view branch = oxv::text::trim(text);
  if (branch.empty() || branch.size() > 160 || branch.front() == '/' || branch.back() == '/') return false;
  if (!std::all_of(branch.begin(), branch.end(), [](char c) {
        return collab_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
      })) {
    return false;
  }
  std::size_t start = 0;
  // For "a/b" the segments start at 0 and 2, then start becomes 4, past the size of 3, and the
  // loop ends. In "a//b" the segment at 2 is empty and the branch is refused.
  while (start <= branch.size()) {
    std::size_t end = branch.find('/', start);
    if (end == std::string_view::npos) end = branch.size();
    const std::string_view segment = branch.substr(start, end - start);
    if (segment.empty() || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Sequence 7 becomes "00000000000000000007.json". collab_sequence_of is the inverse, so the width
// here and kSequenceDigits must change together.
std::string collab_file_name(uint64_t sequence) { return fmt::format("{:020}.json", sequence); }

// The sequence of a committed event file name, or none for anything else in the folder.
std::optional<uint64_t> collab_sequence_of(std::string_view name) {
  // The 5 is the length of ".json". Temporary files, named "tmp-...", fail this test, so a
  // leftover one is not taken for an event.
  if (name.size() != kSequenceDigits + 5 || !name.ends_with(".json")) return std::nullopt;
  uint64_t value = 0;
  for (std::size_t i = 0; i < kSequenceDigits; ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Twenty digits can exceed uint64_t, so the bound is tested before multiplying. With
    // 1844674407370955161 read so far, a last digit of 5 gives exactly the maximum and passes; a 6
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The result is in ascending order, which append relies on when it takes the last element as the
// highest number and list relies on for its binary search.
oxv::Result<std::vector<uint64_t>> collab_sequences(const fsys::path& dir) {
  std::vector<uint64_t> out;
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  // A project without events has no folder yet; that is an empty log, not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return oxv::fail(ec.message());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (auto sequence = collab_sequence_of(it->path().filename().string())) out.push_back(*sequence);
  }
  // A failed increment turns the iterator into the end iterator, so the loop just stops and the
  // error shows up here. Without this test a partly read folder would pass for the whole log.
  if (ec) return oxv::fail(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

// The sequence an event id carries ("evt_<time>_<sequence>_<counter>", base 36).
std::optional<uint64_t> collab_sequence_in_id(std::string_view id) {
  if (!id.starts_with("evt_")) return std::nullopt;
  id.remove_prefix(4);
  const auto first = id.find('_');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view rest = id.substr(first + 1);
  const auto second = rest.find('_');
  // An empty sequence part, as in "evt_x__0", is refused here rather than read as zero.
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  uint64_t value = 0;
  // Lower-case digits only. In "evt_x_1a_0" the part "1a" gives 1 * 36 + 10 = 46. Time and counter
  // are not examined; append compares the whole id with the stored event instead.
  for (char c : rest.substr(0, second)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    if (digit < 0 || value > (UINT64_MAX - static_cast<uint64_t>(digit)) / 36) return std::nullopt;
    value = value * 36 + static_cast<uint64_t>(digit);
  }
  return value;
}

oxv::Result<CollaborationEvent> collab_read_event(const fsys::path& path) {
  auto bytes = oxv::fs::read_file(path);
  if (!bytes) return oxv::fail(bytes.error().store_text());
  auto event = oxv::decode_text<CollaborationEvent>(*bytes);
  if (!event) return oxv::fail(event.error());
  return event;
}

// The default argument is evaluated at each call, so it picks up errno as it stands then. Call it
// before anything else that may change errno.
std::string collab_errno_text(int err = errno) { return std::error_code(err, std::generic_category()).message(); }

// O_EXCL makes an existing file an error instead of overwriting it. The data is flushed before the
// caller renames the file, so an event does not get its final name while its content is still
// unwritten.
oxv::Status collab_write_new(const fsys::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return oxv::fail(collab_errno_text());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write stored nothing, so the same bytes are tried again. A short write is
    // handled below by dropping what was written and looping for the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      const std::string cause = collab_errno_text();
      ::close(fd);
      return oxv::fail(cause);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return oxv::fail(collab_errno_text());
  return {};
}

// Moves the temporary file to its final name unless that name is taken; false when it was.
oxv::Result<bool> collab_commit(const fsys::path& temp, const fsys::path& target) {
  // The call returns the error number itself. A taken name is an expected answer that makes append
  // try another number; other errors end the append.
  const int err = oxv::fs::rename_no_replace(temp, target);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  return oxv::fail(collab_errno_text(err));
}

// Returns the first failure found. The trimmed type is handed back through event_type, and append
// stores that value rather than the raw input.
oxv::Status collab_check(const CollaborationEventInput& input, EventOrigin origin, std::string& event_type) {
  event_type = std::string(oxv::text::trim(input.event_type));
  if (std::find(std::begin(kEventTypes), std::end(kEventTypes), event_type) == std::end(kEventTypes)) {
    return oxv::fail("unsupported collaboration event_type: " + event_type);
  }
  // An absent payload arrives as null and is refused here, so a caller with nothing to say must
  // still send an empty object.
  if (!input.payload.is_object()) return oxv::fail("collaboration payload must be an object");
  for (const auto& [name, extension] : input.extensions) {
    if (!name.starts_with("com.") || !collab_is_identifier(name)) {
      return oxv::fail("invalid collaboration extension namespace: " + name);
    }
    if (oxv::text::trim(extension.schema_version).empty() || !extension.data.is_object()) {
      return oxv::fail("invalid collaboration extension: " + name);
    }
    // Measures the compact text of the whole extension, its schema_version included. The limit on
    // the event as a whole is measured on the pretty-printed text instead.
    if (oxv::json::compact(oxv::encode(extension)).size() > kMaxExtensionBytes) {
      return oxv::fail("collaboration extension exceeds size limit: " + name);
    }
  }
  // Runs after the type check, so an unknown "agent_run." word is reported as unsupported whatever
  // its origin.
  if (origin == EventOrigin::kFrontEnd && event_type.starts_with("agent_run.")) {
    return oxv::fail("agent_run collaboration events are Host-owned");
  }
  return {};
}

}  // namespace

// ---- Records ----

const oxv::EnumWords<PrincipalType>& enum_words(oxv::Of<PrincipalType>) {
  // These words are what event files contain; changing one would no longer match the events
  // already stored.
  static const oxv::EnumWords<PrincipalType> words{{PrincipalType::kUser, "user"},
                                                   {PrincipalType::kDevice, "device"},
                                                   {PrincipalType::kCoordinator, "coordinator"},
                                                   {PrincipalType::kAgent, "agent"}};
  return words;
}

const oxv::Record<CollaborationPrincipal>& record_fields(oxv::Of<CollaborationPrincipal>) {
  using P = CollaborationPrincipal;
  static const oxv::Record<P> record("CollaborationPrincipal", {}, oxv::required("principal_id", &P::principal_id),
                                     oxv::required("principal_type", &P::principal_type));
  return record;
}

const oxv::Record<CollaborationExtension>& record_fields(oxv::Of<CollaborationExtension>) {
  using E = CollaborationExtension;
  static const oxv::Record<E> record("CollaborationExtension", {}, oxv::required("schema_version", &E::schema_version),
                                     oxv::required("data", &E::data));
  return record;
}

const oxv::Record<CollaborationEventInput>& record_fields(oxv::Of<CollaborationEventInput>) {
  using I = CollaborationEventInput;
  // Payload and extensions may be left out and the input still decodes; collab_check then refuses
  // the missing payload with its own message.
  static const oxv::Record<I> record(
      "CollaborationEventInput", {}, oxv::required("project_id", &I::project_id),
      oxv::required("branch_id", &I::branch_id), oxv::optional("parent_event_id", &I::parent_event_id),
      oxv::required("principal", &I::principal), oxv::required("event_type", &I::event_type),
      oxv::defaulted("payload", &I::payload), oxv::defaulted("extensions", &I::extensions));
  return record;
}

const oxv::Record<CollaborationEvent>& record_fields(oxv::Of<CollaborationEvent>) {
  using E = CollaborationEvent;
  // Serves both directions: append writes files through these fields and collab_read_event reads
  // them back, so a newly required field would make existing event files fail to decode.
  static const oxv::Record<E> record(
      "CollaborationEvent", {}, oxv::required("schema_version", &E::schema_version),
      oxv::required("event_id", &E::event_id), oxv::required("project_id", &E::project_id),
      oxv::required("branch_id", &E::branch_id), oxv::optional("parent_event_id", &E::parent_event_id),
      oxv::required("sequence", &E::sequence), oxv::required("occurred_at", &E::occurred_at),
      oxv::required("principal", &E::principal), oxv::required("event_type", &E::event_type),
      oxv::defaulted("payload", &E::payload), oxv::defaulted("extensions", &E::extensions));
  return record;
}

oxv::Json CollaborationEvent::to_json_value() const { return oxv::encode(*this); }

// Each event goes through its own to_json_value, so a listed event has the same fields as its
// file.
oxv::Json CollaborationEventPage::to_json_value() const {
  oxv::Json list = oxv::Json::array();
  for (const auto& event : events) list.push_back(event.to_json_value());
  return oxv::Json{{"schema_version", schema_version}, {"project_id", project_id},
                   {"after_sequence", after_sequence}, {"last_sequence", last_sequence},
                   {"has_more", has_more},             {"events", std::move(list)}};
}

std::string_view agent_run_event_type(AgentRunEventKind kind) {
  switch (kind) {
    case AgentRunEventKind::kStarted: return "agent_run.started";
    case AgentRunEventKind::kFinished: return "agent_run.finished";
    case AgentRunEventKind::kCancelled: return "agent_run.cancelled";
  }
  // Reached just for a value outside the enumerators.
  return "agent_run.started";
}

// ---- The store ----

CollaborationStore::CollaborationStore() : CollaborationStore(platform::app_home()) {}

// Copies of this store share the mutex and its table. A store constructed separately on the same
// folder has its own of both, and only the refusing rename keeps the two from using one number
// twice.
CollaborationStore::CollaborationStore(fsys::path app_home)
    : app_home_(std::move(app_home)), state_(std::make_shared<oxv::Mutex<State>>("collaboration store")) {}

fsys::path CollaborationStore::root() const { return app_home_ / "collaboration"; }

oxv::Result<CollaborationEvent> CollaborationStore::append(const CollaborationEventInput& input,
                                                           EventOrigin origin) const {
  // Held until the function returns, file writes included, so appends through copies of one store
  // run one at a time, even for different projects.
  auto guard = state_->lock();
  if (!guard) return oxv::fail("collaboration store lock poisoned");

  std::string event_type;
  OXV_TRY_VOID(collab_check(input, origin, event_type));
  OXV_TRY(const std::string project_id, collab_project_id(input.project_id));
  if (!collab_valid_branch(input.branch_id)) return oxv::fail("invalid branch_id");
  if (!collab_is_identifier(input.principal.principal_id)) return oxv::fail("invalid principal_id");
  const fsys::path dir = root() / project_id;
  std::optional<std::string> parent;
  if (input.parent_event_id) {
    if (!collab_is_identifier(*input.parent_event_id)) return oxv::fail("invalid parent_event_id");
    parent = std::string(oxv::text::trim(*input.parent_event_id));
    // The id carries the sequence and the sequence names the file, so finding the parent reads one
    // file instead of searching the log. The lookup stays in this project's folder, so a parent
    // from another project is not found.
    const auto sequence = collab_sequence_in_id(*parent);
    auto stored = sequence ? collab_read_event(dir / collab_file_name(*sequence)) : oxv::fail("not_found");
    // The sequence alone is not proof: an id with an existing number but a different time or
    // counter must fail too.
    if (!stored || stored->event_id != *parent) return oxv::fail("collaboration parent event not found: " + *parent);
  }

  auto& states = **guard;
  auto last = states.last_sequence.find(project_id);
  // The folder is scanned on the first append to a project through this store; later appends use
  // the cached number. An empty log gives 0, so its first event gets sequence 1.
  if (last == states.last_sequence.end()) {
    auto sequences = collab_sequences(dir);
    if (!sequences) return oxv::fail("failed to read collaboration events: " + sequences.error());
    last = states.last_sequence.emplace(project_id, sequences->empty() ? 0 : sequences->back()).first;
  }

  CollaborationEvent event;
  event.schema_version = std::string(kSchemaVersion);
  event.project_id = project_id;
  event.branch_id = std::string(oxv::text::trim(input.branch_id));
  event.parent_event_id = parent;
  event.principal = input.principal;
  event.principal.principal_id = std::string(oxv::text::trim(input.principal.principal_id));
  event.event_type = event_type;
  event.payload = input.payload;
  event.extensions = input.extensions;

  std::error_code ec;
  for (int attempt = 0; attempt < kCommitAttempts; ++attempt) {
    // Sequence, time and id are set inside the loop because a retry takes a new number, and the
    // serialized bytes have to match the file name they end up under.
    event.sequence = last->second + 1;
    event.occurred_at = oxv::clock::now_ms();
    event.event_id = fmt::format("evt_{}_{}_{}", oxv::ids::to_base36(event.occurred_at, 1),
                                 oxv::ids::to_base36(event.sequence, 1),
                                 oxv::ids::to_base36(collab_counter.fetch_add(1, std::memory_order_relaxed), 1));
    const std::string bytes = oxv::json::pretty(event.to_json_value());
    // Tested before the folder or any file is created, so an oversized event leaves no trace and
    // the cached number stays as it was.
    if (bytes.size() > kMaxEventBytes) return oxv::fail("collaboration event exceeds size limit");
    fsys::create_directories(dir, ec);
    if (ec) return oxv::fail("failed to create collaboration event dir: " + ec.message());
    // Lies in the same folder as the target, so the rename does not cross file systems. Process id
    // and counter keep concurrent writers apart.
    const fsys::path temp =
        dir / fmt::format("tmp-{}-{}", ::getpid(), collab_counter.fetch_add(1, std::memory_order_relaxed));
    // A failed write may leave a partial file behind, so the temporary name is cleared before the
    // error is returned.
    if (auto written = collab_write_new(temp, bytes); !written) {
      fsys::remove(temp, ec);
      return oxv::fail("failed to write collaboration event: " + written.error());
    }
    auto committed = collab_commit(temp, dir / collab_file_name(event.sequence));
    // After a successful rename the temporary name no longer exists; in both other outcomes it has
    // to be removed.
    if (!committed || !*committed) fsys::remove(temp, ec);
    if (!committed) return oxv::fail("failed to commit collaboration event: " + committed.error());
    if (*committed) {
      // Advanced only once the file has its final name, so a failed append leaves no gap in the
      // numbers.
      last->second = event.sequence;
      return event;
    }
    // Another writer took the number: continue after the highest one stored now.
    auto sequences = collab_sequences(dir);
    if (!sequences) return oxv::fail("failed to read collaboration events: " + sequences.error());
    // If 7 was cached and 8 turned out taken, a scan that finds 10 makes the next attempt 11.
    // Should the scan show nothing above 7, the cache still moves to 8 and the next attempt is 9,
    // so a retry does not repeat a number.
    last->second = std::max(last->second + 1, sequences->empty() ? 0 : sequences->back());
  }
  return oxv::fail("failed to commit collaboration event: sequence contended");
}

// Takes no lock: an event file gets its numbered name after it is completely written, so a reader
// sees a whole event or none. The cached sequence numbers are neither used nor changed.
oxv::Result<CollaborationEventPage> CollaborationStore::list(std::string_view project_id, uint64_t after_sequence,
                                                             std::optional<uint64_t> limit) const {
  OXV_TRY(const std::string id, collab_project_id(project_id));
  // A limit of 0 is raised to 1 and 9999 is lowered to 500, neither being an error.
  const uint64_t count = std::clamp<uint64_t>(limit.value_or(kDefaultPageLimit), 1, kMaxPageLimit);
  auto sequences = collab_sequences(root() / id);
  if (!sequences) return oxv::fail("failed to read collaboration events: " + sequences.error());

  CollaborationEventPage page;
  page.schema_version = std::string(kSchemaVersion);
  page.project_id = id;
  page.after_sequence = after_sequence;
  // An empty page keeps the caller's position, so last_sequence can be passed as the next
  // after_sequence in every case.
  page.last_sequence = after_sequence;
  // Strictly after the given number. With events 1 to 5, after_sequence 2 and limit 2, the search
  // stops at 3 and three events are available; the page holds 3 and 4, last_sequence is 4 and
  // has_more is true.
  auto first = std::upper_bound(sequences->begin(), sequences->end(), after_sequence);
  const auto available = static_cast<uint64_t>(sequences->end() - first);
  page.has_more = available > count;
  for (auto it = first; it != sequences->end() && page.events.size() < count; ++it) {
    auto event = collab_read_event(root() / id / collab_file_name(*it));
    // One unreadable event fails the whole page rather than being skipped, which would hide a hole
    // in the log from the caller.
    if (!event) return oxv::fail("failed to read collaboration events: " + event.error());
    page.last_sequence = *it;
    page.events.push_back(std::move(*event));
  }
  return page;
}

namespace {

// A run without a project gets an empty project id, which append would refuse; the callers test
// collab_has_project first and so turn that case into "nothing to record".
CollaborationEventInput collab_run_input(const agent_records::run::RunState& state, std::string_view principal_agent,
                                         std::string event_type, oxv::Json payload) {
  CollaborationEventInput input;
  input.project_id = state.spec.scope.project_id.value_or("");
  // A run whose scope names no branch belongs to the main line of the project's log.
  input.branch_id = state.spec.scope.branch_id.value_or("main");
  // The prefix relies on ':' being legal in identifiers, and it counts towards their 160-byte
  // limit.
  input.principal.principal_id = "agent:" + std::string(principal_agent);
  input.principal.principal_type = PrincipalType::kAgent;
  input.event_type = std::move(event_type);
  input.payload = std::move(payload);
  return input;
}

// A project id of nothing but blanks counts as no project, in line with the trimming that append
// does.
bool collab_has_project(const agent_records::run::RunState& state) {
  return state.spec.scope.project_id && !oxv::text::trim(*state.spec.scope.project_id).empty();
}

// parent_run_id is present in each payload, as null for a run without a parent. The status is
// added for a finished run and the reason for a cancelled one, the latter as null when none was
// given.
oxv::Json collab_run_payload(const agent_records::run::RunState& state, AgentRunEventKind kind) {
  oxv::Json payload = {{"run_id", state.run_id},
                       {"agent_id", state.spec.package.agent_id},
                       {"parent_run_id", state.lineage.parent_run_id ? oxv::Json(*state.lineage.parent_run_id)
                                                                     : oxv::Json(nullptr)}};
  if (kind == AgentRunEventKind::kFinished) payload["status"] = agent_records::run::run_status_name(state.status);
  if (kind == AgentRunEventKind::kCancelled) {
    payload["cancellation_reason"] =
        state.cancellation_reason ? oxv::Json(*state.cancellation_reason) : oxv::Json(nullptr);
  }
  return payload;
}

}  // namespace

// An empty optional means there was nothing to record, while a refused or failed append comes back
// as the error. The host origin is required, since append refuses "agent_run." events from the
// front end.
oxv::Result<std::optional<std::string>> CollaborationStore::append_agent_run_event(const agent_records::run::RunState& state,
                                                                                   AgentRunEventKind kind) const {
  if (!collab_has_project(state)) return std::optional<std::string>();
  auto input = collab_run_input(state, state.spec.package.agent_id, std::string(agent_run_event_type(kind)),
                                collab_run_payload(state, kind));
  OXV_TRY(const CollaborationEvent event, append(input, EventOrigin::kHost));
  return std::optional<std::string>(event.event_id);
}

// The parent event must already be stored in the run's own project, or the append fails and
// nothing is recorded.
oxv::Result<std::optional<std::string>> CollaborationStore::append_agent_run_event_with_parent(
    const agent_records::run::RunState& state, AgentRunEventKind kind, const std::string& parent_event_id) const {
  if (!collab_has_project(state)) return std::optional<std::string>();
  auto input = collab_run_input(state, state.spec.package.agent_id, std::string(agent_run_event_type(kind)),
                                collab_run_payload(state, kind));
  input.parent_event_id = parent_event_id;
  OXV_TRY(const CollaborationEvent event, append(input, EventOrigin::kHost));
  return std::optional<std::string>(event.event_id);
}

// Project and branch come from the child's scope, while the principal is the parent's agent, which
// did the delegating. The parent's own project is not consulted, so a child without one records
// nothing.
oxv::Result<std::optional<std::string>> CollaborationStore::append_agent_run_delegated(
    const agent_records::run::RunState& child, const agent_records::run::RunState& parent) const {
  if (!collab_has_project(child)) return std::optional<std::string>();
  oxv::Json payload = {{"run_id", child.run_id},
                       {"delegated_to_agent_id", child.spec.package.agent_id},
                       {"delegated_by_run_id", parent.run_id},
                       {"delegation_depth", child.lineage.depth},
                       {"budget", oxv::encode(child.spec.budget)}};
  // No parent event id is set here; the link between the two runs is the delegated_by_run_id in
  // the payload.
  auto input = collab_run_input(child, parent.spec.package.agent_id, "agent_run.delegated", std::move(payload));
  OXV_TRY(const CollaborationEvent event, append(input, EventOrigin::kHost));
  return std::optional<std::string>(event.event_id);
}

}  // namespace collaboration
