/*
 * Finds installed modules by walking the market tree and proves each step before using it. Every
 * level is resolved to its canonical path and must lie inside the canonical path of the level
 * above, while the unresolved path is checked separately for being a regular directory. Listing
 * yields ids only; locating takes one id, reads its active receipt and checks that against the
 * folder it was found in. The installed index lists first and then locates each id, so a module
 * can be listed and still fail to locate.
 */
#include "module_market/market_lookup.h"

#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "skills_market/paths.h"

namespace module_market {

namespace fsys = std::filesystem;

namespace {

oxv::Result<fsys::path> lookup_resolve(const fsys::path& path) {
  auto resolved = oxv::fs::canonical(path);
  if (!resolved) return oxv::fail(fmt::format("failed to resolve {}: {}", path.string(), resolved.error()));
  return resolved;
}

// Checks one package type folder of the market root: real, inside it.
oxv::Status lookup_check_type_root(const fsys::path& market_canonical, const fsys::path& type_dir,
                                   fsys::path& type_canonical) {
  // Fills the caller's type_canonical, which then serves as the boundary for module directories.
  // The last check takes the unresolved path, because a canonical path no longer shows that a link
  // was followed.
  OXV_TRY(type_canonical, lookup_resolve(type_dir));
  OXV_TRY_VOID(ensure_inside_market_root(market_canonical, type_canonical, "package type root"));
  return ensure_regular_directory(type_dir, "package type root");
}

}  // namespace

// The type is tested first, so a folder under another package type is never taken for a skill
// folder.
bool is_market_skill_folder(MarketPackageType type, const fsys::path& dir) {
  return type == MarketPackageType::kSkillPack && skills_market::is_skill_folder(dir);
}

oxv::Result<MarketMetadataFile> read_market_metadata_file(const fsys::path& directory, std::string_view file_name) {
  const fsys::path name(file_name);
  // "." and ".." would name the directory itself or its parent, and a slash would reach into
  // another one; all are refused before the disk is touched.
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name.find('/') != std::string_view::npos) {
    return oxv::fail("invalid market metadata file name " + market_quoted(file_name));
  }
  OXV_TRY(const fsys::path directory_canonical, lookup_resolve(directory));
  const fsys::path joined = directory / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is refused even when it points to a
  // regular file.
  const auto status = fsys::symlink_status(joined, ec);
  if (ec) {
    return oxv::fail(fmt::format("failed to inspect market metadata {}: {}", joined.string(), ec.message()));
  }
  if (!fsys::is_regular_file(status)) {
    return oxv::fail(fmt::format("market metadata {} is not a regular file", joined.string()));
  }
  auto canonical = oxv::fs::canonical(joined);
  if (!canonical) {
    return oxv::fail(fmt::format("failed to resolve market metadata {}: {}", joined.string(), canonical.error()));
  }
  OXV_TRY_VOID(ensure_inside_market_root(directory_canonical, *canonical, "market metadata"));
  // Regular files only: a file swapped for a FIFO after the check must not block the reader.
  auto bytes = oxv::fs::read_regular_file(*canonical);
  if (!bytes) {
    // A file missing from the start already failed the inspection above, so "not_found" means that
    // it disappeared between the checks and the read.
    if (bytes.error().kind == oxv::fs::ReadErrorKind::not_found) return oxv::fail("not_found");
    return oxv::fail(fmt::format("failed to read {}: {}", canonical->string(), bytes.error().cause));
  }
  // The canonical path goes back with the bytes, so a later decode error names the file that was
  // really read.
  return MarketMetadataFile{*canonical, std::move(*bytes)};
}

std::string market_metadata_decode_error(const fsys::path& path, std::string_view message) {
  return fmt::format("failed to decode {}: {}", path.string(), message);
}

oxv::Result<InstalledModuleReceipt> receipt_from_json_text(std::string_view text) {
  return oxv::decode_text<InstalledModuleReceipt>(text);
}

oxv::Result<MarketInstallTransaction> transaction_from_json_text(std::string_view text) {
  return oxv::decode_text<MarketInstallTransaction>(text);
}

// The expected id and type come from where the receipt lies, not from the receipt, so a receipt
// copied into another module's folder is refused. version_name is given when the receipt belongs
// to a version directory: version "1.2.0" under "1.1.0" fails.
oxv::Status validate_market_receipt(const InstalledModuleReceipt& receipt, std::string_view module_id,
                                    MarketPackageType type, std::optional<std::string_view> version_name) {
  if (receipt.schema_version != "1.0.0") {
    return oxv::fail(
        fmt::format("market receipt for {} has unsupported schema {}", module_id, receipt.schema_version));
  }
  if (receipt.module_id != module_id || receipt.package_type != package_type_name(type)) {
    return oxv::fail(fmt::format("market receipt identity mismatch for {}: found {} under {}", module_id,
                                 receipt.module_id, package_type_name(type)));
  }
  OXV_TRY_VOID(validate_market_version(receipt.version));
  if (version_name && receipt.version != *version_name) {
    return oxv::fail(fmt::format("market receipt version {} does not match directory {}", receipt.version,
                                 *version_name));
  }
  if (receipt.source != "market") {
    return oxv::fail(
        fmt::format("market receipt for {} has invalid source {}", module_id, market_quoted(receipt.source)));
  }
  return {};
}

