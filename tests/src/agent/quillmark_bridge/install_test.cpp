/*
 * Runs the install of the headless pack and of its Node.js runtime against a test mirror that
 * plays an HTTPS server, a plain mirror and a LAN mirror. The tests follow the path of an install:
 * a URL becomes a list of candidates, a manifest is fetched, parsed and verified, and the archive
 * it names is downloaded, checked against its digest and unpacked into a folder named after the
 * version, with current.json pointing at it. Some tests call one of these steps directly, others
 * go through the ensure functions and then look at the disk and at the requests the mirror
 * recorded. Settings are changed through scoped overrides, and each install works in a temporary
 * home.
 */
#include "agent/quillmark_bridge/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/runtime.h"
#include "common/settings.h"
#include "common/text.h"
#include "support/bundle_mirror.h"
#include "support/quillmark_pack.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "updates/bundle_mirror.h"

namespace {

namespace qb = agent::quillmark_bridge;
namespace qins_fs = std::filesystem;
using oxv::testing::MirrorServer;

// Both names are relative to a mirror base, so the same file can be asked of each of the three
// servers.
constexpr const char* kQinsPackManifest = "quillmark-headless/latest.json";
constexpr const char* kQinsPackArchive = "quillmark-headless/quillmark-headless-2.0.0.zip";

// A temporary home, a signed mirror and the settings that point at both; the system's Node.js is not
// searched, so only what a test installs is found.
struct QinsFixture {
  // The order of these members matters: the mirror keeps its keys under the home, so the home must
  // be built first, and it is then also destroyed last.
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  oxv::testing::BundleMirror mirror{home.root() / "keys"};

  QinsFixture() {
    mirror.apply(overrides);
    overrides.set(std::string(qb::kDisableSystemNodeSetting), "");
  }

  std::string node_manifest_rest() const {
    // The manifest of the runtime is chosen by platform: a tag of linux-x64 would give
    // quillmark-headless/node-linux-x64-latest.json.
    return "quillmark-headless/node-" + std::string(qb::node_platform_tag()) + "-latest.json";
  }

