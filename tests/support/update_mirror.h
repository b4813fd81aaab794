// A signed update mirror for the tests of update manifests: the bundle mirror's "HTTPS" loopback server
// behind a real TLS front (its certificate trusted through OXVANTIS_TLS_CA_FILE), the controlled plain
// mirror beside it, and update manifests signed by an openssl key over their canonical payload, which is
// built here from the manifest's JSON on its own (the five members of the typed manifest, null where an
// optional one is absent; a module's "size" only when given).
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/settings.h"
#include "support/bundle_mirror.h"
#include "support/market_tree.h"
#include "support/tls_loopback_server.h"

namespace oxv::testing {

// The payload an update manifest's signature covers.
inline std::string update_manifest_payload(const oxv::Json& manifest) {
  oxv::Json payload = oxv::Json::object();
  payload["min_shell_version"] = manifest.contains("min_shell_version") ? manifest["min_shell_version"] : oxv::Json(nullptr);
  payload["modules"] = oxv::Json::array();
  for (const auto& module : manifest["modules"]) {
    oxv::Json m = oxv::Json::object();
    for (const char* key : {"name", "required", "sha256", "url", "version"}) m[key] = module[key];
    if (module.contains("size") && !module["size"].is_null()) m["size"] = module["size"];
    payload["modules"].push_back(m);
  }
  payload["released_at"] = manifest["released_at"];
  payload["rollout_policy"] = manifest.contains("rollout_policy") ? manifest["rollout_policy"] : oxv::Json(nullptr);
  payload["version"] = manifest["version"];
  return oxv::json::canonical(payload);
}

// One module entry.
inline oxv::Json update_module(std::string_view name, std::string_view version, std::string_view url,
                               std::string_view content, bool required = true) {
  return {{"name", name},
          {"version", version},
          {"sha256", oxv::crypto::sha256_hex(content)},
          {"url", url},
          {"required", required},
          {"size", content.size()}};
}

class UpdateMirror {
 public:
  explicit UpdateMirror(const std::filesystem::path& dir)
      : mirror_(dir / "keys"), tls_(static_cast<std::uint16_t>(std::stoi(mirror_.host(MirrorServer::https).substr(10))),
                                   dir / "tls") {}

  BundleMirror& mirror() { return mirror_; }
  const OpensslSigner& signer() const { return mirror_.signer(); }
  TlsLoopbackFront& tls() { return tls_; }

  // "https://127.0.0.1:<tls port>/downloads/oxvantis-bundles/" + rest.
  std::string base() const { return tls_.url(BundleMirror::kPath); }
  std::string url(std::string_view rest) const { return base() + std::string(rest); }
  // The controlled plain mirror's base.
  std::string plain_base() const { return mirror_.base(MirrorServer::mirror); }

  std::vector<std::string> env() const {
    return {"OXVANTIS_DOWNLOAD_BASE=" + base(), "OXVANTIS_BUNDLE_MIRROR_BASE=" + plain_base(),
            "OXVANTIS_MARKET_PUBLIC_KEY=" + signer().public_base64(), "OXVANTIS_TLS_CA_FILE=" + tls_.ca_file().string()};
  }
  void apply(oxv::settings::ScopedOverrides& overrides) const {
    for (const auto& entry : env()) {
      const auto eq = entry.find('=');
      overrides.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }

  // The manifest with its "signature" set over its payload.
  oxv::Json sign(oxv::Json manifest) const {
    manifest["signature"] = signer().sign(update_manifest_payload(manifest));
    return manifest;
  }
  // A signed manifest with these modules.
  oxv::Json manifest(std::string_view version, oxv::Json modules, const oxv::Json& extra = oxv::Json::object()) const {
    oxv::Json value{{"version", version}, {"released_at", "2026-12-01T00:00:00Z"}, {"modules", std::move(modules)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) value[it.key()] = it.value();
    return sign(std::move(value));
  }
  void put(const std::string& rest, std::string body) { mirror_.put(rest, std::move(body)); }
  size_t requests() const { return mirror_.hits().size(); }

 private:
  BundleMirror mirror_;
  TlsLoopbackFront tls_;
};

}  // namespace oxv::testing