oxv::Result<std::vector<std::string>> list_market_module_ids(const fsys::path& store_root) {
  const fsys::path market = store_root / "market";
  std::error_code ec;
  // A store without a market folder is a normal empty state here, while locate_market_module
  // treats it as an error because it was asked for a particular module.
  if (!fsys::exists(market, ec)) return std::vector<std::string>{};
  if (!fsys::is_directory(market, ec)) {
    return oxv::fail(fmt::format("market root {} is not a directory", market.string()));
  }
  OXV_TRY(const fsys::path root_canonical, lookup_resolve(store_root));
  OXV_TRY(const fsys::path market_canonical, lookup_resolve(market));
  OXV_TRY_VOID(ensure_inside_market_root(root_canonical, market_canonical, "market root"));
  OXV_TRY_VOID(ensure_regular_directory(market, "market root"));

  // The set sorts the ids and merges duplicates: "b" and "a" under one type and "a" under another
  // give "a", "b". The double install is left for locate_market_module to report.
  std::set<std::string> ids;
  for (const MarketPackageType type : kMarketPackageTypes) {
    const fsys::path type_dir = market / std::string(package_type_name(type));
    if (!fsys::exists(type_dir, ec)) continue;
    if (!fsys::is_directory(type_dir, ec)) {
      return oxv::fail(fmt::format("market package root {} is not a directory", type_dir.string()));
    }
    fsys::path type_canonical;
    OXV_TRY_VOID(lookup_check_type_root(market_canonical, type_dir, type_canonical));
    fsys::directory_iterator it(type_dir, ec);
    if (ec) return oxv::fail(fmt::format("failed to list {}: {}", type_dir.string(), ec.message()));
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      if (ec) return oxv::fail(ec.message());
      const fsys::path entry = it->path();
      const std::string name = entry.filename().string();
      // This comes before the hidden-entry test, so even a hidden name that is not UTF-8 fails the
      // list.
      if (!oxv::text::is_valid_utf8(name)) return oxv::fail("market module directory is not valid UTF-8");
      if (name.starts_with('.')) continue;
      // The skills market's folders share the skill pack root; they are its to check, linked in or not.
      if (is_market_skill_folder(type, entry)) continue;
      // From here on, an entry that is not a proper module directory fails the whole list instead
      // of being skipped; a stray visible file in a type folder is enough.
      OXV_TRY(const fsys::path entry_canonical, lookup_resolve(entry));
      OXV_TRY_VOID(ensure_inside_market_root(type_canonical, entry_canonical, "module directory"));
      OXV_TRY_VOID(ensure_regular_directory(entry, "module directory"));
      if (!fsys::is_directory(entry_canonical, ec)) {
        return oxv::fail(fmt::format("market module entry {} is not a directory", entry.string()));
      }
      OXV_TRY_VOID(validate_market_module_id(name));
      ids.insert(name);
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be picked up here. Without this check a listing that was cut short would pass
    // as complete.
    if (ec) return oxv::fail(ec.message());
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

oxv::Result<MarketModuleLocation> locate_market_module(const fsys::path& store_root, std::string_view module_id) {
  // The id becomes a path component below, so it is validated before any path is built from it.
  OXV_TRY_VOID(validate_market_module_id(module_id));
  OXV_TRY(const fsys::path root_canonical, lookup_resolve(store_root));
  const fsys::path market = store_root / "market";
  const std::string no_install = fmt::format("market module {} has no install directory", module_id);
  std::error_code ec;
  if (!fsys::is_directory(market, ec)) return oxv::fail(no_install);
  OXV_TRY(const fsys::path market_canonical, lookup_resolve(market));
  OXV_TRY_VOID(ensure_inside_market_root(root_canonical, market_canonical, "market root"));
  OXV_TRY_VOID(ensure_regular_directory(market, "market root"));

  std::vector<MarketModuleLocation> hits;
  // The search goes on after a hit, since only a full pass can show that the id exists under two
  // types. It also means that a damaged copy under one type fails the lookup even when another
  // copy is sound.
  for (const MarketPackageType type : kMarketPackageTypes) {
    const fsys::path type_dir = market / std::string(package_type_name(type));
    if (!fsys::is_directory(type_dir, ec)) continue;
    fsys::path type_canonical;
    OXV_TRY_VOID(lookup_check_type_root(market_canonical, type_dir, type_canonical));
    const fsys::path candidate = type_dir / std::string(module_id);
    if (!fsys::exists(candidate, ec)) continue;
    if (is_market_skill_folder(type, candidate)) continue;
    if (!fsys::is_directory(candidate, ec)) {
      return oxv::fail(fmt::format("market module path {} is not a directory", candidate.string()));
    }
    OXV_TRY(const fsys::path module_canonical, lookup_resolve(candidate));
    OXV_TRY_VOID(ensure_inside_market_root(type_canonical, module_canonical, "module directory"));
    OXV_TRY_VOID(ensure_regular_directory(candidate, "module directory"));
    OXV_TRY(InstalledModuleReceipt receipt,
            read_market_metadata(module_canonical, kActiveReceiptFile, &receipt_from_json_text));
    // No version name is passed: the active receipt lies in the module directory itself, so there
    // is no version directory to compare with.
    OXV_TRY_VOID(validate_market_receipt(receipt, module_id, type, std::nullopt));
    hits.push_back({module_canonical, std::move(receipt), type});
  }
  if (hits.empty()) return oxv::fail(no_install);
  // Two hits are refused rather than resolved by the order of the types, so no caller works on an
  // arbitrary copy.
  if (hits.size() > 1) {
    return oxv::fail(fmt::format("market module {} is installed under multiple package types", module_id));
  }
  return std::move(hits.front());
}

}  // namespace module_market