  // The names left in an install root.
  static std::vector<std::string> names(const qins_fs::path& root) {
    std::vector<std::string> out;
    // With an error code the iterator does not throw on a missing folder but yields nothing. A
    // root that was never created and one that was emptied therefore both give an empty list.
    std::error_code ec;
    for (const auto& entry : qins_fs::directory_iterator(root, ec)) out.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list. Digits
    // sort before letters, which puts "2.0.0" ahead of "current.json".
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(QuillmarkInstall, CandidatesPutHttpsFirstAndTheLanMirrorLast) {
  QinsFixture f;
  const std::string https = f.mirror.base(MirrorServer::https);
  const std::string plain = f.mirror.base(MirrorServer::mirror);
  const std::string lan = f.mirror.base(MirrorServer::lan);
  // A candidate is a server's base plus the part of the URL after its own base. Here "a/b.json" is
  // carried over to all three servers.
  auto from_https = qb::download_candidates(https + "a/b.json");
  ASSERT_TRUE(from_https) << from_https.error();
  ASSERT_EQ(from_https->size(), 3u);
  EXPECT_EQ((*from_https)[0].url, https + "a/b.json");
  EXPECT_EQ((*from_https)[1].url, plain + "a/b.json");
  EXPECT_EQ((*from_https)[2].url, lan + "a/b.json");
  EXPECT_FALSE((*from_https)[0].host_header);
  // The LAN candidate is addressed by its own URL but carries the plain mirror's host name as its
  // Host header. The HTTPS candidate has no such header.
  EXPECT_EQ((*from_https)[2].host_header, f.mirror.host(MirrorServer::mirror));

  // Starting from the plain mirror's URL does not change the order: HTTPS is still tried first.
  auto from_plain = qb::download_candidates(plain + "x.zip");
  ASSERT_TRUE(from_plain);
  EXPECT_EQ((*from_plain)[0].url, https + "x.zip");
  EXPECT_EQ((*from_plain)[1].url, plain + "x.zip");

  // Turning the LAN mirror off removes the third candidate and leaves the other two.
  f.overrides.set(std::string(qb::kDisableLanMirrorSetting), "");
  EXPECT_EQ(qb::download_candidates(https + "x.zip")->size(), 2u);

  // The LAN base is only ever a result, so a URL that starts with it is refused as input. The
  // second URL has an unknown host, and the third lacks the last character of the HTTPS base, so
  // the prefix is incomplete.
  for (const std::string& url : std::vector<std::string>{lan + "x.zip", "https://evil.example/downloads/oxvantis-bundles/x.zip",
                                                         https.substr(0, https.size() - 1)}) {
    auto refused = qb::download_candidates(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "quillmark-headless-untrusted-url: " + url);
  }
}

TEST(QuillmarkInstall, MirrorBasesAreWholeBasesWithBuiltInDefaults) {
  namespace bm = updates::bundle_mirror;
  oxv::settings::ScopedOverrides overrides;
  // An override of nullopt makes a setting read as absent, which is what brings out the built-in
  // values.
  overrides.set(std::string(bm::kDownloadBaseSetting), std::nullopt);
  overrides.set(std::string(bm::kBundleMirrorBaseSetting), std::nullopt);
  overrides.set(std::string(bm::kLanMirrorBaseSetting), std::nullopt);
  EXPECT_EQ(bm::download_base(), bm::kBuiltinDownloadBase);
  EXPECT_EQ(bm::bundle_mirror_base(), bm::kBuiltinBundleMirrorBase);
  // The LAN mirror has no built-in base, so without its setting there is none to try.
  EXPECT_EQ(bm::lan_mirror_base(), std::nullopt);
  // The LAN Host header is taken from the bundle mirror's base, including a port if there is one.
  // The later base on mirror.test has no port, so neither has the header.
  EXPECT_EQ(bm::lan_host_header(), "mirror.oxvantis.com:9999");
  EXPECT_EQ(qb::headless_manifest_url(), std::string(bm::kBuiltinDownloadBase) + "quillmark-headless/latest.json");
  // A value that is not a whole base would make a shorter prefix trusted: the built-in base stays.
  overrides.set(std::string(bm::kDownloadBaseSetting), "http://127.0.0.1:9/");
  EXPECT_EQ(bm::download_base(), bm::kBuiltinDownloadBase);
  // Spaces around a configured base are trimmed before it is used.
  overrides.set(std::string(bm::kBundleMirrorBaseSetting), " http://mirror.test/downloads/oxvantis-bundles/ ");
  EXPECT_EQ(bm::bundle_mirror_base(), "http://mirror.test/downloads/oxvantis-bundles/");
  EXPECT_EQ(bm::lan_host_header(), "mirror.test");
}

TEST(QuillmarkInstall, PackInstallsOnceAndSwitchesThePointer) {
  QinsFixture f;
  f.mirror.publish(kQinsPackManifest, "2.0.0", kQinsPackArchive, oxv::testing::quillmark_pack_zip("quillmark-headless", "2.0.0"));
  auto pack = qb::ensure_headless_pack();
  ASSERT_TRUE(pack) << pack.error();
  const auto root = qb::headless_pack_root();
  EXPECT_EQ(pack->bundle_dir, root / "2.0.0");
  EXPECT_EQ(pack->version, "2.0.0");
  // Exactly the version folder and the pointer remain, so no partial download or unpacking folder
  // may be left in the root.
  EXPECT_EQ(QinsFixture::names(root), (std::vector<std::string>{"2.0.0", "current.json"}));
  auto pointer = oxv::json::parse(oxv::testing::read_file(root / "current.json"));
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, (oxv::Json{{"version", "2.0.0"}, {"path", (root / "2.0.0").string()}}));
  // The file's bytes are compared as well as its parsed value, which fixes the pretty-printed form
  // on disk.
  EXPECT_EQ(oxv::testing::read_file(root / "current.json"), oxv::json::pretty(*pointer));
  EXPECT_EQ(oxv::testing::file_mode(root / "2.0.0" / "quillmark-headless.cjs"), 0755u);
  // One manifest and one archive request, both on the HTTPS base.
  const auto hits = f.mirror.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].server, MirrorServer::https);

