/*
 * Turns a job's JSON parameters, the environment and the files beside a deck into checked values,
 * handed back as optionals, results or statuses. Target paths pass through the home expansion, the
 * run state is read through an opened folder, and the digest helper feeds the revision check. The
 * deck locks live in a mutex-guarded map of weak pointers, so callers naming the same canonical
 * path share one mutex for as long as any of them holds it.
 */
#include "office_engine/utilities.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "agent_records/cancel.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "office_store/sidecar_ledger.h"
#include "common/settings.h"
#include "common/text.h"
#include "office_engine/deck_sidecars.h"
#include "office_store/store.h"
#include "pptx_gen/opc.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

std::atomic<uint64_t> g_job_counter{0};

// The map holds weak pointers, so an entry never keeps a deck's mutex alive; the callers' shared
// pointers do. `mutex` guards the map only and is not held while a job runs.
struct DeckLockRegistry {
  std::mutex mutex;
  std::map<stdfs::path, std::weak_ptr<std::mutex>> decks;

  // The caller must hold `mutex`. erase() returns the next iterator, which keeps the walk valid
  // while entries go.
  void prune() {
    for (auto it = decks.begin(); it != decks.end();) it = it->second.expired() ? decks.erase(it) : std::next(it);
  }
};

DeckLockRegistry& deck_locks() {
  // Built on first use; the language makes that initialisation safe when several threads arrive at
  // once.
  static DeckLockRegistry registry;
  return registry;
}

}  // namespace

std::string new_job_id() {
  const uint64_t nanos = oxv::clock::now_ns();
  // The counter separates ids made by one process within the same clock reading, and the process
  // id separates processes.
  const uint64_t counter = g_job_counter.fetch_add(1);
  return fmt::format("job-{:032x}-{:08x}-{:08x}", nanos, static_cast<uint32_t>(::getpid()), counter);
}

uint64_t unix_now_secs() { return oxv::clock::now_ms() / 1000; }

std::string utc_timestamp(uint64_t secs) {
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm, in unsigned arithmetic).
  const uint64_t days = secs / 86400, day_secs = secs % 86400;
  // Moves day zero from 1970-01-01 to 0000-03-01, so that a leap day falls at the end of a counted
  // year. For secs 0: z is 719468, era 4, doe 135080, yoe 369 and doy 306.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March. With doy 306, mp is 10, the day is 306 - 306 + 1 = 1 and the
  // month is 10 - 9 = 1.
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so they add one:
  // 369 + 1600 + 1 = 1970.
  const uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, day_secs / 3600, day_secs % 3600 / 60,
                     day_secs % 60);
}

std::optional<stdfs::path> home_dir() {
  if (auto home = oxv::settings::get("HOME")) return stdfs::path(*home);
  if (auto profile = oxv::settings::get("USERPROFILE")) return stdfs::path(*profile);
  return std::nullopt;
}

stdfs::path expand_home_prefix(std::string_view text) {
  // Only the "~/" form is expanded; a lone "~" or "~name/x" stays an ordinary relative path.
  if (text.starts_with("~/"))
    if (auto home = home_dir()) return *home / stdfs::path(std::string(text.substr(2)));
  return stdfs::path(std::string(text));
}

stdfs::path office_home_dir() { return office_store::office_root(); }

std::optional<stdfs::path> job_target_path(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("target");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(it->get_ref<const std::string&>());
  // "active" is a keyword here, not a file name, and gives the same answer as no target.
  if (trimmed.empty() || oxv::text::equal_ignoring_ascii_case(trimmed, "active")) return std::nullopt;
  return expand_home_prefix(trimmed);
}

stdfs::path deck_sidecar_path(const stdfs::path& deck, std::string_view extension) {
  stdfs::path out = deck;
  // Only the last extension is replaced, and the missing dot is added: "a.b.pptx" with
  // "run_state.json" becomes "a.b.run_state.json".
  out.replace_extension(stdfs::path(std::string(extension)));
  return out;
}

