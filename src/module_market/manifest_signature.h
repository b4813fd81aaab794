// The Ed25519 check of a market package manifest against the market's verifying key, before anything
// trusts the package (download, install, activation, rollback, project policies, health). The signed
// bytes are the canonical payload of the manifest's JSON value form without "signature": keys the
// reader ignored are not signed, defaults are. Pure: reads no file and keeps no state.
#pragma once
#include <string>
#include <string_view>

#include "common/result.h"
#include "module_market/package_manifest.h"

namespace module_market {

// The setting that holds the verifying key as standard Base64 of its 32 bytes; its default is the
// public half of the key the market's publisher signs with.
inline constexpr std::string_view kMarketPublicKeySetting = "OXVANTIS_MARKET_PUBLIC_KEY";
inline constexpr std::string_view kBuiltinMarketPublicKey = "5+jfeviJt+IVbTNkHyccHFY3RfZl4SW9uIJYEHhV5TE=";

// The verifying key in effect: the setting when it is set and not blank, else the built-in key.
std::string market_public_key();

// verify_agent_manifest_signature_with_key with market_public_key().
oxv::Status verify_agent_manifest_signature(const AgentPackageManifest& manifest);
// The first failure, in this order: "missing signature", "missing signature_key_id", "invalid signing
// public key: <cause>", "invalid signing public key length", "invalid public key: <cause>", "signature
// base64 decode failed: <cause>", "signature length must be 64 bytes", "signature verify failed:
// <cause>". Base64 is strict (padding required, no white space, zero trailing bits).
oxv::Status verify_agent_manifest_signature_with_key(const AgentPackageManifest& manifest,
                                                     std::string_view public_key_base64);

}  // namespace module_market