  auto again = qb::ensure_headless_pack();
  ASSERT_TRUE(again);
  // The count stays at two, so the second call is answered from the installed pack without even
  // asking for the manifest.
  EXPECT_EQ(f.mirror.hits().size(), 2u);
}

TEST(QuillmarkInstall, ManifestFallsBackThroughTheMirrors) {
  QinsFixture f;
  f.overrides.set(std::string(qb::kManifestUrlSetting), f.mirror.url(MirrorServer::mirror, "m.json"));
  f.mirror.put("m.json", "{}");
  // The caller names the plain mirror, but HTTPS is still asked first. Its status 500 moves the
  // fetch on to the plain mirror, which gives the two hits below in that order.
  f.mirror.set_down(MirrorServer::https, 500);
  auto body = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::mirror, "m.json"));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "{}");
  auto hits = f.mirror.hits();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].server, MirrorServer::https);
  EXPECT_EQ(hits[1].server, MirrorServer::mirror);

  // With both trusted hosts down the LAN mirror answers, told the controlled mirror's host.
  f.mirror.set_down(MirrorServer::mirror, 503);
  body = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "m.json"));
  ASSERT_TRUE(body) << body.error();
  hits = f.mirror.hits();
  EXPECT_EQ(hits.back().server, MirrorServer::lan);
  EXPECT_EQ(hits.back().host, f.mirror.host(MirrorServer::mirror));
  EXPECT_EQ(hits.back().path, "/downloads/oxvantis-bundles/m.json");

  // All down: the last candidate's failure.
  f.mirror.set_down(MirrorServer::lan, 404);
  body = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "m.json"));
  ASSERT_FALSE(body);
  const std::string lan_url = f.mirror.url(MirrorServer::lan, "m.json");
  // The URL appears twice because the fetch error names the candidate and the HTTP message inside
  // it names it again. With all three down, only the LAN mirror's 404 is reported.
  EXPECT_EQ(body.error(), "quillmark-headless-fetch (" + lan_url + "): HTTP status 404 for url (" + lan_url + ")");
}

TEST(QuillmarkInstall, ManifestBodiesAreCappedAndRedirectsTakenAsTheyAre) {
  QinsFixture f;
  // One body has exactly the permitted size and the other is a single byte longer, so both sides
  // of the limit are tested.
  f.mirror.put("exact.json", std::string(qb::kMaxManifestBytes, ' '));
  f.mirror.put("over.json", std::string(qb::kMaxManifestBytes + 1, ' '));
  f.mirror.put("moved.json", oxv::testing::MirrorRoute{.status = 302, .location = f.mirror.url(MirrorServer::https, "exact.json")});
  f.mirror.put("cut.json", oxv::testing::MirrorRoute{.body = "{\"version\"", .cut = true});
  auto exact = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "exact.json"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), qb::kMaxManifestBytes);

  auto over = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "over.json"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "quillmark-headless-response-too-large");
  // One request in total: an oversized answer ends the fetch, whereas an error status moves on to
  // the next mirror.
  EXPECT_EQ(f.mirror.count("over.json"), 1u);

  auto moved = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "moved.json"));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, "");
  // The count is still the one from the direct fetch above, which proves that the redirect was not
  // followed. The fetch itself succeeds, and it is the parser that refuses the body.
  EXPECT_EQ(f.mirror.count("exact.json"), 1u);
  auto parsed = qb::parse_headless_manifest(*moved);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("quillmark-headless-manifest-json: ")) << parsed.error();

  auto cut = qb::fetch_manifest_bytes(f.mirror.url(MirrorServer::https, "cut.json"));
  ASSERT_FALSE(cut);
  // A connection that ends in the middle of the body is an error, so half a manifest never reaches
  // the parser.
  EXPECT_TRUE(cut.error().starts_with("quillmark-headless-read: ")) << cut.error();

  // An untrusted manifest URL fails before any request.
  const size_t before = f.mirror.hits().size();
  f.overrides.set(std::string(qb::kManifestUrlSetting), "http://127.0.0.1:1/downloads/oxvantis-bundles/latest.json");
  auto pack = qb::ensure_headless_pack();
  ASSERT_FALSE(pack);
  EXPECT_EQ(pack.error(), "quillmark-headless-untrusted-url: http://127.0.0.1:1/downloads/oxvantis-bundles/latest.json");
  EXPECT_EQ(f.mirror.hits().size(), before);
}

