#include "updates/bundle_mirror.h"

#include <fmt/format.h>

#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"

namespace updates::bundle_mirror {

namespace {

std::optional<std::string> whole_base_setting(std::string_view name) {
  auto value = oxv::settings::get_trimmed(name);
  if (value && value->ends_with(kBasePath)) return value;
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
    if (value && !value->empty() && !value->ends_with(kBasePath)) {
      return oxv::fail(fmt::format("{} must be a URL ending in {}", name, kBasePath));
    }
  }
  return {};
}

bool climbs_out_of_base(std::string_view rest) {
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\?#", start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string segment = oxv::text::ascii_lower(rest.substr(start, end - start));
    if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e") return true;
    start = end + 1;
  }
  return false;
}

std::string lan_host_header() {
  auto parsed = oxv::url::Url::parse(bundle_mirror_base());
  if (!parsed) parsed = oxv::url::Url::parse(kBuiltinBundleMirrorBase);
  if (!parsed) return {};
  const auto& host = parsed->host().text;
  return parsed->port() ? fmt::format("{}:{}", host, *parsed->port()) : host;
}

}  // namespace updates::bundle_mirror
