#include "updates/bundle_mirror.h"

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"

namespace updates::bundle_mirror {

namespace {

// Why a setting's value is not a whole base, nothing when it is one: an http or https URL with a host,
// ending in kBasePath, with no query or fragment and no dot segment (plain or escaped) that a client
// would resolve to another folder than the text names.
std::optional<std::string> base_fault(std::string_view name, std::string_view value) {
  if (!value.ends_with(kBasePath)) return fmt::format("{} must be a URL ending in {}", name, kBasePath);
  const auto url = oxv::url::Url::parse(value);
  bool whole = url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host() &&
               !url->host().text.empty() && url->path().ends_with(kBasePath) && value.find_first_of("?#\\") == std::string_view::npos;
  if (whole) {
    const std::string decoded = oxv::url::percent_decode(value.substr(value.find("://") + 3));
    std::size_t start = 0;
    while (whole && start <= decoded.size()) {
      std::size_t end = decoded.find_first_of("/\\", start);
      if (end == std::string::npos) end = decoded.size();
      const std::string_view segment = std::string_view(decoded).substr(start, end - start);
      whole = segment != "." && segment != "..";
      start = end + 1;
    }
  }
  if (whole) return std::nullopt;
  return fmt::format("{} must be an http or https URL without query, fragment or dot segments", name);
}

std::optional<std::string> whole_base_setting(std::string_view name) {
  auto value = oxv::settings::get_trimmed(name);
  if (value && !base_fault(name, *value)) return value;
  return std::nullopt;
}

std::string bundle_mirror_setting(std::string_view name, std::string_view builtin) {
  return whole_base_setting(name).value_or(std::string(builtin));
}

}  // namespace

std::string download_base() { return bundle_mirror_setting(kDownloadBaseSetting, kBuiltinDownloadBase); }

std::string bundle_mirror_base() { return bundle_mirror_setting(kBundleMirrorBaseSetting, kBuiltinBundleMirrorBase); }

std::optional<std::string> lan_mirror_base() { return whole_base_setting(kLanMirrorBaseSetting); }

oxv::Status validate_settings() {
  for (const std::string_view name : {kDownloadBaseSetting, kBundleMirrorBaseSetting, kLanMirrorBaseSetting}) {
    auto value = oxv::settings::get_trimmed(name);
    if (!value || value->empty()) continue;
    if (auto fault = base_fault(name, *value)) return oxv::fail(std::move(*fault));
  }
  return {};
}

std::string lan_host_header() {
  auto parsed = oxv::url::Url::parse(bundle_mirror_base());
  if (!parsed) parsed = oxv::url::Url::parse(kBuiltinBundleMirrorBase);
  if (!parsed) return {};
  const auto& host = parsed->host().text;
  return parsed->port() ? fmt::format("{}:{}", host, *parsed->port()) : host;
}

}  // namespace updates::bundle_mirror
