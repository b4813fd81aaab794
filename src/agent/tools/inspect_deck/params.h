// The deck review tool's face to the framework and the model: its description, its parameter schema,
// the decoded argument record and the checks that run before anything is rendered. The checks resolve
// every path inside the run's read roots and fingerprint the deck (and the baseline deck) but write
// nothing; each refusal is a plain ToolError message.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool.h"
#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/json.h"
#include "common/record.h"

namespace agent::tools::inspect_deck {

inline constexpr std::string_view kInspectDeckToolName = "inspect_deck";
inline constexpr tool::Danger kInspectDeckDanger = tool::Danger::network;
inline constexpr double kDefaultDiffThreshold = 0.02;
inline constexpr std::string_view kDefaultReviewObjective = "评估整体版面专业度与可读性";
inline constexpr std::uint64_t kMaxReviewPages = 60;

inline constexpr std::string_view kResumeCombinationError = "续审须覆盖整稿，不能组合compare_path或max_pages";
inline constexpr std::string_view kCompareSettingsError = "视觉对比阈值必须在[0,1]，页映射必须提供compare_path";

// How the deck is rendered; "auto" is LibreOffice followed by a PDF rasteriser.
enum class InspectRenderer { automatic };
const oxv::EnumWords<InspectRenderer>& enum_words(oxv::Of<InspectRenderer>);

// The call's arguments. The field order is also the order of the positional (array) form.
struct InspectDeckParams {
  std::string path;
  std::optional<std::string> objective;
  std::optional<std::uint64_t> max_pages;
  std::optional<std::string> resume_from;
  std::optional<std::string> compare_path;
  std::optional<std::vector<std::uint64_t>> compare_pages;
  double diff_threshold = kDefaultDiffThreshold;
  std::optional<InspectRenderer> renderer;
  std::optional<oxv::Json> slide_object_manifest;
  std::optional<oxv::Json> office_deck_document;
};
const oxv::Record<InspectDeckParams>& record_fields(oxv::Of<InspectDeckParams>);

// The model-facing description (2,450 bytes of UTF-8).
std::string_view inspect_deck_description();

// The parameter schema, keys in their fixed order.
const oxv::Json& inspect_deck_params_schema();

// What the framework infers for this tool from its id.
std::vector<std::string> inspect_deck_capabilities();

// Decodes an argument object or array; failure: "参数无效：" and the decoder's text.
agent_records::tool::ToolResult<InspectDeckParams> decode_inspect_deck_params(const oxv::Json& args);
// The same from the raw argument text, which can show a field given twice.
agent_records::tool::ToolResult<InspectDeckParams> decode_inspect_deck_params_text(std::string_view args_text);

// What `resume_from` asks for once trimmed: nothing ("", "none", "fresh"), the latest earlier run, or
// an explicit "visual-review.json" resolved inside the read roots.
struct ResumeRequest {
  enum class Kind { fresh, latest, path };
  Kind kind = Kind::fresh;
  std::filesystem::path checkpoint;  // canonical; only for Kind::path
};

// The arguments after the checks, ready for the run.
struct CheckedInspectDeck {
  InspectDeckParams params;
  DeckFingerprint deck;
  ResumeRequest resume;
  std::optional<DeckFingerprint> baseline;
  std::string objective;  // trimmed, or the default objective
};

// Resolves and fingerprints the deck, reads the resume request, resolves and fingerprints the baseline,
// checks the comparison settings and settles the objective, in that order; the first refusal ends it.
agent_records::tool::ToolResult<CheckedInspectDeck> check_inspect_deck_params(InspectDeckParams params,
                                                               const std::filesystem::path& workspace,
                                                               const std::vector<std::filesystem::path>& read_roots);

// The page budget the run uses: the whole deck when absent, else clamped to 1..60.
std::optional<std::uint64_t> effective_max_pages(std::optional<std::uint64_t> max_pages);

}  // namespace agent::tools::inspect_deck
