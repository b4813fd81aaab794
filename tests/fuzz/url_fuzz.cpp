// Fuzzes the URL parser: any input, alone and against a base, must give a URL or an error, never a
// crash; an http(s) URL's serialisation must read back to itself, and stripping credentials must leave
// none behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "common/url.h"

namespace {

[[noreturn]] void url_fuzz_fail(std::string_view what, std::string_view detail) {
  fmt::print(stderr, "fuzz_url: {}: {}\n", what, detail);
  std::abort();
}

void url_fuzz_check(const oxv::url::Url& url) {
  const std::string href = url.href();
  (void)url.origin();
  if (url.scheme() != "http" && url.scheme() != "https") return;
  auto again = oxv::url::Url::parse(href);
  if (!again) url_fuzz_fail("serialisation does not parse", href + " -> " + again.error());
  if (again->href() != href) url_fuzz_fail("serialisation is not stable", href + " -> " + again->href());
  if (url.without_credentials().has_credentials()) url_fuzz_fail("credentials survive stripping", href);
  if (!oxv::url::same_origin(url, *again)) url_fuzz_fail("origin changes on reparse", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = oxv::url::Url::parse(text)) url_fuzz_check(*url);
  static const auto base = *oxv::url::Url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  if (auto url = oxv::url::Url::parse(text, &base)) url_fuzz_check(*url);
  static const auto plain = *oxv::url::Url::parse("http://[::1]/x/");
  if (auto url = oxv::url::Url::parse(text, &plain)) url_fuzz_check(*url);
  (void)oxv::url::percent_decode(text);
  return 0;
}
