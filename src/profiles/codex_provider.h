// The Codex provider presets that the account's model catalog offers: one per enabled model, all
// pointing at the product's model gateway, so the Codex agent host can be switched to one of them.
// The codex_provider_presets command builds them from the catalog it loads.
#pragma once
#include <string>
#include <vector>

#include "common/json.h"
#include "profiles/model_catalog.h"

namespace codex_provider {

struct CodexProviderPreset {
  std::string id;
  std::string name;
  std::string base_url;
  std::string model;
  std::string protocol;
  double relative_price = 1.0;
  std::string price_label;
  std::string description;
  bool requires_api_key = false;

  // The nine keys in field order.
  oxv::Json to_json_value() const;
};

// One preset per enabled model, in list order; "base_url" is the gateway's (switch_core::gateway_base_url).
std::vector<CodexProviderPreset> codex_provider_presets(const std::vector<model_catalog::OfficialModelOption>& models);

}  // namespace codex_provider
