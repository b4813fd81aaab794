// Update manifests: the reader, every field check in order, version labels and precedence, the mirror
// rule, URL normalising and resolving, local artifacts inside the manifest folder, the signature fields,
// and remote manifests fetched over TLS from a loopback update mirror.
#include "updates/update_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "common/json.h"
#include "common/settings.h"
#include "common/text.h"
#include "support/climbing_urls.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/update_mirror.h"

namespace {

namespace fsys = std::filesystem;
using oxv::Json;

// The two bases share a path and differ in scheme and host. A URL under the plain base is
// rewritten to the update base. The closing slash belongs to the prefix, so tests append names
// directly. The fixture tests make no requests, so neither host has to exist.
constexpr std::string_view kUmfUpdateBase = "https://updates.test/downloads/oxvantis-bundles/";
constexpr std::string_view kUmfPlainBase = "http://mirror.test:9999/downloads/oxvantis-bundles/";

// home is declared first because the signer's key folder and the release folder are placed inside
// it.
struct UmfFixture : ::testing::Test {
  oxv::testing::TempHome home;
  oxv::testing::OpensslSigner signer{home.root() / "keys"};
  oxv::settings::ScopedOverrides overrides;
  fsys::path dir = home.root() / "release";

  // Both bases are fixed before each test, since the expected error texts quote the update base
  // word for word.
  void SetUp() override {
    overrides.set("OXVANTIS_DOWNLOAD_BASE", std::string(kUmfUpdateBase));
    overrides.set("OXVANTIS_BUNDLE_MIRROR_BASE", std::string(kUmfPlainBase));
    fsys::create_directories(dir);
  }
  // The manifest is taken by value, so a test can edit a copy of a signed manifest and pass it in
  // again; the new signature replaces the old one and the original stays as it was.
  Json signed_manifest(Json manifest) const {
    manifest["signature"] = signer.sign(oxv::testing::update_manifest_payload(manifest));
    return manifest;
  }
  Json base_manifest(Json modules) const {
    return {{"version", "1.2.0"}, {"released_at", "2026-12-01"}, {"modules", std::move(modules)}};
  }
  // An error result means that the manifest broke a rule. A bad signature or an unverified
  // artifact comes back as a value with its flags set, so callers must look at accepted as well.
  // The file is written indented, which the signature does not mind, because it covers the
  // canonical payload and not the bytes of the file.
  oxv::Result<updates::UpdateCheckResult> check_local(const Json& manifest) const {
    oxv::testing::write_file(dir / "latest.json", oxv::json::pretty(manifest));
    return updates::check_manifest_file(dir / "latest.json", signer.public_base64());
  }
};

TEST(UpdateManifestRules, VersionLabelsAndPrecedence) {
  // Outer spaces are tolerated, as in " 1.0 ", while the space inside "1 2" below is refused.
  for (const char* ok : {"v2", "2.0.0-rc.1+build.5", "1.2.0", " 1.0 "}) EXPECT_TRUE(updates::validate_version_label(ok)) << ok;
  EXPECT_EQ(updates::validate_version_label("1..2").error(), "invalid version label: \"1..2\"");
  // Every character here is allowed, so the label is refused for its length alone.
  EXPECT_EQ(updates::validate_version_label(std::string(65, '1')).error(),
            "invalid version label: \"" + std::string(65, '1') + "\"");
  EXPECT_EQ(updates::validate_version_label("a\"b\\\x01").error(), "invalid version label: \"a\\\"b\\\\\\u{1}\"");
  EXPECT_FALSE(updates::validate_version_label("x1"));
  EXPECT_FALSE(updates::validate_version_label("1 2"));

  // newer says whether a is strictly newer than b, so equal versions give false both ways. Numbers
  // compare by value (1.10 is above 1.9), missing parts count as zero (1.2 equals 1.2.0), a
  // release beats its pre-release, a word beats a number in the pre-release part, and text after
  // "+" is ignored.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {{"1.10", "1.9", true},          {"1.2.0", "1.2", false},         {"1.2", "1.2.0", false},
               {"1.0.0", "1.0.0-rc.1", true},  {"1.0.0-rc.2", "1.0.0-rc.1", true}, {"1.0.0-beta", "1.0.0-1", true},
               {"1.0.0-rc.1.1", "1.0.0-rc.1", true}, {"v2", "1.9.9", true},     {"1.0.0+a", "1.0.0+b", false},
               {"1.0.0+b", "1.0.0+a", false}, {"1_2", "1.2", false},           {"0.3.26-beta", "0.3.25", true},
               {"0.3.25-rc.1", "0.3.25", false}, {"1.0.0-alpha", "1.0.0-alpha.beta", false}};
  for (const auto& c : cases) EXPECT_EQ(updates::version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  // A part too large for 64 bits is dropped, not capped, so the 3 moves up into second place.
  EXPECT_EQ(updates::version_numbers("1.99999999999999999999999.3"), (std::vector<uint64_t>{1, 3}));
}

TEST_F(UmfFixture, MirrorRuleNormalisingAndResolving) {
  // The rejected URL is appended exactly as it was given, including the leading space of one case
  // below.
  const std::string mirror_error = "OXVANTIS only downloads updates from " + std::string(kUmfUpdateBase) + "; rejected ";
  EXPECT_TRUE(updates::require_update_mirror(std::string(kUmfUpdateBase) + "x"));
  // The comparison is a byte-exact prefix match, so another scheme, another host, an upper-case
  // host and a leading space all fail. The last three do start with the right base, but climb out
  // of it with "..", either plain or with its dots percent-encoded in either letter case.
  for (const std::string& url : {std::string("http://updates.test/downloads/oxvantis-bundles/x"),
                                std::string("https://other.test/downloads/oxvantis-bundles/x"),
                                std::string("https://UPDATES.test/downloads/oxvantis-bundles/x"),
                                std::string(" ") + std::string(kUmfUpdateBase),
                                std::string(kUmfUpdateBase) + "../x", std::string(kUmfUpdateBase) + "a/%2e%2E/x",
                                std::string(kUmfUpdateBase) + "a/.%2e"}) {
    EXPECT_EQ(updates::require_update_mirror(url).error(), mirror_error + url);
  }
  for (const auto& tail : oxv::testing::climbing_url_tails()) {
    const std::string url = std::string(kUmfUpdateBase) + tail;
    EXPECT_EQ(updates::require_update_mirror(url).error(), mirror_error + url);
  }
  // Unlike the mirror rule, normalising trims the URL first and then swaps the plain base for the
  // update base, keeping the rest of the path.
  EXPECT_EQ(updates::normalize_download_url(std::string("  ") + std::string(kUmfPlainBase) + "a/b.tar.gz "),
            std::string(kUmfUpdateBase) + "a/b.tar.gz");
  const std::string base = std::string(kUmfUpdateBase) + "updates";
  EXPECT_EQ(updates::manifest_base_url(base + "/latest.json"), base);
  // Extra slashes at the end of the base collapse into one, and the leading "./" is dropped before
  // joining.
  EXPECT_EQ(*updates::resolve_artifact_url(base + "//", "./pkg/proxy-core.tar.gz"),
            std::string(kUmfUpdateBase) + "updates/pkg/proxy-core.tar.gz");
  EXPECT_EQ(*updates::resolve_artifact_url(base, "file:///tmp/x"), "file:///tmp/x");
  EXPECT_EQ(updates::resolve_artifact_url(base, "http://x.test/a").error(), mirror_error + "http://x.test/a");
  EXPECT_EQ(updates::resolve_artifact_url(base, "ftp://x").error(), "unsupported artifact url: ftp://x");
  // A relative URL can only be resolved against a web address, so with "." as the base it is
  // reported as unsupported.
  EXPECT_EQ(updates::resolve_artifact_url(".", "./x").error(), "unsupported artifact url: ./x");

  // The check expects the path after its leading "./" has been removed, so another "./" at the
  // front is refused. "a/../b" is refused too, although it would end up inside the folder: no ".."
  // is accepted, whatever it resolves to.
  for (const char* bad : {"../x", "/x", "./x", "a\\b", "", "a/../b"}) {
    EXPECT_EQ(updates::validate_relative_artifact_path(bad).error(),
              std::string("artifact path must stay under the manifest directory: ") + bad);
  }
  for (const char* ok : {"x", "a//b", "a/./b", "pkg/x.tar.gz"}) EXPECT_TRUE(updates::validate_relative_artifact_path(ok)) << ok;
}

TEST_F(UmfFixture, ReaderRefusesRepeatsWrongTypesAndMissingMembers) {
  // Repeated members are refused both at the top and inside a module, because two readers could
  // otherwise pick different values from the same text.
  EXPECT_FALSE(updates::parse_update_manifest(R"({"version":"1","version":"2","released_at":"x","modules":[],"signature":"s"})"));
  EXPECT_FALSE(updates::parse_update_manifest(
      R"({"version":"1","released_at":"x","modules":[{"name":"a","name":"b","version":"1","sha256":"","url":"","required":true}],"signature":"s"})"));
  EXPECT_EQ(updates::parse_update_manifest(R"({"released_at":"x","modules":[],"signature":"s"})").error(),
            "missing field `version`");
  EXPECT_FALSE(updates::parse_update_manifest(R"({"version":1,"released_at":"x","modules":[],"signature":"s"})"));
  // Unknown members are ignored and a null optional member counts as absent. The empty module list
  // is accepted at this stage too, since validate_manifest is what demands at least one module.
  auto fine = updates::parse_update_manifest(
      R"({"version":"1","released_at":"x","modules":[],"signature":"s","extra":{"a":1},"min_shell_version":null})");
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_FALSE(fine->min_shell_version);
}

TEST_F(UmfFixture, FileReaderLimitsAndUtf8) {
  // 1048576 bytes is 1 MiB, the largest size accepted. The content is only spaces, which works
  // because this reader checks size and encoding but does not parse.
  oxv::testing::write_file(dir / "exact.json", std::string(1048576, ' '));
  EXPECT_EQ(updates::read_manifest_file(dir / "exact.json")->size(), 1048576u);
  oxv::testing::write_file(dir / "over.json", std::string(1048577, ' '));
  EXPECT_EQ(updates::read_manifest_file(dir / "over.json").error(), "manifest exceeds 1048576 byte limit");
  // In UTF-8, byte 0xE9 opens a three-byte sequence, but a quote follows it, so the text is
  // invalid.
  oxv::testing::write_file(dir / "latin.json", "{\"a\":\"\xe9\"}");
  EXPECT_TRUE(updates::read_manifest_file(dir / "latin.json").error().starts_with("manifest is not utf-8: "));
  EXPECT_EQ(updates::read_manifest_file(dir / "missing.json").error(), "No such file or directory");
  // An ordinary blocking open for reading would wait here for a writer, and the test would hang
  // instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // A FIFO with no writer never holds the check up.
  EXPECT_FALSE(updates::check_manifest_file(dir / "fifo.json", signer.public_base64()));
}

TEST_F(UmfFixture, FieldChecksInOrder) {
  const std::string digest(64, 'a');
  // Builds a valid module and then replaces just the members passed in, so each case shows only
  // what it breaks; an empty argument changes nothing.
  auto module = [&](Json changes) {
    Json m{{"name", "proxy-core"}, {"version", "1.0.0"}, {"sha256", digest}, {"url", "./proxy-core.tar.gz"}, {"required", true}};
    for (auto it = changes.begin(); it != changes.end(); ++it) m[it.key()] = it.value();
    return m;
  };
  struct Case {
    Json manifest;
    std::string error;
  };
  // Values made only of spaces or tabs count as missing. The signature "s" could never verify, yet
  // each case reports its field error, so these checks do not wait for a valid signature.
  std::vector<Case> cases = {
      {{{"version", " "}, {"released_at", "x"}, {"modules", {module({})}}, {"signature", "s"}}, "manifest version is required"},
      {{{"version", "1..2"}, {"released_at", "x"}, {"modules", {module({})}}, {"signature", "s"}},
       "invalid version label: \"1..2\""},
      {{{"version", "1"}, {"released_at", " "}, {"modules", {module({})}}, {"signature", "s"}}, "manifest released_at is required"},
      {{{"version", "1"}, {"released_at", "x"}, {"modules", {module({})}}, {"signature", "\t"}}, "manifest signature is required"},
      {{{"version", "1"}, {"released_at", "x"}, {"modules", Json::array()}, {"signature", "s"}},
       "manifest must declare at least one module"},
  };
  auto with = [&](Json modules) {
    return Json{{"version", "1"}, {"released_at", "x"}, {"modules", std::move(modules)}, {"signature", "s"}};
  };
  cases.push_back({with({module({{"name", " "}})}), "module name is required"});
  // Names are matched without trimming, so the leading space makes this one unknown and shows up
  // as a double space in the message.
  cases.push_back({with({module({{"name", " proxy-core"}})}), "unsupported module  proxy-core"});
  cases.push_back({with({module({}), module({})}), "duplicate module proxy-core"});
  cases.push_back({with({module({{"version", ""}})}), "proxy-core version is required"});
  cases.push_back({with({module({{"version", "1..2"}})}), "proxy-core: invalid version label: \"1..2\""});
  // One byte over the limit of 512 MiB, which is 512 * 1048576 = 536870912; the exact limit is
  // accepted further down.
  cases.push_back({with({module({{"size", 536870913}})}), "proxy-core declared size exceeds 536870912 bytes"});
  cases.push_back({with({module({{"sha256", std::string(63, 'a')}})}), "proxy-core sha256 is invalid"});
  // The length is right at 64, so this one is refused only because "g" is not a hex digit.
  cases.push_back({with({module({{"sha256", std::string(63, 'a') + "g"}})}), "proxy-core sha256 is invalid"});
  cases.push_back({with({module({{"url", " "}})}), "proxy-core url is required"});
  cases.push_back({with({module({{"url", "ftp://x"}})}), "unsupported artifact url: ftp://x"});
  // The message shows "../x" because the leading "./" is removed before the path is checked.
  cases.push_back({with({module({{"url", "./../x"}})}), "artifact path must stay under the manifest directory: ../x"});
  // The host is that of the plain mirror but the port 9999 and the path are missing, so the URL is
  // not rewritten and fails as plain HTTP.
  cases.push_back({with({module({{"url", "http://mirror.test/x"}})}),
                   "OXVANTIS only downloads updates from " + std::string(kUmfUpdateBase) + "; rejected http://mirror.test/x"});
  for (const auto& c : cases) {
    // Parsing has to succeed for each case, which shows that these are faults of content that the
    // reader lets pass and only validation catches.
    auto parsed = updates::parse_update_manifest(c.manifest.dump());
    ASSERT_TRUE(parsed) << parsed.error();
    auto checked = updates::validate_manifest(*parsed, dir.string(), signer.public_base64());
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
  // 536870912 passes; the remote rules apply to an https base.
  auto size_ok = updates::parse_update_manifest(with({module({{"size", 536870912}})}).dump());
  // This passes although "s" is no real signature: the verdict on the signature is part of the
  // result and not an error.
  EXPECT_TRUE(updates::validate_manifest(*size_ok, dir.string(), signer.public_base64()));
  const std::string remote_base = std::string(kUmfUpdateBase) + "updates";
  struct Remote {
    const char* url;
    // A remote manifest must not point at files of the machine that reads it.
    std::string error;
  } remote[] = {{"file:///tmp/x", "proxy-core remote manifest may not reference file:// artifacts"},
                {".//x", "artifact path must stay under the manifest directory: /x"},
                {"././x", "artifact path must stay under the manifest directory: ./x"},
                {"https://other.test/x",
                 "OXVANTIS only downloads updates from " + std::string(kUmfUpdateBase) + "; rejected https://other.test/x"}};
  for (const auto& r : remote) {
    auto parsed = updates::parse_update_manifest(with({module({{"url", r.url}})}).dump());
    EXPECT_EQ(updates::validate_manifest(*parsed, remote_base, signer.public_base64()).error(), r.error) << r.url;
  }
}

TEST_F(UmfFixture, LocalArtifactsAndSignatureFields) {
  oxv::testing::write_file(dir / "proxy-core.tar.gz", "proxy bytes");
  oxv::testing::write_file(home.root() / "outside.bin", "outside");
  // The second module's file does not exist. The manifest is still accepted, and that module is
  // reported with a null path and as not verified.
  const Json good = signed_manifest(base_manifest(
      {oxv::testing::update_module("proxy-core", "1.2.0", "./proxy-core.tar.gz", "proxy bytes"),
       oxv::testing::update_module("switch-core", "1.2.0", "./missing.tar.gz", "nothing", false)}));
  auto checked = check_local(good);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->accepted);
  EXPECT_TRUE(checked->signature_valid);
  EXPECT_EQ(checked->rollout_policy, "all");
  const Json as_json = checked->to_json();
  // The reported path has its links resolved, so the expected value must go through canonical as
  // well; the temporary folder may itself be reached through a link.
  EXPECT_EQ(as_json["modules"][0]["artifact_path"], fsys::canonical(dir / "proxy-core.tar.gz").string());
  EXPECT_EQ(as_json["modules"][0]["artifact_verified"], true);
  EXPECT_EQ(as_json["modules"][1]["artifact_path"], nullptr);
  EXPECT_EQ(as_json["modules"][1]["artifact_verified"], false);
  EXPECT_EQ(as_json["signature_error"], nullptr);
  std::vector<std::string> keys;
  for (const auto& [key, value] : as_json.items()) keys.push_back(key);
  // This order is not alphabetical, so the comparison also fixes the order in which to_json adds
  // its members.
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "manifest_version", "released_at", "rollout_policy", "min_shell_version",
                                           "signature_valid", "signature_error", "rejection_reason", "modules"}));

  // An upper-case digest still matches; a wrong size or digest is reported, not refused.
  Json upper = good;
  // The digest is part of the signed payload, so the manifest has to be signed again after the
  // change of case.
  upper["modules"][0]["sha256"] = oxv::text::ascii_upper(upper["modules"][0]["sha256"].get<std::string>());
  EXPECT_TRUE(check_local(signed_manifest(upper))->modules[0].artifact_verified);
  Json sized = good;
  // The file holds 11 bytes, so a declared size of 3 leaves the artifact unverified even though
  // its digest matches.
  sized["modules"][0]["size"] = 3;
  EXPECT_FALSE(check_local(signed_manifest(sized))->modules[0].artifact_verified);

  // Members the reader does not know are not signed.
  Json extra = good;
  extra["channel"] = "beta";
  extra["modules"][0]["note"] = "x";
  // The manifest is deliberately not signed again: the signature made without these two members
  // has to keep working.
  EXPECT_TRUE(check_local(extra)->accepted);

  // Outside the folder: file:// to another place, and a link leading out.
  const std::string escape_error = "proxy-core artifact must live under the manifest directory " + fsys::canonical(dir).string();
  Json by_file = good;
  by_file["modules"][0]["url"] = "file://" + (home.root() / "outside.bin").string();
  EXPECT_EQ(check_local(signed_manifest(by_file)).error(), escape_error);
  // The link itself lies inside the folder and its URL looks harmless, so the rule has to be
  // applied to the resolved target.
  fsys::create_symlink(home.root() / "outside.bin", dir / "link.tar.gz");
  Json by_link = good;
  by_link["modules"][0]["url"] = "./link.tar.gz";
  EXPECT_EQ(check_local(signed_manifest(by_link)).error(), escape_error);
  // The FIFO lies inside the folder but gets the same error as a file outside it, so a path that
  // is not a regular file is turned away before anything tries to read it.
  ASSERT_EQ(::mkfifo((dir / "fifo.tar.gz").c_str(), 0600), 0);
  Json by_fifo = good;
  by_fifo["modules"][0]["url"] = "./fifo.tar.gz";
  EXPECT_EQ(check_local(signed_manifest(by_fifo)).error(), escape_error);
  Json inside = good;
  inside["modules"][0]["url"] = "file://" + (dir / "proxy-core.tar.gz").string();
  EXPECT_TRUE(check_local(signed_manifest(inside))->modules[0].artifact_verified);

  // Signatures: spaces, missing padding, 63 and 65 bytes, a signature over other bytes.
  const std::string sig = good["signature"].get<std::string>();
  // A 64-byte signature takes 88 base64 characters, the last two being "=", so cutting at 86
  // removes just the padding. The strings of 63 and 65 bytes are valid base64 and therefore get as
  // far as the length check.
  struct Sig {
    std::string signature;
    std::string prefix;
  } sigs[] = {{" " + sig, "signature base64 decode failed: "},
              {sig.substr(0, 86), "signature base64 decode failed: "},
              {oxv::crypto::base64_encode(std::string(63, 'x')), "signature length must be 64 bytes"},
              {oxv::crypto::base64_encode(std::string(65, 'x')), "signature length must be 64 bytes"},
              {signer.sign("other"), "signature verify failed: "}};
  for (const auto& s : sigs) {
    Json tampered = good;
    tampered["signature"] = s.signature;
    auto result = check_local(tampered);
    // A bad signature gives a value and not an error. The rejection reason repeats the signature
    // error behind a fixed prefix.
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->accepted);
    EXPECT_FALSE(result->signature_valid);
    ASSERT_TRUE(result->signature_error);
    EXPECT_TRUE(result->signature_error->starts_with(s.prefix)) << *result->signature_error;
    EXPECT_EQ(*result->rejection_reason, "signature rejected: " + *result->signature_error);
  }
  Json changed = good;
  changed["released_at"] = "2027-01-01";
  EXPECT_FALSE(check_local(changed)->accepted);
  // The public key is read from the argument and fails before the signature is looked at, so it
  // does not matter which manifest the last check left on disk. Symbol 32 at offset 3 is the space
  // in "not base64!".
  EXPECT_EQ(updates::check_manifest_file(dir / "latest.json", "not base64!").value().signature_error.value(),
            "invalid signing public key: Invalid symbol 32, offset 3.");
  // "short" encodes cleanly, so decoding succeeds and the 5 bytes are then refused for their
  // length.
  EXPECT_EQ(*updates::check_manifest_file(dir / "latest.json", oxv::crypto::base64_encode("short")).value().signature_error,
            "invalid signing public key length");
}

