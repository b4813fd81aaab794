// Market trees and signing keys for the tests of the module store: module directories with their
// receipts laid out on disk the way the market installs them, and an Ed25519 key pair made and used by
// the openssl program, so that signatures come from an outside signer and the payload bytes are checked
// by an outside verifier too. Header-only (with test_files), so the module store's benchmark uses it too.
#pragma once
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/json.h"
#include "common/process.h"
#include "support/test_files.h"

namespace oxv::testing {

// An InstalledModuleReceipt as the market writes it.
inline oxv::Json market_receipt(std::string_view module_id, std::string_view package_type, std::string_view version,
                                std::string_view source = "market") {
  return {{"schema_version", "1.0.0"}, {"module_id", module_id}, {"package_type", package_type},
          {"version", version},        {"sha256", std::string(64, 'a')}, {"source", source},
          {"installed_at", 1700000000000ULL}, {"last_used_at", 1700000000000ULL}};
}

// <store root>/market/<type>/<id> with "active.json" and a version directory holding "receipt.json";
// returns the module directory.
inline std::filesystem::path install_market_module(const std::filesystem::path& store_root,
                                                   std::string_view package_type, std::string_view module_id,
                                                   std::string_view version) {
  const auto dir = store_root / "market" / std::string(package_type) / std::string(module_id);
  const std::string receipt = oxv::json::pretty(market_receipt(module_id, package_type, version));
  write_file(dir / "active.json", receipt);
  write_file(dir / std::string(version) / "receipt.json", receipt);
  return dir;
}

// An Ed25519 key pair in `dir`, made with `openssl genpkey`; signs and verifies with `openssl pkeyutl
// -rawin`. Throws when openssl is missing, saying how to install it.
class OpensslSigner {
 public:
  explicit OpensslSigner(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    run({"openssl", "genpkey", "-algorithm", "ED25519", "-out", key_path().string()});
    run({"openssl", "pkey", "-in", key_path().string(), "-pubout", "-out", public_path().string()});
    const std::string der = run({"openssl", "pkey", "-in", key_path().string(), "-pubout", "-outform", "DER"});
    public_base64_ = oxv::crypto::base64_encode(der.substr(der.size() - 32));
  }

  // Standard Base64 of the raw 32-byte public key (44 characters).
  const std::string& public_base64() const { return public_base64_; }

  // Standard Base64 of the 64-byte signature over exactly `payload`.
  std::string sign(std::string_view payload) const {
    write_file(dir_ / "payload.bin", payload);
    run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_path().string(), "-in", (dir_ / "payload.bin").string(),
         "-out", (dir_ / "signature.bin").string()});
    std::ifstream in(dir_ / "signature.bin", std::ios::binary);
    return oxv::crypto::base64_encode(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  // Whether `openssl pkeyutl -verify` accepts the signature over `payload`.
  bool verify(std::string_view payload, std::string_view signature_base64) const {
    write_file(dir_ / "payload.bin", payload);
    write_file(dir_ / "signature.bin", *oxv::crypto::base64_decode(signature_base64));
    auto out = oxv::process::run({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey",
                                  public_path().string(), "-in", (dir_ / "payload.bin").string(), "-sigfile",
                                  (dir_ / "signature.bin").string()});
    return out && out->success();
  }

  std::filesystem::path public_path() const { return dir_ / "public.pem"; }
  std::filesystem::path key_path() const { return dir_ / "key.pem"; }

 private:
  static std::string run(const std::vector<std::string>& argv) {
    if (!oxv::process::find_in_path("openssl")) {
      throw std::runtime_error("openssl is missing: install it with `apt-get install openssl`");
    }
    auto out = oxv::process::run(argv);
    if (!out || !out->success()) {
      throw std::runtime_error(argv[1] + " failed: " + (out ? out->err : out.error()));
    }
    return out->out;
  }

  std::filesystem::path dir_;
  std::string public_base64_;
};

}  // namespace oxv::testing
