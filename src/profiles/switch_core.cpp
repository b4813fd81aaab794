#include "profiles/switch_core.h"

#include "common/settings.h"
#include "common/text.h"

namespace switch_core {

std::string gateway_base_url() {
  if (auto raw = oxv::settings::get("OXVANTIS_GATEWAY_BASE_URL"); raw && oxv::text::is_valid_utf8(*raw)) {
    std::string_view value = oxv::text::trim(*raw);
    while (!value.empty() && value.back() == '/') value.remove_suffix(1);
    if (!value.empty()) return std::string(value);
  }
  return kDefaultGatewayBaseUrl;
}

}  // namespace switch_core
