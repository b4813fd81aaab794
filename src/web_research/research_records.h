// The records of one website research run (pages read, images stored, facts, conflicts, the
// verification summary, the manifest and the result) with their two JSON forms: the text form written to
// "research-manifest.json" (confidences as the shortest decimal of their 32-bit value, 0.84) and the value
// form the web_research tool returns (confidences widened to 64 bits, 0.8399999737739563). Keys are
// always all present, in a fixed order. Also the run folder the run writes its files through.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/beneath.h"
#include "common/json.h"
#include "common/result.h"
#include "web_research/records.h"

namespace web_research {

struct ResearchPage {
  std::string id;
  std::string url;
  std::string title;
  std::string method;
  std::optional<std::string> browser_reason;
  std::uint8_t source_rank = 0;
  std::uint16_t status = 0;
  std::string content_type;
  std::string content_hash;
  std::optional<std::string> last_modified;
  std::string local_text_path;
  std::uint64_t text_chars = 0;
  std::uint64_t image_candidates = 0;
  std::string source_role;
  std::vector<std::string> source_refs;
};

struct ResearchAsset {
  std::string id;
  std::string url;
  std::string local_path;
  std::string source_page;
  std::string alt;
  std::string mime;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string sha256;
  std::string extraction;
  std::uint64_t priority_rank = 0;
  std::uint16_t priority_score = 0;
  std::string priority_tier;
  std::string asset_role;
  std::vector<std::string> priority_reasons;
};

struct ResearchFact {
  std::string id;
  std::string claim;
  std::vector<std::string> source_refs;
  std::vector<std::string> source_page_ids;
  std::vector<std::string> source_origins;
  float confidence = 0;
  std::string confidence_label;
  std::string verification;
};

struct ResearchConflict {
  std::string topic;
  std::string value;
  std::string lower_priority_source;
  std::vector<std::string> preferred_sources;
  std::string decision;
  std::vector<std::string> source_refs;
  float confidence = 0;
};

struct ResearchVerification {
  std::string status;
  std::uint64_t source_origins = 0;
  std::uint64_t primary_pages = 0;
  std::uint64_t corroborating_pages = 0;
  std::uint64_t facts = 0;
  std::uint64_t corroborated_facts = 0;
  std::uint64_t conflicts = 0;
  float confidence = 0;
};

struct ResearchManifest {
  std::uint8_t schema_version = 2;
  std::string seed_url;
  std::string objective;
  std::uint64_t retrieved_at_epoch_ms = 0;
  RenderMode render_mode = RenderMode::automatic;
  std::vector<ResearchPage> pages;
  std::vector<ResearchAsset> assets;
  std::vector<ResearchFact> facts;
  std::vector<ResearchConflict> conflicts;
  ResearchVerification verification;
  std::vector<std::string> warnings;
  std::uint64_t browser_pages = 0;
  std::uint64_t static_pages = 0;
};

struct ResearchResult {
  std::string root;
  std::string manifest_path;
  std::string brief_path;
  ResearchManifest manifest;
  std::string brief_preview;
};

// One page record with the final text of the page.
struct PageText {
  ResearchPage page;
  std::string text;
};

enum class JsonForm { text, value };
oxv::Json to_json(const ResearchPage& page);
oxv::Json to_json(const ResearchAsset& asset);
oxv::Json to_json(const ResearchFact& fact, JsonForm form);
oxv::Json to_json(const ResearchConflict& conflict, JsonForm form);
oxv::Json to_json(const ResearchVerification& verification, JsonForm form);
oxv::Json to_json(const ResearchManifest& manifest, JsonForm form);
oxv::Json to_json(const ResearchResult& result);

// A path's text with bytes that are not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The brief of a finished run (Markdown).
std::string build_brief(const ResearchManifest& manifest, const std::vector<PageText>& pages);

// The run folder of a research, held open below the workspace: every file of the run is written through
// its descriptor, never by a path a command could re-point meanwhile, and each file written is
// remembered, so that the tool journals exactly those.
class RunFolder {
 public:
  RunFolder(oxv::fs::BeneathDir dir, std::filesystem::path workspace)
      : dir_(std::move(dir)), workspace_(std::move(workspace)) {}
  const oxv::fs::BeneathDir& dir() const { return dir_; }
  // The canonical workspace the folder lies in, named in refusals.
  const std::filesystem::path& workspace() const { return workspace_; }
  // The folder's path, or that of an entry below it: for records and messages, never to act on.
  std::filesystem::path path(const std::filesystem::path& relative = {}) const {
    return relative.empty() ? dir_.path() : dir_.path() / relative;
  }
  // `bytes` as the file `relative`, by a temporary sibling renamed into place: whatever a command left at
  // the name (a FIFO, a socket, a link, a hard link to a file of the user's) is replaced, never written
  // through. The error: the refusal naming the path when a link or a swapped folder was met on the way,
  // else the system's text alone.
  oxv::Status write(const std::filesystem::path& relative, std::string_view bytes);
  // The text of a failed act at `relative` below the folder, as write gives it.
  std::string failure_text(const std::filesystem::path& relative, const oxv::fs::BeneathError& error) const;
  // The full paths of the files written so far (write's, and what a render published into the folder).
  std::vector<std::filesystem::path>& written() { return written_; }

 private:
  oxv::fs::BeneathDir dir_;
  std::filesystem::path workspace_;
  std::vector<std::filesystem::path> written_;
};

// The closing steps: the manifest built (stamped now) and written, the brief written, the result built.
struct ClosingInputs {
  RunFolder* run_folder = nullptr;
  std::string seed_url;
  std::string objective;
  RenderMode render_mode = RenderMode::automatic;
  std::vector<PageText> pages;
  std::vector<ResearchAsset> assets;
  std::vector<ResearchFact> facts;
  std::vector<ResearchConflict> conflicts;
  ResearchVerification verification;
  std::vector<std::string> warnings;
  std::uint64_t browser_pages = 0;
};
oxv::Result<ResearchResult> finish_research(ClosingInputs inputs);

}  // namespace web_research
