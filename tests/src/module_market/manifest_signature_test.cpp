// Manifest signatures against keys and signatures made by the openssl program: what keeps a signature
// valid, what breaks it, the order of the refusals, and the verifying key taken from its setting.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/settings.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "support/market_tree.h"
#include "support/temp_home.h"
#include "updates/canonical_payload.h"

namespace {

using module_market::AgentPackageManifest;
using oxv::Json;

// The official git tool pack as a publisher would sign it.
AgentPackageManifest ms_signed(const oxv::testing::OpensslSigner& signer, std::string key_id = "market-2026") {
  // The catalog entry is copied, so the edits below stay in this manifest. The release flag and
  // key id have to be set before signing, because both are part of the signed payload.
  AgentPackageManifest manifest = *module_market::official_manifest("com.oxvantis.tool.git");
  manifest.released = true;
  manifest.signature_key_id = std::move(key_id);
  // Signs the canonical payload, not the JSON text. The signature goes in last; it does not enter
  // the payload, so the same bytes can be rebuilt from the finished manifest.
  manifest.signature = signer.sign(*updates::canonical_manifest_payload_from_value(manifest.to_json_value()));
  return manifest;
}

// Folds the result into one string so that a table can compare success and refusal alike: "ok", or
// the exact error text.
std::string ms_check(const AgentPackageManifest& m, std::string_view key) {
  auto checked = module_market::verify_agent_manifest_signature_with_key(m, key);
  return checked ? "ok" : checked.error();
}

TEST(ManifestSignature, SignedPayloadSurvivesReformattingOnly) {
  oxv::testing::TempHome home;
  const oxv::testing::OpensslSigner signer(home.root() / "keys");
  const AgentPackageManifest manifest = ms_signed(signer);
  const std::string key = signer.public_base64();
  // A raw 32-byte key in padded base64 takes 11 groups of 4 characters, hence 44.
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(ms_check(manifest, key), "ok");
  // The outside verifier accepts the same payload bytes.
  const std::string payload = *updates::canonical_manifest_payload_from_value(manifest.to_json_value());
  EXPECT_TRUE(signer.verify(payload, *manifest.signature));
  EXPECT_TRUE(payload.starts_with(R"({"capabilities":[],"dependencies":[],"display_name":"Git Tool Pack",)"));

  // Reordered keys, an unknown key, indentation and a default the file left out: still the same payload.
  Json file = manifest.to_json_value();
  // The rewritten JSON goes through text and the manifest parser before it is checked. The payload
  // is then rebuilt from the parsed fields, which is why layout and unknown keys drop out.
  Json reordered = Json::object();
  for (auto it = file.rbegin(); it != file.rend(); ++it) reordered[it.key()] = it.value();
  reordered["publisher_note"] = "not signed";
  reordered.erase("files");
  auto reread = module_market::manifest_from_json_text(oxv::json::pretty(reordered));
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_EQ(ms_check(*reread, key), "ok");

  // Applies one edit to a fresh copy that keeps the old signature, so a failure comes from that
  // edit alone and not from an earlier one.
  auto changed = [&](auto change) {
    AgentPackageManifest m = manifest;
    change(m);
    return ms_check(m, key);
  };
  const std::string broken = "signature verify failed: Verification equation was not satisfied";
  EXPECT_EQ(changed([](auto& m) { m.signature_key_id = "other"; }), broken);
  EXPECT_EQ(changed([](auto& m) { m.released = false; }), broken);
  EXPECT_EQ(changed([](auto& m) { m.seat_scope = "device"; }), broken);
  EXPECT_EQ(changed([](auto& m) { m.entitlement_id = "e"; }), broken);
  // A key id of blanks counts as missing and is reported as such, although the edit would also
  // have broken the signature.
  EXPECT_EQ(changed([](auto& m) { m.signature_key_id = "   "; }), "missing signature_key_id");
}

TEST(ManifestSignature, RefusalsInOrder) {
  oxv::testing::TempHome home;
  const oxv::testing::OpensslSigner signer(home.root() / "keys");
  const AgentPackageManifest manifest = ms_signed(signer);
  const std::string key = signer.public_base64();
  const std::string sig_bytes = *oxv::crypto::base64_decode(*manifest.signature);
  // In a row, nullopt removes the field while "" leaves it present but empty, so an empty
  // signature fails on its length and not as missing. A 64-byte signature encodes to 88 characters
  // with its padding at offsets 86 and 87: an added newline makes the "=" at 86 an invalid symbol,
  // and cutting to 86 characters leaves the padding out. The first row has no key id and an empty
  // key too, which shows that the missing signature is reported first.
  struct Case {
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
    std::string key;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "", "missing signature"},
      {manifest.signature, std::nullopt, key, "missing signature_key_id"},
      {manifest.signature, "k", "not base64!", "invalid signing public key: Invalid symbol 32, offset 3."},
      {manifest.signature, "k", oxv::crypto::base64_encode(std::string(31, '\x01')), "invalid signing public key length"},
      // y = 2 has no x on the curve.
      {manifest.signature, "k", oxv::crypto::base64_encode(std::string("\x02") + std::string(31, '\0')),
       "invalid public key: Cannot decompress Edwards point"},
      {*manifest.signature + "\n", "k", key, "signature base64 decode failed: Invalid symbol 61, offset 86."},
      {manifest.signature->substr(0, 86), "k", key, "signature base64 decode failed: Invalid padding"},
      {oxv::crypto::base64_encode(sig_bytes.substr(0, 63)), "k", key, "signature length must be 64 bytes"},
      {oxv::crypto::base64_encode(sig_bytes + "x"), "k", key, "signature length must be 64 bytes"},
      {"", "k", key, "signature length must be 64 bytes"},
  };
  for (const auto& c : cases) {
    AgentPackageManifest m = manifest;
    m.signature = c.signature;
    m.signature_key_id = c.key_id;
    EXPECT_EQ(ms_check(m, c.key), c.expected) << c.expected;
  }
}

TEST(ManifestSignature, VerifyingKeyComesFromItsSetting) {
  oxv::testing::TempHome home;
  const oxv::testing::OpensslSigner signer(home.root() / "keys");
  const AgentPackageManifest manifest = ms_signed(signer);
  EXPECT_EQ(module_market::market_public_key(), module_market::kBuiltinMarketPublicKey);
  // The manifest was signed with the test's own key, so the built-in key must refuse it. After the
  // override the same manifest passes, so the setting is read at the time of the call.
  EXPECT_FALSE(module_market::verify_agent_manifest_signature(manifest).has_value());
  oxv::settings::ScopedOverrides overrides;
  overrides.set(std::string(module_market::kMarketPublicKeySetting), signer.public_base64());
  EXPECT_TRUE(module_market::verify_agent_manifest_signature(manifest).has_value());
}

}  // namespace
