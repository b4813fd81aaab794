// The text a refused bundle URL is reported with: the URL as it was given, so the user can find it in
// the setting or manifest, except for a user part or a credential value, which never show in the clear.
#include <gtest/gtest.h>

#include <string>

#include "codex_bundle/mirror_client.h"
#include "common/json.h"
#include "common/settings.h"

namespace {

constexpr const char* kMurBase = "http://127.0.0.1:9999/downloads/oxvantis-bundles";

struct MurRefusal {
  std::string url;    // as given
  std::string shown;  // as the refusal names it
};

const MurRefusal kMurRefusals[] = {
    // Whole, as given: scheme, case, white space, port, path, query and fragment untouched.
    {"https://127.0.0.1:9999/downloads/oxvantis-bundles/codex/1.0/pkg.zip",
     "https://127.0.0.1:9999/downloads/oxvantis-bundles/codex/1.0/pkg.zip"},
    {"http://elsewhere.example:8080/downloads/oxvantis-bundles/x?v=2#top",
     "http://elsewhere.example:8080/downloads/oxvantis-bundles/x?v=2#top"},
    {" http://127.0.0.1:9999/downloads/oxvantis-bundles/x", " http://127.0.0.1:9999/downloads/oxvantis-bundles/x"},
    {"HTTP://127.0.0.1:9999/downloads/oxvantis-bundles/x", "HTTP://127.0.0.1:9999/downloads/oxvantis-bundles/x"},
    {"http://127.0.0.1:9999/downloads/oxvantis-bundles/../../etc/passwd",
     "http://127.0.0.1:9999/downloads/oxvantis-bundles/../../etc/passwd"},
    {"http://127.0.0.1:9999/downloads/other/pkg.zip", "http://127.0.0.1:9999/downloads/other/pkg.zip"},
    {"ftp://mirror/pkg", "ftp://mirror/pkg"},
    {"", ""},
    // Credentials: the user part is masked, the rest still says where the URL pointed.
    {"http://alice:s3cret-pw@127.0.0.1:9999/downloads/oxvantis-bundles/x",
     "http://REDACTED@127.0.0.1:9999/downloads/oxvantis-bundles/x"},
    {"http://alice@127.0.0.1:9999/downloads/oxvantis-bundles/x", "http://REDACTED@127.0.0.1:9999/downloads/oxvantis-bundles/x"},
    {"https://deploy:ghp_abcdef123456@cdn.example/pkg.zip", "https://REDACTED@cdn.example/pkg.zip"},
    // Credential query values: masked to the end of the URL, which may hide harmless pairs after them
    // but never a secret.
    {"https://cdn.example/pkg.zip?v=2&token=abc123", "https://cdn.example/pkg.zip?v=2&token=[REDACTED]"},
    {"https://cdn.example/pkg.zip?X-Amz-Signature=deadbeef&api_key=k-999",
     "https://cdn.example/pkg.zip?X-Amz-Signature=[REDACTED]"},
};

TEST(MirrorUrlRefusal, NamesTheUrlAsGivenWithoutItsSecrets) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", std::string(kMurBase) + "/");
  ASSERT_EQ(codex_bundle::mirror_bundle_base(), kMurBase);
  const std::string prefix = std::string("OXVANTIS only downloads bundles from ") + kMurBase + "/; rejected ";
  for (const auto& c : kMurRefusals) {
    SCOPED_TRACE(c.url);
    auto checked = codex_bundle::validate_controlled_mirror_url(c.url);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), prefix + c.shown);
    // Parsing reports the policy's text unchanged.
    auto parsed = codex_bundle::parse_http_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), checked.error());
    // No secret survives into the text.
    for (const char* secret : {"s3cret-pw", "alice", "ghp_abcdef123456", "abc123", "deadbeef", "k-999"}) {
      EXPECT_EQ(checked.error().find(secret), std::string::npos) << secret;
    }
  }

  // Accepted URLs are still accepted, a query and all.
  for (const std::string& url : {std::string(kMurBase), std::string(kMurBase) + "/codex/1.0/pkg.zip?v=1"}) {
    EXPECT_TRUE(codex_bundle::validate_controlled_mirror_url(url)) << url;
  }
}

// The manifest walk and a configured download URL report the same masked text.
TEST(MirrorUrlRefusal, ManifestAndConfiguredUrlsAreNamedMasked) {
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_BUNDLE_MIRROR_BASE", std::string(kMurBase) + "/");
  const std::string prefix = std::string("OXVANTIS only downloads bundles from ") + kMurBase + "/; rejected ";
  auto manifest = oxv::json::parse(
      R"({"codex":{"linux":{"url":"https://bob:hunter2@cdn.example/c.zip?token=t0k3n"}}})");
  ASSERT_TRUE(manifest);
  auto walked = codex_bundle::validate_manifest_urls(*manifest, "$");
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error(),
            prefix + "https://REDACTED@cdn.example/c.zip?token=[REDACTED] in bundle-manifest.json at $.codex.linux.url");

  codex_bundle::MarketAppConfig config;
  config.download_url = "http://bob:hunter2@127.0.0.1:9999/downloads/oxvantis-bundles/c.zip";
  EXPECT_EQ(codex_bundle::validate_configured_download_url(config),
            prefix + "http://REDACTED@127.0.0.1:9999/downloads/oxvantis-bundles/c.zip");
  config.download_url = std::string(kMurBase) + "/c.zip";
  EXPECT_EQ(codex_bundle::validate_configured_download_url(config), std::nullopt);
}

}  // namespace