oxv::Result<std::optional<Json>> read_deck_run_state(const oxv::fs::BeneathDir& folder, const stdfs::path& deck,
                                                     std::string* bytes_out) {
  // Only the file name is used, because the lookup happens relative to the folder already open.
  const stdfs::path name = run_state_path(deck.filename());
  auto st = folder.stat(name);
  // A failed stat counts as no run state, not as an error; errors begin once a regular file was
  // seen.
  if (!st || !S_ISREG(st->st_mode)) return std::optional<Json>();
  // Opened without blocking and capped: the file may have been swapped for a FIFO or grown huge.
  auto bytes = folder.read_file(name, kMaxSidecarReadBytes);
  if (!bytes) {
    const std::string cause = bytes.error().code == EFBIG ? fmt::format("file exceeds {} bytes", kMaxSidecarReadBytes)
                                                          : bytes.error().cause();
    return oxv::fail(fmt::format("读取 run_state 失败: {}", cause));
  }
  auto parsed = oxv::json::parse(*bytes);
  if (!parsed) return oxv::fail(fmt::format("run_state 不是有效 JSON: {}", parsed.error()));
  // Handed over only after the parse succeeded, so on every error the caller's string is
  // unchanged.
  if (bytes_out != nullptr) *bytes_out = std::move(*bytes);
  return std::optional<Json>(std::move(*parsed));
}

oxv::Result<std::optional<Json>> read_deck_run_state(const stdfs::path& deck, std::string* bytes_out) {
  // A bare "deck.pptx" has no parent path, so the current folder is opened for it.
  auto folder = oxv::fs::BeneathDir::open(deck.has_parent_path() ? deck.parent_path() : stdfs::path("."));
  if (!folder) return std::optional<Json>();
  return read_deck_run_state(*folder, deck, bytes_out);
}

std::optional<std::string> session_vouching_for(const std::optional<std::string>& session_id,
                                                const stdfs::path& run_state_file, std::string_view base) {
  if (!session_id) return std::nullopt;
  if (office_store::sidecar_trust(*session_id, run_state_file, base) != office_store::SidecarTrust::recorded)
    return std::nullopt;
  return session_id;
}

std::optional<TypographyRoles> typography_roles(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto role = [&](const char* key) -> std::optional<std::string> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = oxv::text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  auto title_latin = role("title_latin"), title_ea = role("title_ea"), body_latin = role("body_latin"),
       body_ea = role("body_ea");
  if (!title_latin || !title_ea || !body_latin || !body_ea) return std::nullopt;
  return TypographyRoles{*title_latin, *title_ea, *body_latin, *body_ea};
}

oxv::Status check_cancelled(const agent_records::CancelToken* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return oxv::fail("agent_cancelled");
  return {};
}

// The mutex is returned unlocked, and the caller must keep the shared pointer for as long as it
// holds the lock. Lookup and creation happen under one registry guard, so two threads asking for
// the same deck cannot get different mutexes. Two spellings of one file would, which is why the
// path must be canonical.
std::shared_ptr<std::mutex> deck_lock_for(const stdfs::path& canonical) {
  auto& registry = deck_locks();
  std::lock_guard guard(registry.mutex);
  registry.prune();
  // A new path gets an empty weak pointer whose lock() is null, so it takes the same route as an
  // expired entry.
  auto& slot = registry.decks[canonical];
  if (auto held = slot.lock()) return held;
  auto created = std::make_shared<std::mutex>();
  slot = created;
  return created;
}

std::size_t deck_lock_count() {
  auto& registry = deck_locks();
  std::lock_guard guard(registry.mutex);
  registry.prune();
  return registry.decks.size();
}

oxv::Result<std::string> file_sha256_hex(const stdfs::path& path) {
  auto digest = oxv::crypto::sha256_regular_file_hex(path);
  if (digest) return std::move(*digest);
  return oxv::fail(fmt::format("read pptx revision {}: {}",
                               oxv::text::quoted(oxv::text::to_valid_utf8(path.native())), digest.error().cause()));
}

