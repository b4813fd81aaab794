#include "updates/bundle_mirror.h"

#include <fmt/format.h>

#include "common/settings.h"
#include "common/url.h"

namespace updates::bundle_mirror {

namespace {

std::string bundle_mirror_setting(std::string_view name, std::string_view builtin) {
  auto value = oxv::settings::get_trimmed(name);
  if (value && value->ends_with(kBasePath)) return *value;
  return std::string(builtin);
}

}  // namespace

std::string download_base() { return bundle_mirror_setting(kDownloadBaseSetting, kBuiltinDownloadBase); }

std::string bundle_mirror_base() { return bundle_mirror_setting(kBundleMirrorBaseSetting, kBuiltinBundleMirrorBase); }

std::string lan_mirror_base() { return bundle_mirror_setting(kLanMirrorBaseSetting, kBuiltinLanMirrorBase); }

std::string lan_host_header() {
  auto parsed = oxv::url::Url::parse(bundle_mirror_base());
  if (!parsed) parsed = oxv::url::Url::parse(kBuiltinBundleMirrorBase);
  if (!parsed) return {};
  const auto& host = parsed->host().text;
  return parsed->port() ? fmt::format("{}:{}", host, *parsed->port()) : host;
}

}  // namespace updates::bundle_mirror
