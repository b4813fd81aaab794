#include "profiles/codex_provider.h"

#include "profiles/switch_core.h"

namespace codex_provider {

oxv::Json CodexProviderPreset::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["id"] = id;
  out["name"] = name;
  out["base_url"] = base_url;
  out["model"] = model;
  out["protocol"] = protocol;
  out["relative_price"] = relative_price;
  out["price_label"] = price_label;
  out["description"] = description;
  out["requires_api_key"] = requires_api_key;
  return out;
}

std::vector<CodexProviderPreset> codex_provider_presets(const std::vector<model_catalog::OfficialModelOption>& models) {
  const std::string base_url = switch_core::gateway_base_url();
  std::vector<CodexProviderPreset> presets;
  for (const auto& model : models) {
    if (!model.enabled) continue;
    presets.push_back({model.id, model.label, base_url, model.id, model.protocol, model.relative_price,
                       model.price_label, model.description, false});
  }
  return presets;
}

}  // namespace codex_provider
