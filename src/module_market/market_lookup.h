// Reading the market tree of the module store ("market" in the store root: one folder per package type,
// one module directory per module id below it): the reader of every metadata file in the tree, the
// check of a receipt against the module it belongs to, the list of installed market modules and the
// location of one module with its active receipt. The installed-module index and every market
// transaction read the tree through these; they write nothing and take no lock.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "module_market/market_records.h"
#include "module_market/package_manifest.h"

namespace module_market {

inline constexpr std::string_view kActiveReceiptFile = "active.json";
inline constexpr std::string_view kVersionReceiptFile = "receipt.json";
inline constexpr std::string_view kTransactionFile = "market-transaction-v1.json";
inline constexpr std::string_view kPackageManifestFile = "manifest-v1.json";

// The raw bytes of one metadata file and the canonical path they were read from.
struct MarketMetadataFile {
  std::filesystem::path path;
  std::string bytes;
};

// Reads `file_name` in `directory`: the name must be one ordinary component ("invalid market metadata
// file name \"<name>\""); the file must be a regular file, not a link ("market metadata <path> is not a
// regular file"), inside the directory after resolution; a file that vanished reads "not_found"; other
// failures "failed to resolve ...", "failed to inspect market metadata <path>: <cause>", "failed to read
// <path>: <cause>".
oxv::Result<MarketMetadataFile> read_market_metadata_file(const std::filesystem::path& directory,
                                                          std::string_view file_name);
// "failed to decode <path>: <message>"
std::string market_metadata_decode_error(const std::filesystem::path& path, std::string_view message);

// read_market_metadata_file, then the record decoded from its bytes by `decode`.
template <class T>
oxv::Result<T> read_market_metadata(const std::filesystem::path& directory, std::string_view file_name,
                                    oxv::Result<T> (*decode)(std::string_view text)) {
  OXV_TRY(MarketMetadataFile file, read_market_metadata_file(directory, file_name));
  auto decoded = decode(file.bytes);
  if (!decoded) return oxv::fail(market_metadata_decode_error(file.path, decoded.error()));
  return decoded;
}

// Decoders of the tree's records (a key given twice is refused).
oxv::Result<InstalledModuleReceipt> receipt_from_json_text(std::string_view text);
oxv::Result<MarketInstallTransaction> transaction_from_json_text(std::string_view text);

// The receipt belongs to module `module_id` of `type` (and to the version directory `version_name` when
// given): schema "1.0.0", matching identity, a valid version, source "market".
oxv::Status validate_market_receipt(const InstalledModuleReceipt& receipt, std::string_view module_id,
                                    MarketPackageType type, std::optional<std::string_view> version_name);

// A folder of the skills market below "skill_pack" (skills_market::is_skill_folder): also one whose
// active version is missing or that is linked in. Such folders share "skill_pack" with market modules
// but are not modules; the skills market lists them and their repair.
bool is_market_skill_folder(MarketPackageType type, const std::filesystem::path& dir);

// The ids of all market module directories, ascending by bytes, each once (also when found under two
// package types). No "market" folder lists nothing. Hidden entries and the skills market's folders
// (is_market_skill_folder) are not modules and are skipped.
oxv::Result<std::vector<std::string>> list_market_module_ids(const std::filesystem::path& store_root);

struct MarketModuleLocation {
  std::filesystem::path module_dir;  // canonical
  InstalledModuleReceipt receipt;    // the validated active receipt
  MarketPackageType package_type;
};

// The one package type folder that holds the module, with its active receipt: "market module <id> has no
// install directory", "market module <id> is installed under multiple package types", or the first
// error of reading and checking the tree.
oxv::Result<MarketModuleLocation> locate_market_module(const std::filesystem::path& store_root,
                                                       std::string_view module_id);

}  // namespace module_market
