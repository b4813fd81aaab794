/*
 * Settles which model and reasoning effort an office or chat request uses and sorts model ids into
 * tiers. The normalisers trim their input, replace blank or absent values with a default and
 * refuse the rest with an error; the tier lookup has a fallback and cannot fail.
 */
#include "skills_market/office_model.h"

#include "common/settings.h"
#include "common/text.h"
#include "profiles/catalog_source.h"
#include "profiles/model_catalog.h"

namespace skills_market {

std::string chat_model() {
  // Read on each call, so no earlier value is held here.
  if (auto model = oxv::settings::get_trimmed("OXV_CHAT_MODEL")) return *model;
  return std::string(kDefaultChatModel);
}

oxv::Result<std::string> normalize_office_model(const std::optional<std::string>& model) {
  std::string id(model ? oxv::text::trim(*model) : std::string_view());
  if (id.empty()) id = chat_model();
  // The default taken above passes through the same check, so a malformed configured model is
  // refused too.
  const bool ok = id.size() <= 64 && model_catalog::is_model_id_text(id);
  if (!ok) return oxv::fail("unsupported office model: " + id);
  return id;
}

oxv::Result<std::string> normalize_reasoning_effort(const std::optional<std::string>& effort) {
  std::string value(effort ? oxv::text::trim(*effort) : std::string_view());
  if (value.empty()) return std::string("medium");
  if (value == "low" || value == "medium" || value == "high" || value == "xhigh") return value;
  return oxv::fail("unsupported reasoning effort: " + value);
}

OfficeModelTier office_model_tier(std::string_view model_id) {
  if (auto tier = model_catalog::runtime_agent_tier(model_id)) {
    if (*tier == "full") return OfficeModelTier::Full;
    if (*tier == "structured") return OfficeModelTier::Structured;
    if (*tier == "minimal") return OfficeModelTier::Minimal;
  }
  // Reached when the catalog has no tier for the id or names one not listed above. Only "oxvantis"
  // then counts as Full.
  return oxv::text::trim(model_id) == "oxvantis" ? OfficeModelTier::Full : OfficeModelTier::Minimal;
}

}  // namespace skills_market
