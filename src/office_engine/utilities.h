// The small shared pieces of office jobs: job identifiers and UTC stamps for results, the job's target
// deck, "~/" expansion and the office home, the per-deck lock that serialises jobs on one deck, deck
// revisions (SHA-256 of the file) and their checks, the run-state sidecar reader, the typography role
// record, and the text helpers of the custom properties. The dispatcher and the runners call them; only
// the job-id counter and the deck lock registry are process-wide state.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "pptx_gen/core.h"

namespace agent_records {
class CancelToken;
}

namespace office_engine {

// "job-" + 32 hex digits of epoch nanoseconds + "-" + 8 of the process id + "-" + 8 of a counter.
std::string new_job_id();
uint64_t unix_now_secs();
// YYYY-MM-DDTHH:MM:SSZ (proleptic Gregorian).
std::string utc_timestamp(uint64_t secs);

// HOME, else USERPROFILE; none when neither is set.
std::optional<std::filesystem::path> home_dir();
// "~/" + rest becomes the home folder joined with the rest when a home is known; anything else as given.
std::filesystem::path expand_home_prefix(std::string_view text);
// The office store's root: OXVANTIS_HOME/office, else <home>/.oxvantis/office.
std::filesystem::path office_home_dir();

// "target" when it is a text that, trimmed, is neither empty nor "active" (any case), "~/" expanded.
std::optional<std::filesystem::path> job_target_path(const oxv::Json& params);

// The deck path with its extension replaced ("report.pptx" + "run_state.json" -> "report.run_state.json").
std::filesystem::path deck_sidecar_path(const std::filesystem::path& deck, std::string_view extension);

// The run-state sidecar as read; none when no regular file is there. Errors: "读取 run_state 失败: {}",
// "run_state 不是有效 JSON: {}". With `bytes`, the exact bytes it was parsed from.
// The same through the deck's open folder (a link at the run state's name counts as no file).
oxv::Result<std::optional<oxv::Json>> read_deck_run_state(const oxv::fs::BeneathDir& folder,
                                                          const std::filesystem::path& deck,
                                                          std::string* bytes_out = nullptr);
oxv::Result<std::optional<oxv::Json>> read_deck_run_state(const std::filesystem::path& deck,
                                                          std::string* bytes = nullptr);

// The session in which a run state built on `base` may be noted as the program's own: the session
// itself when the base bytes are what the program last wrote there for it (its sealed sidecar ledger),
// none otherwise. A run state derived from a file a command rewrote is written but vouched for by nobody.
std::optional<std::string> session_vouching_for(const std::optional<std::string>& session_id,
                                                const std::filesystem::path& run_state_file, std::string_view base);

struct TypographyRoles {
  std::string title_latin;
  std::string title_ea;
  std::string body_latin;
  std::string body_ea;
};
// All four role keys as non-blank texts (kept trimmed); none otherwise.
std::optional<TypographyRoles> typography_roles(const oxv::Json& value);

using pptx_gen::unescape_xml_text;

// "agent_cancelled" when a cancel source is given and set.
oxv::Status check_cancelled(const agent_records::CancelToken* cancel);

// The mutex of one canonical deck path, shared while anybody holds it; jobs on that deck lock it for
// their whole run. Entries nobody holds are dropped whenever the registry is consulted.
std::shared_ptr<std::mutex> deck_lock_for(const std::filesystem::path& canonical);
// How many decks the registry keeps an entry for (after dropping unheld ones).
std::size_t deck_lock_count();

// SHA-256 of the file as 64 lower-case hexadecimal digits, read in 65536-byte blocks. Regular files only,
// opened without blocking. Error: "read pptx revision " + quoted path + ": " + the system error.
oxv::Result<std::string> file_sha256_hex(const std::filesystem::path& path);
// "artifact_revision_conflict" unless the file's digest equals `expected` (ASCII case ignored).
oxv::Status ensure_artifact_revision(const std::filesystem::path& path, std::string_view expected);

bool has_template_restore_ops(const oxv::Json& params);
bool is_template_restore_or_content_revision(const oxv::Json& params);

// Appends the canonical form of `path` unless it cannot be canonicalised, is a file-system root or is
// already listed.
void push_trusted_root(std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);

// params.expected_sha256 in lower case; none when absent or null.
oxv::Result<std::optional<std::string>> parse_expected_sha256(const oxv::Json& params);

// The typeface of `script` ("latin", "ea") in the theme's `font_element` ("majorFont", "minorFont").
std::optional<std::string> theme_font_typeface(std::string_view theme_xml, std::string_view font_element,
                                               std::string_view script);

}  // namespace office_engine
