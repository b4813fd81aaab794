#include "profiles/model_catalog.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"

namespace model_catalog {

const oxv::Record<OfficialModelOption>& record_fields(oxv::Of<OfficialModelOption>) {
  using O = OfficialModelOption;
  static const oxv::Record<O> record(
      "OfficialModelOption", {}, oxv::required("id", &O::id), oxv::required("label", &O::label).alias("name"),
      oxv::defaulted("description", &O::description), oxv::defaulted("sort_order", &O::sort_order),
      oxv::defaulted("enabled", &O::enabled), oxv::defaulted("is_default", &O::is_default),
      oxv::defaulted("capabilities", &O::capabilities), oxv::defaulted("supports_reasoning", &O::supports_reasoning),
      oxv::defaulted("protocol", &O::protocol, default_protocol),
      oxv::defaulted("relative_price", &O::relative_price).alias("price_multiplier"),
      oxv::defaulted("price_label", &O::price_label), oxv::defaulted("agent_tier", &O::agent_tier, default_agent_tier));
  return record;
}

const oxv::Record<OfficialModelCatalog>& record_fields(oxv::Of<OfficialModelCatalog>) {
  using C = OfficialModelCatalog;
  static const oxv::Record<C> record(
      "OfficialModelCatalog", {}, oxv::required("schema_version", &C::schema_version),
      oxv::required("catalog_version", &C::catalog_version), oxv::required("price_version", &C::price_version),
      oxv::required("generated_at", &C::generated_at), oxv::required("default_model_id", &C::default_model_id),
      oxv::defaulted("models", &C::models));
  return record;
}

const oxv::Record<CachedModelCatalog>& record_fields(oxv::Of<CachedModelCatalog>) {
  using C = CachedModelCatalog;
  static const oxv::Record<C> record("CachedModelCatalog", {}, oxv::required("account_scope", &C::account_scope),
                                     oxv::required("cached_at", &C::cached_at), oxv::required("catalog", &C::catalog));
  return record;
}

const oxv::Record<OpenAiModelEntry>& record_fields(oxv::Of<OpenAiModelEntry>) {
  static const oxv::Record<OpenAiModelEntry> record("OpenAiModelEntry", {},
                                                    oxv::required("id", &OpenAiModelEntry::id));
  return record;
}

const oxv::Record<OpenAiModelList>& record_fields(oxv::Of<OpenAiModelList>) {
  static const oxv::Record<OpenAiModelList> record("OpenAiModelList", {},
                                                   oxv::defaulted("data", &OpenAiModelList::data));
  return record;
}

oxv::Json OfficialModelOption::to_json_value(const std::vector<OfficialModelOption>& options) {
  return oxv::encode(options);
}

oxv::Json OfficialModelCatalog::to_json() const { return oxv::encode(*this); }

std::string default_protocol() { return "responses"; }
std::string default_agent_tier() { return "structured"; }

oxv::Result<std::string> validate_display_text(std::string_view name, std::string_view text, std::size_t max_chars) {
  const std::string_view trimmed = oxv::text::trim(text);
  if (trimmed.empty() || oxv::text::char_count(trimmed) > max_chars ||
      trimmed.find_first_of("\r\n") != std::string_view::npos) {
    return oxv::fail(fmt::format("invalid {}", name));
  }
  return std::string(trimmed);
}

bool is_model_id_text(std::string_view id) {
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == '_';
    if (!allowed) return false;
  }
  for (size_t start = 0; start <= id.size();) {
    size_t end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    if (id.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_disabled_family(std::string_view id) {
  const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(id));
  return lowered.starts_with("gpt-") || lowered.starts_with("chatgpt-");
}

std::string configured_default_model_id() {
  auto usable = [](std::string_view name) -> std::optional<std::string> {
    auto value = oxv::settings::get(name);
    if (!value || !oxv::text::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  auto value = usable("OXVANTIS_DEFAULT_MODEL");
  if (!value) value = usable("OXV_CHAT_MODEL");
  if (value) {
    const std::string_view trimmed = oxv::text::trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kBuiltInDefaultModel);
}

namespace {

oxv::Status validate_option(OfficialModelOption& model) {
  model.id = std::string(oxv::text::trim(model.id));
  if (model.id.empty() || model.id.size() > 64 || !is_model_id_text(model.id)) {
    return oxv::fail("invalid official model id: " + model.id);
  }
  OXV_TRY(model.label, validate_display_text("model label", model.label, 80));
  OXV_TRY(model.description, validate_display_text("model description", model.description, 300));
  model.protocol = std::string(oxv::text::trim(model.protocol));
  if (model.protocol != "responses" && model.protocol != "chat_completions" && model.protocol != "anthropic_messages") {
    return oxv::fail("unsupported official model protocol: " + model.protocol);
  }
  if (!std::isfinite(model.relative_price) || !(model.relative_price > 0) || model.relative_price > 100) {
    return oxv::fail("invalid price multiplier for " + model.id);
  }
  if (oxv::text::trim(model.price_label).empty()) {
    model.price_label = fmt::format("{:.1f}x", model.relative_price);
  } else {
    OXV_TRY(model.price_label, validate_display_text("price label", model.price_label, 32));
  }
  if (model.agent_tier != "full" && model.agent_tier != "structured" && model.agent_tier != "minimal") {
    return oxv::fail("invalid agent tier for " + model.id);
  }
  std::sort(model.capabilities.begin(), model.capabilities.end());
  model.capabilities.erase(std::unique(model.capabilities.begin(), model.capabilities.end()), model.capabilities.end());
  if (model.capabilities.size() > 32) return oxv::fail("too many capabilities for " + model.id);
  return {};
}

}  // namespace

oxv::Status validate_catalog(OfficialModelCatalog& catalog) {
  if (catalog.schema_version != kSchemaVersion) {
    return oxv::fail("unsupported model catalog schema: " + catalog.schema_version);
  }
  if (oxv::text::trim(catalog.catalog_version).empty() || oxv::text::trim(catalog.price_version).empty()) {
    return oxv::fail("model catalog and price versions are required");
  }
  if (catalog.models.empty() || catalog.models.size() > kMaxModels) {
    return oxv::fail("model catalog must contain 1..128 models");
  }
  std::set<std::string> ids;
  std::size_t enabled_defaults = 0;
  bool default_is_named = false;
  for (auto& model : catalog.models) {
    OXV_TRY_VOID(validate_option(model));
    if (!ids.insert(model.id).second) return oxv::fail("duplicate model id: " + model.id);
    if (model.is_default && model.enabled) {
      ++enabled_defaults;
      default_is_named = model.id == catalog.default_model_id;
    }
  }
  if (!ids.contains(catalog.default_model_id)) return oxv::fail("default_model_id is not present in catalog");
  if (enabled_defaults != 1 || !default_is_named) {
    return oxv::fail("model catalog must declare exactly one enabled default");
  }
  std::stable_sort(catalog.models.begin(), catalog.models.end(), [](const auto& a, const auto& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    return a.id < b.id;
  });
  return {};
}

}  // namespace model_catalog