TEST(UpdateManifestRemote, FetchedOverTlsFromTheUpdateMirror) {
  oxv::testing::TempHome home;
  oxv::testing::UpdateMirror mirror(home.root() / "mirror");
  oxv::settings::ScopedOverrides overrides;
  mirror.apply(overrides);
  // Neither artifact is ever stored on the mirror, so the accepted result below also shows that
  // checking a remote manifest does not need them.
  const Json manifest = mirror.manifest(
      "1.2.0", {oxv::testing::update_module("proxy-core", "1.2.0", "./pkg/proxy-core.tar.gz", "p"),
                oxv::testing::update_module("switch-core", "1.2.0", mirror.plain_base() + "updates/s.tar.gz", "s")});
  mirror.put("updates/latest.json", manifest.dump());
  // The spaces and the newline around the URL are trimmed before it is compared with the mirror
  // base.
  const std::string source = "  " + mirror.url("updates/latest.json") + "\n";
  auto checked = updates::check_manifest_source(source, mirror.signer().public_base64());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->accepted);
  EXPECT_EQ(checked->modules[0].artifact_path, std::nullopt);
  // The result keeps the URL as the manifest wrote it; the rewrite to HTTPS does not show here.
  EXPECT_EQ(checked->modules[1].url, mirror.plain_base() + "updates/s.tar.gz");

  // Exactly the limit is read; one byte more is refused.
  mirror.put("updates/big.json", std::string(1048576, ' '));
  EXPECT_TRUE(updates::fetch_manifest_text(mirror.url("updates/big.json")));
  mirror.put("updates/bigger.json", std::string(1048577, ' '));
  EXPECT_EQ(updates::fetch_manifest_text(mirror.url("updates/bigger.json")).error(), "update response exceeds 1048576 byte limit");
  EXPECT_TRUE(updates::fetch_manifest_text(mirror.url("updates/missing.json")).error().starts_with("HTTPS update download failed: "));

  // Plain HTTP and other hosts are refused before any request.
  const size_t before = mirror.requests();
  const std::string prefix = "OXVANTIS only downloads updates from " + mirror.base() + "; rejected ";
  const std::string plain = mirror.plain_base() + "updates/latest.json";
  // The rewrite to HTTPS that artifact URLs get does not apply to the manifest source, so the
  // plain mirror address is refused here.
  EXPECT_EQ(updates::check_manifest_source(plain, mirror.signer().public_base64()).error(), prefix + plain);
  // The port is the one the mirror listens on, but the rule compares the host as text, so another
  // name is refused wherever it may lead.
  const std::string other = "https://localhost:" + std::to_string(mirror.tls().port()) + "/downloads/oxvantis-bundles/x.json";
  EXPECT_EQ(updates::check_manifest_source(other, mirror.signer().public_base64()).error(), prefix + other);
  EXPECT_EQ(mirror.requests(), before);

  // Without the test certificate trusted the TLS handshake fails.
  overrides.set("OXVANTIS_TLS_CA_FILE", std::nullopt);
  EXPECT_TRUE(updates::check_manifest_source(source, mirror.signer().public_base64()).error().starts_with(
      "HTTPS update download failed: "));
}

}  // namespace
