// Market packages made for tests: a package's files packed into a deterministic ZIP, the manifest that
// declares them (market distribution, exact lengths and digests, the archive's digest), signed over its
// canonical payload by `openssl pkeyutl -sign -rawin` with a key file. Also the two packages the
// end-to-end program offers: an agent package and a tool pack whose entrypoint starts the scripted
// stdio MCP server. Header only: the test programs link no support sources.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/process.h"
#include "common/zip.h"
#include "module_market/package_manifest.h"
#include "updates/canonical_payload.h"

namespace oxv::testing {

struct MarketPackageFile {
  std::string path;
  std::string data;
  uint32_t mode = 0644;
};

inline std::string market_package_archive(const std::vector<MarketPackageFile>& files) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& file : files) {
    oxv::zip::EntryOptions options;
    options.permissions = file.mode;
    if (!writer.add_file(file.path, file.data, options)) throw std::runtime_error("zip add failed");
  }
  if (!writer.finish()) throw std::runtime_error("zip finish failed");
  return writer.take_bytes();
}

// An unsigned market manifest for `files` and the archive made of them.
inline module_market::AgentPackageManifest market_package_manifest(std::string_view module_id,
                                                                   module_market::MarketPackageType type,
                                                                   std::string_view version,
                                                                   const std::vector<MarketPackageFile>& files,
                                                                   std::string_view archive) {
  module_market::AgentPackageManifest m;
  m.schema_version = "1.0.0";
  m.module_id = std::string(module_id);
  m.package_type = type;
  m.version = std::string(version);
  m.display_name = "Test " + std::string(module_id);
  m.distribution = module_market::ModuleDistribution::kMarket;
  m.released = true;
  m.size_bytes = archive.size();
  m.sha256 = oxv::crypto::sha256_hex(archive);
  m.platform_targets = {"linux-x86_64", "linux-aarch64"};
  for (const auto& file : files) m.files.push_back({file.path, file.data.size(), oxv::crypto::sha256_hex(file.data)});
  m.license = "proprietary";
  m.entitlement_tier = "official";
  m.seat_scope = "user";
  return m;
}

// Signs `manifest` in place with the Ed25519 private key file `key` (PEM); `work` holds the scratch files.
inline void market_package_sign(module_market::AgentPackageManifest& manifest, const std::filesystem::path& key,
                                const std::filesystem::path& work) {
  if (!oxv::process::find_in_path("openssl")) {
    throw std::runtime_error("openssl is missing: install it with `apt-get install openssl`");
  }
  manifest.signature_key_id = "test-market-key";
  manifest.signature.reset();
  auto payload = updates::canonical_manifest_payload_from_value(manifest.to_json_value());
  if (!payload) throw std::runtime_error(payload.error());
  std::filesystem::create_directories(work);
  const auto in = work / ("payload-" + manifest.module_id + "-" + manifest.version + ".bin");
  const auto out = work / ("signature-" + manifest.module_id + "-" + manifest.version + ".bin");
  std::ofstream(in, std::ios::binary) << *payload;
  auto run = oxv::process::run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", in.string(),
                                "-out", out.string()});
  if (!run || !run->success()) throw std::runtime_error("openssl pkeyutl -sign failed");
  std::ifstream signature(out, std::ios::binary);
  manifest.signature = oxv::crypto::base64_encode(std::string(std::istreambuf_iterator<char>(signature), {}));
}

// ---- The packages the end-to-end program offers ----

inline constexpr std::string_view kTestAgentPackageId = "com.oxvantis.test.notes-agent";
inline constexpr std::string_view kTestToolPackId = "com.oxvantis.test.echo-pack";

inline std::vector<MarketPackageFile> test_agent_package_files() {
  return {{"prompt.md", "You keep short notes.\n"}, {"skills/notes.md", "# Notes\n"}};
}

// Version 1 offers the tool "echo", version 2 "echo" and "line".
inline std::vector<MarketPackageFile> test_tool_pack_files(const std::filesystem::path& server, int version) {
  const std::string tools = version == 1 ? "echo" : "echo,line";
  return {{"bin/serve.sh", "#!/bin/sh\nexec '" + server.string() + "' --tools=" + tools + "\n", 0755},
          {"README.md", "Echo tool pack, version " + std::to_string(version) + "\n"}};
}

inline std::string test_tool_pack_version(int version) { return std::to_string(version) + ".0.0"; }

struct TestMarketOffer {
  module_market::AgentPackageManifest manifest;
  std::string archive;
};

inline TestMarketOffer test_agent_offer() {
  const auto files = test_agent_package_files();
  TestMarketOffer offer{{}, market_package_archive(files)};
  offer.manifest = market_package_manifest(kTestAgentPackageId, module_market::MarketPackageType::kAgent, "1.0.0",
                                           files, offer.archive);
  return offer;
}

inline TestMarketOffer test_tool_pack_offer(const std::filesystem::path& server, int version) {
  const auto files = test_tool_pack_files(server, version);
  TestMarketOffer offer{{}, market_package_archive(files)};
  offer.manifest = market_package_manifest(kTestToolPackId, module_market::MarketPackageType::kToolPack,
                                           test_tool_pack_version(version), files, offer.archive);
  module_market::ModuleEntrypoint entry;
  entry.kind = "mcp_process";
  entry.path = "bin/serve.sh";
  entry.sha256 = offer.manifest.files.front().sha256;
  offer.manifest.entrypoint = entry;
  agent_records::capability::CapabilitySpecDeclaration capability;
  capability.tools_add = version == 1 ? std::vector<std::string>{"echo"} : std::vector<std::string>{"line", "echo", "echo"};
  offer.manifest.capability = capability;
  offer.manifest.permissions = {"process_spawn"};
  return offer;
}

}  // namespace oxv::testing
