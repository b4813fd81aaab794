// The model catalog's records: the models a signed-in account may use, with their display texts, order,
// default, capabilities, protocol, price and agent tier, and the validation every catalog passes before
// anything uses or stores it. The catalog sources (official endpoint, model list, cache) build these;
// the model commands and the Codex presets read them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace model_catalog {

struct OfficialModelOption {
  std::string id;
  std::string label;  // also read under "name"
  std::string description;
  uint32_t sort_order = 0;
  bool enabled = true;
  bool is_default = false;
  std::vector<std::string> capabilities;
  bool supports_reasoning = false;
  std::string protocol = "responses";
  double relative_price = 1.0;  // also read under "price_multiplier"
  std::string price_label;
  std::string agent_tier = "structured";

  // The options as the front end gets them: objects with the twelve keys in order.
  static oxv::Json to_json_value(const std::vector<OfficialModelOption>& options);
};

struct OfficialModelCatalog {
  std::string schema_version;
  std::string catalog_version;
  std::string price_version;
  uint64_t generated_at = 0;
  std::string default_model_id;
  std::vector<OfficialModelOption> models;

  oxv::Json to_json() const;
};

// The cache file of one account.
struct CachedModelCatalog {
  std::string account_scope;
  uint64_t cached_at = 0;
  OfficialModelCatalog catalog;
};

// The body of an OpenAI-style model list: only the ids count.
struct OpenAiModelEntry {
  std::string id;
};
struct OpenAiModelList {
  std::vector<OpenAiModelEntry> data;
};

const oxv::Record<OfficialModelOption>& record_fields(oxv::Of<OfficialModelOption>);
const oxv::Record<OfficialModelCatalog>& record_fields(oxv::Of<OfficialModelCatalog>);
const oxv::Record<CachedModelCatalog>& record_fields(oxv::Of<CachedModelCatalog>);
const oxv::Record<OpenAiModelEntry>& record_fields(oxv::Of<OpenAiModelEntry>);
const oxv::Record<OpenAiModelList>& record_fields(oxv::Of<OpenAiModelList>);

inline constexpr std::string_view kSchemaVersion = "1.0.0";
inline constexpr std::size_t kMaxModels = 128;
inline constexpr std::string_view kBuiltInDefaultModel = "deepseek-v4-flash";

// Checks and normalises in place (trimmed texts, price labels, sorted capabilities, models in display
// order); the first failure's text. A catalog that failed is partly normalised and must be dropped.
oxv::Status validate_catalog(OfficialModelCatalog& catalog);

// The trimmed text; "invalid <name>" when it is blank, longer than `max_chars` characters, or holds a
// line break.
oxv::Result<std::string> validate_display_text(std::string_view name, std::string_view text, std::size_t max_chars);

// Whether every character is an ASCII letter, digit, "-", ".", "/" or "_" and no part between slashes
// is "..": the shape of a model id that is safe to pass on. Length is the caller's rule.
bool is_model_id_text(std::string_view id);

std::string default_protocol();
std::string default_agent_tier();

// Ids of the "gpt-" and "chatgpt-" families (trimmed, ASCII case ignored): offered, never the default.
bool is_disabled_family(std::string_view id);

// OXVANTIS_DEFAULT_MODEL when set, else OXV_CHAT_MODEL, trimmed; "deepseek-v4-flash" when that leaves
// nothing. Never empty.
std::string configured_default_model_id();

}  // namespace model_catalog
