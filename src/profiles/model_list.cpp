#include "profiles/model_list.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/clock.h"
#include "common/settings.h"
#include "common/text.h"

namespace model_catalog {
namespace {

std::string_view model_list_family(std::string_view lowered) {
  if (lowered.starts_with("gpt-") || lowered.starts_with("chatgpt-")) return "OpenAI / ChatGPT";
  if (lowered.find("deepseek") != std::string_view::npos) return "DeepSeek";
  if (lowered.find("grok") != std::string_view::npos) return "xAI / Grok";
  if (lowered.find("claude") != std::string_view::npos) return "Anthropic / Claude";
  if (lowered.find("gemini") != std::string_view::npos) return "Google / Gemini";
  if (lowered == "oxvantis" || lowered.starts_with("oxvantis-")) return "沃凡缇";
  return "其他厂商";
}

// OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER when it names a tier (trimmed, ASCII case ignored).
std::optional<std::string> model_list_tier_override() {
  auto value = oxv::settings::get("OXVANTIS_MODEL_LIST_DEFAULT_AGENT_TIER");
  if (!value || !oxv::text::is_valid_utf8(*value)) return std::nullopt;
  std::string tier = oxv::text::ascii_lower(oxv::text::trim(*value));
  if (tier == "full" || tier == "structured" || tier == "minimal") return tier;
  return std::nullopt;
}

}  // namespace

bool is_listed_chat_model(std::string_view id) {
  const std::string lowered = oxv::text::ascii_lower(id);
  for (std::string_view part : {"image", "imagine", "video", "audio", "realtime", "embedding", "transcri", "tts",
                                "whisper"}) {
    if (lowered.find(part) != std::string::npos) return false;
  }
  return lowered != "codex-auto-review" && lowered != "gpt-reserve" && lowered != "vuvuredovoru-free";
}

OfficialModelOption model_list_option(const std::string& id, uint32_t position, std::string_view configured_default,
                                      const std::optional<std::string>& tier_override, std::string_view chosen_default) {
  const std::string lowered = oxv::text::ascii_lower(id);
  const bool deepseek = lowered.find("deepseek") != std::string::npos;
  OfficialModelOption option;
  option.id = id;
  option.label = id == kBuiltInDefaultModel ? "DeepSeek V4 Flash" : id;
  option.description = std::string(model_list_family(lowered)) + " · 接口返回的可用模型";
  option.sort_order = position;
  option.enabled = true;
  option.is_default = id == chosen_default;
  option.supports_reasoning = deepseek || lowered.find("reason") != std::string::npos;
  option.capabilities = option.supports_reasoning ? std::vector<std::string>{"reasoning", "tool_calling"}
                                                  : std::vector<std::string>{"tool_calling"};
  option.protocol = "chat_completions";
  option.relative_price = 1.0;
  option.price_label = "server";
  if (tier_override && id == configured_default) {
    option.agent_tier = *tier_override;
  } else if (id == "oxvantis") {
    option.agent_tier = "full";
  } else {
    option.agent_tier = deepseek ? "structured" : "minimal";
  }
  return option;
}

oxv::Result<OfficialModelCatalog> model_list_catalog(const OpenAiModelList& list) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& entry : list.data) {
    if (seen.insert(entry.id).second) ids.push_back(entry.id);
  }
  if (ids.empty()) return oxv::fail("model list contains no models");
  std::erase_if(ids, [](const std::string& id) { return !is_listed_chat_model(id); });

  const std::string configured = configured_default_model_id();
  const auto tier_override = model_list_tier_override();

  std::optional<std::string> chosen;
  for (std::string_view candidate : {std::string_view(configured), std::string_view("deepseek-v4-flash"),
                                     std::string_view("grok-4.7"), std::string_view("oxvantis")}) {
    if (is_disabled_family(candidate)) continue;
    if (std::find(ids.begin(), ids.end(), candidate) != ids.end()) {
      chosen = std::string(candidate);
      break;
    }
  }
  if (!chosen) {
    auto first = std::find_if(ids.begin(), ids.end(), [](const std::string& id) { return !is_disabled_family(id); });
    if (first == ids.end()) return oxv::fail("model list contains no models");
    chosen = *first;
  }

  OfficialModelCatalog catalog;
  catalog.schema_version = std::string(kSchemaVersion);
  catalog.catalog_version = "openai-model-list-compat";
  catalog.price_version = "server-managed";
  catalog.generated_at = oxv::clock::now_ms();
  catalog.default_model_id = *chosen;
  catalog.models.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    catalog.models.push_back(model_list_option(ids[i], static_cast<uint32_t>(i), configured, tier_override, *chosen));
  }
  OXV_TRY_VOID(validate_catalog(catalog));
  return catalog;
}

}  // namespace model_catalog
