/*
 * Accepts a market manifest when its Ed25519 signature matches its canonical payload. The short
 * form supplies the key in effect and the long form does the work, stopping at the first failure.
 * Key checks come before signature decoding, so a bad key is reported as such whatever the
 * signature holds.
 */
#include "module_market/manifest_signature.h"

#include "common/crypto.h"
#include "common/settings.h"
#include "common/text.h"
#include "updates/canonical_payload.h"

namespace module_market {

std::string market_public_key() {
  // The built-in key stands in just for an absent value; a setting that holds a malformed key is
  // used and makes verification fail.
  return oxv::settings::get_trimmed(kMarketPublicKeySetting).value_or(std::string(kBuiltinMarketPublicKey));
}

oxv::Status verify_agent_manifest_signature(const AgentPackageManifest& manifest) {
  return verify_agent_manifest_signature_with_key(manifest, market_public_key());
}

oxv::Status verify_agent_manifest_signature_with_key(const AgentPackageManifest& manifest,
                                                     std::string_view public_key_base64) {
  if (!manifest.signature) return oxv::fail("missing signature");
  if (!manifest.signature_key_id || oxv::text::trim(*manifest.signature_key_id).empty()) {
    return oxv::fail("missing signature_key_id");
  }
  auto key = oxv::crypto::base64_decode(public_key_base64);
  if (!key) return oxv::fail("invalid signing public key: " + key.error());
  // 32 bytes are 44 Base64 characters with one "="; the 64-byte signature takes 88 with two.
  if (key->size() != 32) return oxv::fail("invalid signing public key length");
  if (!oxv::crypto::ed25519_public_key_is_point(*key)) {
    return oxv::fail("invalid public key: Cannot decompress Edwards point");
  }
  // Decoded as stored: a signature with white space or a line break around it is not the signature.
  auto signature = oxv::crypto::base64_decode(*manifest.signature);
  if (!signature) return oxv::fail("signature base64 decode failed: " + signature.error());
  if (signature->size() != 64) return oxv::fail("signature length must be 64 bytes");
  OXV_TRY(const std::string payload, updates::canonical_manifest_payload_from_value(manifest.to_json_value()));
  if (!oxv::crypto::ed25519_verify(*key, payload, *signature)) {
    return oxv::fail("signature verify failed: Verification equation was not satisfied");
  }
  return {};
}

}  // namespace module_market