oxv::Status ensure_artifact_revision(const stdfs::path& path, std::string_view expected) {
  auto digest = file_sha256_hex(path);
  // A file that cannot be read is reported as a conflict too, so callers see one error whether the
  // deck changed or vanished.
  if (!digest || !oxv::text::equal_ignoring_ascii_case(*digest, expected)) return oxv::fail("artifact_revision_conflict");
  return {};
}

bool has_template_restore_ops(const Json& params) {
  // operator[] on a const object requires the key to exist, hence the contains() test before it
  // here and in the loop.
  const Json* ops = params.is_object() && params.contains("ops") ? &params["ops"] : nullptr;
  if (ops == nullptr || !ops->is_array()) return false;
  for (const auto& op : *ops) {
    // Malformed entries are passed over rather than reported; this only answers whether a restore
    // op is present.
    if (!op.is_object() || !op.contains("op") || !op["op"].is_string()) continue;
    const auto& name = op["op"].get_ref<const std::string&>();
    if (name == "restore_template_media" || name == "restore_template_print_settings") return true;
  }
  return false;
}

bool is_template_restore_or_content_revision(const Json& params) {
  if (has_template_restore_ops(params)) return true;
  const Json* mode = params.is_object() && params.contains("edit_mode") ? &params["edit_mode"] : nullptr;
  // The match is exact: case and surrounding blanks are not ignored.
  return mode != nullptr && mode->is_string() && mode->get_ref<const std::string&>() == "content_revision";
}

void push_trusted_root(std::vector<stdfs::path>& roots, const stdfs::path& path) {
  auto canonical = oxv::fs::canonical(path);
  // has_relative_path() is false for "/", which as a root would contain every file.
  if (!canonical || !canonical->has_relative_path()) return;
  for (const auto& root : roots)
    if (root == *canonical) return;
  roots.push_back(std::move(*canonical));
}

oxv::Result<std::optional<std::string>> parse_expected_sha256(const Json& params) {
  if (!params.is_object()) return std::optional<std::string>();
  auto it = params.find("expected_sha256");
  if (it == params.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return oxv::fail("ppt_edit expected_sha256 必须是 SHA-256 字符串");
  const std::string_view trimmed = oxv::text::trim(it->get_ref<const std::string&>());
  // The length is tested as well as the digits, so 63 valid digits fail. An empty text fails too,
  // unlike an absent or null value.
  bool hex = trimmed.size() == 64;
  for (char c : trimmed) hex = hex && oxv::text::hex_digit_value(c) >= 0;
  if (!hex) return oxv::fail("ppt_edit expected_sha256 必须是 64 位十六进制 SHA-256");
  return std::optional<std::string>(oxv::text::ascii_lower(trimmed));
}

std::optional<std::string> theme_font_typeface(std::string_view theme_xml, std::string_view font_element,
                                               std::string_view script) {
  // The search narrows step by step: the font element, the script tag inside it, then that tag's
  // attribute. Cutting the section at the closing tag keeps a script missing from "majorFont" from
  // being answered with the one in "minorFont". The opening tag is matched without ">" so that
  // attributes may follow.
  const std::size_t start = theme_xml.find(fmt::format("<a:{}", font_element));
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t end = theme_xml.find(fmt::format("</a:{}>", font_element), start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view section = theme_xml.substr(start, end - start);
  const std::size_t tag = section.find(fmt::format("<a:{}", script));
  if (tag == std::string_view::npos) return std::nullopt;
  const std::size_t close = section.find('>', tag);
  if (close == std::string_view::npos) return std::nullopt;
  auto typeface = pptx_gen::extract_attr(section.substr(tag, close - tag + 1), "typeface");
  if (!typeface) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(*typeface);
  // A tag whose typeface is blank gives the same answer as a missing tag.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace office_engine