TEST(QuillmarkInstall, ManifestVerificationRefusesInOrder) {
  QinsFixture f;
  const std::string archive_url = f.mirror.url(MirrorServer::https, "a.zip");
  const std::string sha(64, 'a');
  oxv::testing::OpensslSigner other(f.home.root() / "other-key");
  // Builds a signed manifest with some members changed. Changes to the four signed fields go in
  // before signing, so the signature still fits and only the check for that field can refuse. A
  // patched "signature" or "extra" goes in afterwards and so stays outside the signed text.
  auto manifest = [&](oxv::Json patch, const oxv::testing::OpensslSigner* signer = nullptr) {
    oxv::Json value{{"version", "2.0.0"}, {"released_at", "2026-01-01"}, {"archive_url", archive_url}, {"sha256", sha}};
    for (auto it = patch.begin(); it != patch.end(); ++it) {
      if (it.key() != "signature" && it.key() != "extra") value[it.key()] = it.value();
    }
    // The signature covers the canonical JSON of version, released_at, archive_url and sha256,
    // taken before the signature member is added.
    value["signature"] = (signer ? *signer : f.mirror.signer()).sign(oxv::json::canonical(value));
    if (patch.contains("signature")) value["signature"] = patch["signature"];
    if (patch.contains("extra")) value["extra"] = patch["extra"];
    auto parsed = qb::parse_headless_manifest(oxv::json::compact(value));
    EXPECT_TRUE(parsed) << parsed.error();
    // The lambda must return a manifest, so a parse failure is recorded by the EXPECT above and an
    // empty one is passed on.
    return parsed ? *parsed : qb::HeadlessRemoteManifest{};
  };
  // One byte short of 64 and one byte over. Both are valid base64, so it is the length check that
  // refuses them and not the decoding.
  const std::string sig63 = oxv::crypto::base64_encode(std::string(63, 'x'));
  const std::string sig65 = oxv::crypto::base64_encode(std::string(65, 'x'));
  // Each row departs from a valid manifest in one point, so the error shows which check caught it.
  // Two departures still pass: an extra member, and a digest in upper case. The archive URL is
  // trimmed first, as its error message shows it without the spaces.
  struct Case {
    std::string what;
    qb::HeadlessRemoteManifest manifest;
    std::string error;  // "" passes
  } cases[] = {
      {"valid", manifest({}), ""},
      {"an extra member is not signed", manifest({{"extra", "x"}}), ""},
      {"upper-case digest", manifest({{"sha256", std::string(64, 'A')}}), ""},
      {"blank released_at", manifest({{"released_at", "  "}}), "quillmark-headless-manifest-fields"},
      {"blank signature", manifest({{"signature", " "}}), "quillmark-headless-manifest-fields"},
      {"version ..", manifest({{"version", ".."}}), "quillmark-headless-manifest-fields"},
      {"version ../x", manifest({{"version", "../x"}}), "quillmark-headless-manifest-fields"},
      {"version a/b", manifest({{"version", "a/b"}}), "quillmark-headless-manifest-fields"},
      {"version too long", manifest({{"version", std::string(129, '1')}}), "quillmark-headless-manifest-fields"},
      {"digest of 63", manifest({{"sha256", std::string(63, 'a')}}), "quillmark-headless-manifest-sha256"},
      {"digest with g", manifest({{"sha256", std::string(63, 'a') + "g"}}), "quillmark-headless-manifest-sha256"},
      {"untrusted archive", manifest({{"archive_url", " http://127.0.0.1:1/x.zip "}}),
       "quillmark-headless-untrusted-url: http://127.0.0.1:1/x.zip"},
      {"signature of 63 bytes", manifest({{"signature", sig63}}), "quillmark-headless-signature-length"},
      {"signature of 65 bytes", manifest({{"signature", sig65}}), "quillmark-headless-signature-length"},
      {"another key", manifest({}, &other), "quillmark-headless-signature: Verification equation was not satisfied"},
  };
  for (const auto& c : cases) {
    auto verified = qb::verify_headless_manifest(c.manifest);
    EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.what;
  }
  // The parser only misses the signature here: it does not object to "y" as a URL or "z" as a
  // digest, because judging values is left to the verification.
  auto missing = qb::parse_headless_manifest(R"({"version": "1", "released_at": "x", "archive_url": "y", "sha256": "z"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "quillmark-headless-manifest-json: missing field `signature`");
}

TEST(QuillmarkInstall, HostileArchivesLeaveNothingBehind) {
  using oxv::testing::RawZipEntry;
  // A complete pack of four files below the given top folder. Cases that start from it have only
  // their added entry to be refused for.
  const auto pack_entries = [](const std::string& top) {
    return std::vector<RawZipEntry>{{top + "quillmark-headless.cjs", "x", false, 0100644},
                                    {top + "xlsx-sidecar-wasi.cjs", "x", false, 0100644},
                                    {top + "wasm/xlsx-sidecar.wasm", "x", false, 0100644},
                                    {top + "wasm/pdfium.wasm", "x", false, 0100644}};
  };
  // The entries are taken by value, so each case extends its own copy.
  auto with = [&](std::vector<RawZipEntry> entries, const RawZipEntry& extra) {
    entries.push_back(extra);
    return entries;
  };
  // Both "a/" and "b/" hold a full pack, so the archive has no single root to install from.
  auto two_tops = pack_entries("a/");
  for (auto& e : pack_entries("b/")) two_tops.push_back(e);
  // The error is compared as a prefix, and a row without one accepts any failure. The size row
  // declares the full limit for big.bin, and the four one-byte pack files put the total four bytes
  // above it. The lying entry declares 4 bytes but holds 10.
  struct Case {
    std::string what;
    std::string archive;
    std::string error;
    bool wrong_digest = false;
  } cases[] = {
      {"digest mismatch", oxv::testing::quillmark_pack_zip(), "quillmark-headless-checksum-mismatch", true},
      {"two top folders", oxv::testing::raw_zip(two_tops), "quillmark-headless-layout-invalid"},
      {"parent step", oxv::testing::raw_zip(with(pack_entries(""), {"../escaped.txt", "x"})),
       "quillmark-headless-zip-path-traversal"},
      {"absolute name", oxv::testing::raw_zip(with(pack_entries(""), {"/tmp/escaped.txt", "x"})),
       "quillmark-headless-zip-path-traversal"},
      {"over 300 MiB declared",
       oxv::testing::raw_zip(with(pack_entries(""), {"big.bin", "x", false, std::nullopt, qb::kMaxExtractedBytes})),
       "quillmark-headless-extracted-too-large"},
      {"not a zip", "just text, no archive", "quillmark-headless-zip: "},
      {"lying entry size", oxv::testing::raw_zip(with(pack_entries(""), {"lie.bin", "0123456789", false, 0100644, 4})),
       ""},
  };
  for (const auto& c : cases) {
    QinsFixture f;
    // Every row but the first gets the archive's true digest, so its refusal comes from the
    // contents and not from the checksum.
    const std::string digest = c.wrong_digest ? std::string(64, '0') : oxv::crypto::sha256_hex(c.archive);
    f.mirror.put(kQinsPackArchive, c.archive);
    f.mirror.put(kQinsPackManifest, f.mirror.manifest("2.0.0", f.mirror.url(MirrorServer::https, kQinsPackArchive), digest));
    auto pack = qb::ensure_headless_pack();
    ASSERT_FALSE(pack) << c.what;
    if (!c.error.empty()) {
      EXPECT_TRUE(pack.error().starts_with(c.error)) << c.what << ": " << pack.error();
    }
    // A failed install must leave neither a version folder nor a pointer, since a later call would
    // take them for an installed pack.
    EXPECT_EQ(QinsFixture::names(qb::headless_pack_root()), std::vector<std::string>{}) << c.what;
    // A "../" step could land in different folders depending on where the archive is unpacked, so
    // two likely places are checked.
    EXPECT_FALSE(qins_fs::exists(f.home.root() / "escaped.txt")) << c.what;
    EXPECT_FALSE(qins_fs::exists(qb::headless_pack_root().parent_path() / "escaped.txt")) << c.what;
  }
}

TEST(QuillmarkInstall, ArchiveBodiesAreCappedAndLinksAndModesTamed) {
  QinsFixture f;
  const auto dest = f.home.root() / "dl" / "a.zip.part";
  qins_fs::create_directories(dest.parent_path());
  // The body is one byte over the archive limit. The refusal must also remove the partial file,
  // which the check on dest confirms.
  f.mirror.put("big.zip", oxv::testing::MirrorRoute{.zeros = qb::kMaxArchiveBytes + 1});
  auto big = qb::download_archive(f.mirror.url(MirrorServer::https, "big.zip"), dest);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "quillmark-headless-archive-too-large");
  EXPECT_FALSE(qins_fs::exists(dest));

  f.mirror.put("cut.zip", oxv::testing::MirrorRoute{.body = "PK partial", .cut = true});
  // Without the LAN mirror the plain mirror is the last candidate. The download asked for HTTPS,
  // yet the error names the plain mirror, so a body cut short also moves on to the next server.
  f.overrides.set(std::string(qb::kDisableLanMirrorSetting), "1");
  auto cut = qb::download_archive(f.mirror.url(MirrorServer::https, "cut.zip"), dest);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("quillmark-headless-archive-read (" + f.mirror.url(MirrorServer::mirror, "cut.zip") + "): "))
      << cut.error();
  EXPECT_FALSE(qins_fs::exists(dest));

  f.mirror.put("ok.zip", std::string(300000, 'z'));
  auto ok = qb::download_archive(f.mirror.url(MirrorServer::https, "ok.zip"), dest);
  ASSERT_TRUE(ok) << ok.error();
  // A successful download returns the SHA-256 of the bytes as hex, which the caller can compare
  // with the manifest.
  EXPECT_EQ(*ok, oxv::crypto::sha256_hex(std::string(300000, 'z')));

  // A link entry is written as a file holding its target; set-id and group/other write bits are dropped.
  const auto out = f.home.root() / "out";
  qins_fs::create_directories(out);
  // The upper digits of a mode are the Unix file type: 012 is a symbolic link, 010 a regular file
  // and 004 a folder. In 0104777 the 4 before 777 is the set-user-id bit.
  oxv::testing::write_file(f.home.root() / "hostile.zip",
                           oxv::testing::raw_zip({{"link", "/etc/passwd", false, 0120777},
                                                  {"setuid.sh", "#!/bin/sh\n", false, 0104777},
                                                  {"sub/", "", false, 040777}}));
  auto extracted = qb::extract_zip_archive(f.home.root() / "hostile.zip", out);
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_FALSE(qins_fs::is_symlink(out / "link"));
  EXPECT_EQ(oxv::testing::read_file(out / "link"), "/etc/passwd");
  // The mode 0777 without the write bits for group and others, 022, gives 0755. The script's 04777
  // ends up the same because its set-user-id bit goes too.
  EXPECT_EQ(oxv::testing::file_mode(out / "link"), 0755u);
  EXPECT_EQ(oxv::testing::file_mode(out / "setuid.sh"), 0755u);
  EXPECT_TRUE(qins_fs::is_directory(out / "sub"));
}

