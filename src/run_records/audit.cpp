/*
 * Keeps an append-only JSON-lines file for each run and project, and reads a run's events back. An
 * append takes the store's lock and works out the next sequence and the ids already used, either
 * from what it remembers of the file or by reading it. It then writes one line and remembers the
 * file's new state. The line feed ends a record: readers ignore whatever follows the last one, and
 * the next append that reads the file cuts it off. Tool inputs are shortened, stripped of
 * sensitive keys and redacted before they become part of an event.
 */
#include "run_records/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/redaction.h"
#include "common/text.h"
#include "office_store/store.h"

namespace run_records::audit {
namespace {

constexpr std::size_t kSummaryMaxDepth = 4;
constexpr std::size_t kSummaryMaxChars = 240;
// Applies to each list or object on its own, not to the summary as a whole.
constexpr std::size_t kSummaryMaxEntries = 24;

// Keys whose values never reach the log: credentials, and bulk content such as a file writer's text or
// a shell tool's command. Matched as substrings, so "max_tokens" and "content_type" go too.
constexpr std::array<std::string_view, 15> kDroppedKeyFragments = {
    "password", "token",     "api_key",    "apikey", "authorization", "cookie", "set-cookie", "headers",
    "clipboard", "user_input", "otp",       "code",   "secret",        "content", "command"};

// Takes the number as an argument so a caller can save errno before a later call such as close
// changes it.
std::string audit_os_error(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// Only the key is lower-cased, so new fragments must be written in lower case to match. "API_KEY"
// and "Set-Cookie" are both caught this way.
bool audit_dropped_key(std::string_view key) {
  const std::string lower = oxv::text::ascii_lower(key);
  return std::any_of(kDroppedKeyFragments.begin(), kDroppedKeyFragments.end(),
                     [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

bool audit_line_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The result points into the caller's buffer and is empty for a line of nothing but spaces.
// Trimming also lets lines that end in CR LF parse.
std::string_view audit_trim_line(std::string_view line) {
  while (!line.empty() && audit_line_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && audit_line_space(line.back())) line.remove_suffix(1);
  return line;
}

// Both callers pass a run id that validate_path_component has accepted. The suffix is added to the
// text, so a dot in the id survives: "a.b" gives "a.b.audit.jsonl".
std::filesystem::path audit_run_file(const std::filesystem::path& project_dir, std::string_view run_id) {
  return project_dir / "runs" / (std::string(run_id) + ".audit.jsonl");
}

// A run file as read: its events, and the length of the part that ends in a line feed. What follows the
// last line feed is a line whose write never finished; it is not an event.
struct AuditRunFile {
  std::vector<AuditEvent> events;
  // Also the size append cuts the file to when the tail is torn.
  std::size_t terminated_bytes = 0;
  bool torn_tail = false;
};

// A missing file counts as an empty one, so the first append of a run gets sequence 1. Any other
// read error, or a single complete line that does not parse, fails the whole read, and with it an
// append that needs the count.
oxv::Result<AuditRunFile> audit_read_run_file(const std::filesystem::path& path) {
  auto bytes = oxv::fs::read_file(path);
  if (!bytes) {
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return AuditRunFile{};
    return oxv::fail("failed to read audit log: " + bytes.error().cause);
  }
  AuditRunFile file;
  const std::size_t last_feed = bytes->rfind('\n');
  // With 14 bytes and the last line feed at offset 10, 11 bytes are terminated and the other 3 are
  // the torn tail. With no line feed at all the whole content is tail.
  file.terminated_bytes = last_feed == std::string::npos ? 0 : last_feed + 1;
  file.torn_tail = file.terminated_bytes < bytes->size();
  const std::string_view text = std::string_view(*bytes).substr(0, file.terminated_bytes);
  // Checked on the terminated part only, since an interrupted write may have split a character in
  // the tail.
  if (!oxv::text::is_valid_utf8(text)) return oxv::fail("failed to read audit log: stream did not contain valid UTF-8");

  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    // A line feed is always found, because text is either empty or ends in one, so end + 1 below
    // cannot wrap.
    const std::size_t end = text.find('\n', start);
    const std::string_view line = audit_trim_line(text.substr(start, end - start));
    // Counted before blank lines are skipped, so the number in an error message is the real line
    // of the file. Sequences come from the count of events instead.
    ++number;
    start = end + 1;
    if (line.empty()) continue;
    auto parsed = oxv::json::parse(line);
    // Folds a JSON syntax error and a decoding error into one result, so both are reported with
    // the line number.
    oxv::Result<AuditEvent> event =
        parsed ? AuditEvent::from_json(*parsed) : oxv::Result<AuditEvent>(std::unexpected(parsed.error()));
    if (!event) return oxv::fail(fmt::format("failed to parse audit line {}: {}", number, event.error()));
    file.events.push_back(std::move(*event));
  }
  return file;
}

// Nanoseconds rather than seconds, so that two changes within one second can still be told apart.
int64_t audit_modified_ns(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Run files the store remembers at most; past that it forgets them all and reads each again once.
constexpr std::size_t kKnownRunFiles = 64;

// A write may take fewer bytes than asked or be interrupted by a signal, so it goes on until
// nothing is left. On failure some bytes may already be in the file; append takes them back.
oxv::Status audit_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oxv::fail(audit_os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------------------

const oxv::Record<AuditToolRef>& record_fields(oxv::Of<AuditToolRef>) {
  using T = AuditToolRef;
  // Built on the first call and shared afterwards, as are the records below.
  static const oxv::Record<T> record(
      "AuditToolRef", {}, oxv::required("tool_id", &T::tool_id), oxv::required("contract_version", &T::contract_version),
      oxv::required("provider_module_id", &T::provider_module_id),
      oxv::optional("provider_version", &T::provider_version).omit_when_absent(),
      oxv::optional("provider_digest", &T::provider_digest).omit_when_absent(), oxv::required("danger", &T::danger),
      oxv::defaulted("permissions", &T::permissions));
  return record;
}

const oxv::Record<AuditInput>& record_fields(oxv::Of<AuditInput>) {
  using T = AuditInput;
  static const oxv::Record<T> record("AuditInput", {}, oxv::required("redacted_summary", &T::redacted_summary),
                                     oxv::required("input_sha256", &T::input_sha256));
  return record;
}

const oxv::Record<AuditApproval>& record_fields(oxv::Of<AuditApproval>) {
  using T = AuditApproval;
  static const oxv::Record<T> record("AuditApproval", {}, oxv::required("kind", &T::kind),
                                     oxv::required("decision", &T::decision),
                                     oxv::optional("reason", &T::reason).omit_when_absent());
  return record;
}

const oxv::Record<AuditTiming>& record_fields(oxv::Of<AuditTiming>) {
  using T = AuditTiming;
  static const oxv::Record<T> record("AuditTiming", {}, oxv::required("started_at_ms", &T::started_at_ms),
                                     oxv::optional("finished_at_ms", &T::finished_at_ms).omit_when_absent(),
                                     oxv::optional("duration_ms", &T::duration_ms).omit_when_absent());
  return record;
}

const oxv::Record<AuditStatus>& record_fields(oxv::Of<AuditStatus>) {
  using T = AuditStatus;
  static const oxv::Record<T> record("AuditStatus", {}, oxv::required("ok", &T::ok),
                                     oxv::optional("error_code", &T::error_code).omit_when_absent(),
                                     oxv::defaulted("cancelled", &T::cancelled));
  return record;
}

const oxv::Record<AuditFileChange>& record_fields(oxv::Of<AuditFileChange>) {
  using T = AuditFileChange;
  static const oxv::Record<T> record("AuditFileChange", {}, oxv::required("path", &T::path),
                                     oxv::required("change", &T::change),
                                     oxv::optional("size_bytes", &T::size_bytes).omit_when_absent(),
                                     oxv::optional("sha256", &T::sha256).omit_when_absent());
  return record;
}

const oxv::Record<AuditEvent>& record_fields(oxv::Of<AuditEvent>) {
  using E = AuditEvent;
  // These names are the stored format. Renaming a key or adding a required one makes lines already
  // on disk fail to decode, and then neither append nor events_for_run can read those files.
  static const oxv::Record<E> record(
      "AuditEvent", {}, oxv::required("event_id", &E::event_id), oxv::required("sequence", &E::sequence),
      oxv::required("occurred_at_ms", &E::occurred_at_ms), oxv::required("kind", &E::kind),
      oxv::required("identity", &E::identity), oxv::optional("tool", &E::tool).omit_when_absent(),
      oxv::optional("input", &E::input).omit_when_absent(), oxv::optional("approval", &E::approval).omit_when_absent(),
      oxv::optional("timing", &E::timing).omit_when_absent(), oxv::optional("status", &E::status).omit_when_absent(),
      oxv::optional("file_changes", &E::file_changes).omit_when_absent(),
      oxv::optional("artifact_refs", &E::artifact_refs).omit_when_absent(),
      oxv::optional("usage_snapshot", &E::usage_snapshot).omit_when_absent());
  return record;
}

// ---- Events -----------------------------------------------------------------------------------------

AuditEvent::AuditEvent(std::string kind, run_records::RunIdentity identity)
    : occurred_at_ms(oxv::clock::now_ms()), kind(std::move(kind)), identity(std::move(identity)) {}

// The copy is a temporary, so the call goes to the overload below and not back to this one. The
// original event stays as it was.
AuditEvent AuditEvent::with_tool(AuditToolRef tool) const& { return AuditEvent(*this).with_tool(std::move(tool)); }
AuditEvent AuditEvent::with_tool(AuditToolRef tool) && {
  // The parameter hides the member of the same name, so this-> is needed.
  this->tool = std::move(tool);
  // Returned by value, so a chain of calls on a temporary moves the event along and leaves no
  // reference to a dead object.
  return std::move(*this);
}
AuditEvent AuditEvent::with_input(AuditInput input) const& { return AuditEvent(*this).with_input(std::move(input)); }
AuditEvent AuditEvent::with_input(AuditInput input) && {
  this->input = std::move(input);
  return std::move(*this);
}
AuditEvent AuditEvent::with_usage(oxv::Json usage) const& { return AuditEvent(*this).with_usage(std::move(usage)); }
AuditEvent AuditEvent::with_usage(oxv::Json usage) && {
  usage_snapshot = std::move(usage);
  return std::move(*this);
}

oxv::Json AuditToolRef::to_json() const { return oxv::encode(*this); }

oxv::Json AuditEvent::to_json() const { return oxv::encode(*this); }

oxv::Result<AuditEvent> AuditEvent::from_json(const oxv::Json& value) { return oxv::decode<AuditEvent>(value); }

// ---- Input summary ----------------------------------------------------------------------------------

oxv::Result<std::string> validate_path_component(std::string_view value, std::string_view label) {
  // ".." is refused anywhere, not just as a whole name: "run-7" passes, while " run-7", "a/b" and
  // "a..b" fail. Surrounding space is refused, not trimmed, so two spellings never share one file.
  const bool refused = value.empty() || oxv::text::trim(value) != value ||
                       value.find_first_of("/\\") != std::string_view::npos ||
                       value.find("..") != std::string_view::npos;
  if (refused) return oxv::fail(fmt::format("invalid {}", label));
  return std::string(value);
}

// Recurses with depth + 1 for each member, starting from 0 at the outermost value.
oxv::Json summarize_value(const oxv::Json& value, std::size_t depth) {
  // Comes before the type checks, so even a number is replaced at depth 4. In
  // {"a":{"b":{"c":{"d":1}}}} the outer object has depth 0 and the 1 has depth 4, so d becomes
  // "[truncated]".
  if (depth >= kSummaryMaxDepth) return "[truncated]";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts characters, not bytes. A text of 300 characters becomes its first 240 and
    // an ellipsis, 241 in all.
    if (oxv::text::char_count(text) <= kSummaryMaxChars) return value;
    return std::string(oxv::text::first_chars(text, kSummaryMaxChars)) + "\u2026";
  }
  if (value.is_array()) {
    oxv::Json out = oxv::Json::array();
    // Items past the limit are left out without a marker, unlike in objects.
    for (std::size_t i = 0; i < value.size() && i < kSummaryMaxEntries; ++i) out.push_back(summarize_value(value[i], depth + 1));
    return out;
  }
  if (value.is_object()) {
    oxv::Json out = oxv::Json::object();
    std::size_t position = 0;
    for (const auto& [key, member] : value.items()) {
      // Dropped keys use up positions too. An object of 30 keys with 5 dropped among the first 24
      // keeps 19 and gets the marker below.
      if (++position > kSummaryMaxEntries) break;
      if (audit_dropped_key(key)) continue;
      out[key] = summarize_value(member, depth + 1);
    }
    // Tells only of the entry limit. A small object that lost keys to audit_dropped_key gets no
    // marker.
    if (value.size() > kSummaryMaxEntries) out["_truncated"] = true;
    return out;
  }
  // Numbers, booleans and null are kept as they are.
  return value;
}

AuditInput audit_input(const oxv::Json& input, const oxv::redaction::SecretRedactor& redactor) {
  AuditInput out;
  // Hashed before anything is dropped or cut, so two calls with the same summary but different
  // file contents can still be told apart.
  out.input_sha256 = oxv::crypto::sha256_hex(oxv::json::compact(input));
  out.redacted_summary = summarize_value(input, 0);
  // Changes the summary in place, after the key filter, to catch secrets held in values under
  // harmless keys.
  redactor.redact_value(out.redacted_summary);
  return out;
}

// ---- Store ------------------------------------------------------------------------------------------

AuditStore::AuditStore() = default;
AuditStore::AuditStore(std::filesystem::path root) : root_(std::move(root)) {}

// Without a fixed root the office root is asked for each time, so a change of it applies from the
// next call.
std::filesystem::path AuditStore::root() const { return root_ ? *root_ : office_store::office_root(); }

// The lock is held to the end, because the sequence is taken from the file's state and then
// written. Two threads in between would give the same number twice.
oxv::Result<AuditEvent> AuditStore::append(AuditEvent event) {
  OXV_TRY(auto guard, append_lock_.lock());
  const auto& project = event.identity.project_id;
  // An absent or blank project id falls back to "global". Any other id is used exactly as given,
  // so one with a space in front is refused below.
  const std::string scope =
      project && !oxv::text::trim(*project).empty() ? *project : std::string("global");
  // Both ids are checked before any folder or file is touched.
  OXV_TRY(const std::string project_dir, validate_path_component(scope, "project_id"));
  OXV_TRY(const std::string run_id, validate_path_component(event.identity.run_id, "run_id"));
  const std::filesystem::path path = audit_run_file(root() / "audit" / project_dir, run_id);

  // The file as the last append left it, or else as read now.
  auto known = known_files_.find(path.native());
  if (known != known_files_.end()) {
    struct stat st{};
    const KnownRunFile& k = known->second;
    // A replaced file shows as another inode, an edited one as another size or change time. If the
    // file is gone, stat fails, and the run starts again from an empty file.
    const bool same = ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == k.device &&
                      static_cast<uint64_t>(st.st_ino) == k.inode && static_cast<uint64_t>(st.st_size) == k.size &&
                      audit_modified_ns(st) == k.modified_ns;
    if (!same) {
      // Erasing ends the life of what k refers to. Resetting known sends the rest of the method
      // down the reading path.
      known_files_.erase(known);
      known = known_files_.end();
    }
  }
  // From here on exactly one source is in use: existing when the file was read, known when it was
  // remembered.
  std::optional<AuditRunFile> existing;
  if (known == known_files_.end()) {
    OXV_TRY(existing, audit_read_run_file(path));
  }
  if (!event.event_id.empty()) {
    // Makes a repeated append of the same id harmless. The event goes back with the sequence the
    // caller gave it, not the stored one.
    const bool seen = existing ? std::any_of(existing->events.begin(), existing->events.end(),
                                             [&](const AuditEvent& e) { return e.event_id == event.event_id; })
                               : known->second.event_ids.contains(event.event_id);
    if (seen) return event;
  }
  // Replaces whatever sequence the caller set. With three events in the file of run-7 the new one
  // gets 4 and, if it has no id, "run-7#4".
  event.sequence = (existing ? existing->events.size() : known->second.events) + 1;
  if (event.event_id.empty()) event.event_id = fmt::format("{}#{}", run_id, event.sequence);
  std::string line = oxv::json::compact(event.to_json());
  // Part of the same buffer as the record. Until this byte is on disk, readers treat the line as
  // unfinished.
  line += '\n';

  // A remembered file was found by stat a moment ago, so its folder exists and this step is
  // skipped.
  if (existing) {
    const std::filesystem::path folder = path.parent_path();
    if (folder.empty()) return oxv::fail("audit run path has no parent");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return oxv::fail("failed to create audit directory: " + ec.message());
  }

  // O_APPEND puts each write at the current end of the file, which is also what makes writing
  // after the truncation below land in the right place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return oxv::fail("failed to open audit log: " + audit_os_error(errno));
  // A line left unfinished by an earlier failed write is cut off first, so this line starts on a
  // line of its own and the file reads back whole.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return oxv::fail("failed to write audit log: " + audit_os_error(err));
  }
  // A file of 120 bytes whose last line feed is at offset 99 is cut to 100. A remembered file
  // needs no cut, as it is only remembered when it ended in a whole line.
  const off_t clean_size =
      existing && existing->torn_tail ? static_cast<off_t>(existing->terminated_bytes) : st.st_size;
  if (clean_size < st.st_size && ::ftruncate(fd, clean_size) != 0) {
    const int err = errno;
    ::close(fd);
    return oxv::fail("failed to write audit log: " + audit_os_error(err));
  }
  auto written = audit_write_all(fd, line);
  // A failed write takes its partial line back where it can, so the file is as it was before.
  if (!written) (void)::ftruncate(fd, clean_size);
  // Remembered only when the file holds just what it held and this line.
  const bool noted = written && ::fstat(fd, &st) == 0 &&
                     static_cast<uint64_t>(st.st_size) == static_cast<uint64_t>(clean_size) + line.size();
  ::close(fd);
  // The file is forgotten in both cases, so the next append reads it again. When only the check
  // failed, the event is on disk and is returned as a success.
  if (!written || !noted) {
    if (known != known_files_.end()) known_files_.erase(known);
    if (!written) return oxv::fail("failed to write audit log: " + written.error());
    return event;
  }

  if (known == known_files_.end()) {
    // Nothing points into the map here, because known is the end iterator, so clearing it is
    // allowed.
    if (known_files_.size() >= kKnownRunFiles) known_files_.clear();
    KnownRunFile fresh;
    for (auto& e : existing->events) fresh.event_ids.insert(std::move(e.event_id));
    // Taken from the list and not from the set, which would count a repeated id once. Moving the
    // ids out leaves the list's size alone.
    fresh.events = existing->events.size();
    known = known_files_.emplace(path.native(), std::move(fresh)).first;
  }
  KnownRunFile& k = known->second;
  k.device = st.st_dev;
  k.inode = st.st_ino;
  k.size = static_cast<uint64_t>(st.st_size);
  k.modified_ns = audit_modified_ns(st);
  // The sequence just written equals the number of events now in the file.
  k.events = event.sequence;
  k.event_ids.insert(event.event_id);
  return event;
}

void AuditStore::append_or_report(AuditEvent event) {
  if (auto appended = append(std::move(event)); !appended) {
    std::fputs(("[audit] failed to append event: " + appended.error() + "\n").c_str(), stderr);
  }
}

// The run id does not tell the project, so every project folder is tried. It takes no lock: a line
// being written at that moment has no line feed yet and is left out.
oxv::Result<std::vector<AuditEvent>> AuditStore::events_for_run(std::string_view run_id) const {
  OXV_TRY(const std::string id, validate_path_component(run_id, "run_id"));
  const std::filesystem::path audit_dir = root() / "audit";
  std::error_code ec;
  std::filesystem::directory_iterator it(audit_dir, ec);
  if (ec) {
    // No audit folder means nothing has been logged yet, which is an empty result and not an
    // error.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<AuditEvent>{};
    return oxv::fail("failed to read audit root: " + ec.message());
  }
  std::vector<AuditEvent> events;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return oxv::fail("failed to read audit entry: " + ec.message());
    std::error_code type_ec;
    // An entry whose type cannot be found out is passed over like a plain file.
    if (!it->is_directory(type_ec)) continue;
    const std::filesystem::path file = audit_run_file(it->path(), id);
    if (!std::filesystem::is_regular_file(file, type_ec)) continue;
    OXV_TRY(AuditRunFile read, audit_read_run_file(file));
    std::move(read.events.begin(), read.events.end(), std::back_inserter(events));
  }
  // A failed increment turns the iterator into the end one and so leaves the loop. This check
  // tells that apart from a complete listing.
  if (ec) return oxv::fail("failed to read audit entry: " + ec.message());
  // Each project file numbers from 1, so a run found in two of them comes out as 1, 1, 2, 2. Being
  // stable, the sort keeps events of equal sequence in the order the folders were listed.
  std::stable_sort(events.begin(), events.end(),
                   [](const AuditEvent& a, const AuditEvent& b) { return a.sequence < b.sequence; });
  return events;
}

// Appends made through one instance share one append_lock_ and one set of remembered files; a
// second store on the same root would not.
std::shared_ptr<AuditStore> shared_audit_store() {
  static const std::shared_ptr<AuditStore> store = std::make_shared<AuditStore>();
  return store;
}

}  // namespace run_records::audit