TEST(QuillmarkInstall, NodeInstallsManagedOrFallsBack) {
  QinsFixture f;
  const std::string rest = f.node_manifest_rest();
  // An upper-case digest in the manifest matches the lower-case digest of the download.
  const std::string archive = oxv::testing::quillmark_node_zip();
  f.mirror.put("quillmark-headless/node-20.11.1.zip", archive);
  f.mirror.put(rest, f.mirror.manifest("20.11.1", f.mirror.url(MirrorServer::https, "quillmark-headless/node-20.11.1.zip"),
                                       oxv::text::ascii_upper(oxv::crypto::sha256_hex(archive))));
  auto node = qb::ensure_headless_node();
  ASSERT_TRUE(node) << node.error();
  const auto root = qb::node_runtime_root();
  // The version folder comes from the manifest, while the path below it is the archive's own. The
  // two differ, 20.11.1 and node-v20-linux-x64, so the folder name cannot be derived from the
  // version.
  EXPECT_EQ(*node, root / "20.11.1" / "node-v20-linux-x64" / "bin" / "node");
  EXPECT_EQ(oxv::testing::file_mode(*node), 0755u);
  EXPECT_EQ(QinsFixture::names(root), (std::vector<std::string>{"20.11.1", "current.json"}));
  // Running the file shows more than its mode does: it starts from the place where it was
  // installed.
  auto run = oxv::process::run({node->string(), "-e", "process.stdout.write('ran')"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "ran");
  const size_t requests = f.mirror.hits().size();
  EXPECT_TRUE(qb::ensure_headless_node());
  // As with the pack, a second call finds the installed runtime and sends no request.
  EXPECT_EQ(f.mirror.hits().size(), requests);
}

TEST(QuillmarkInstall, NodeFallsBackToTheBrowserRuntime) {
  QinsFixture f;
  // Nothing can supply Node.js yet: the mirror has no manifest for it, the system is not searched
  // and no browser runtime is registered.
  auto failed = qb::ensure_headless_node();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), qb::kNodeUnavailable);

  const auto browser_node = f.home.root() / "browser" / "node";
  oxv::testing::write_file(browser_node, "#!/bin/sh\n");
  qb::set_browser_runtime_node({.install_node = [&]() -> oxv::Result<qins_fs::path> { return browser_node; }});
  auto node = qb::ensure_headless_node();
  // The hook outlives this test and holds a reference to a local path. It is cleared before the
  // assertion, because a failing ASSERT returns at once and would leave the hook behind for later
  // tests.
  qb::set_browser_runtime_node({});
  ASSERT_TRUE(node) << node.error();
  // The path from the hook is returned as it is, not copied into the managed runtime root.
  EXPECT_EQ(*node, browser_node);
}

TEST(QuillmarkInstall, ConcurrentCallsDownloadOnce) {
  QinsFixture f;
  f.mirror.publish(kQinsPackManifest, "2.0.0", kQinsPackArchive, oxv::testing::quillmark_pack_zip("quillmark-headless", "2.0.0"));
  std::vector<oxv::runtime::JoinHandle<oxv::Result<qb::HeadlessPack>>> calls;
  // Three calls start while nothing is installed yet, so they compete for the same install.
  for (int i = 0; i < 3; ++i) calls.push_back(oxv::runtime::spawn_named("qins-call", [] { return qb::ensure_headless_pack(); }));
  for (auto& call : calls) {
    auto joined = call.join();
    // There are two layers of result: the outer one tells whether the task could be joined, the
    // inner one whether the install worked. Both must hold before the pack is read.
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error() : joined.error());
    EXPECT_EQ((*joined)->bundle_dir, qb::headless_pack_root() / "2.0.0");
  }
  EXPECT_EQ(f.mirror.count(kQinsPackArchive), 1u);
  // The manifest is also fetched only once, so the calls that did not install reuse the outcome
  // and do not check the mirror again.
  EXPECT_EQ(f.mirror.count(kQinsPackManifest), 1u);
}

}  // namespace
