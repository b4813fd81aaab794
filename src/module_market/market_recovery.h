// Brings the market tree back to a consistent state after a crash, a killed process or a failed
// clean-up: stale install stages and uninstall tombstones are removed, a committed transaction marker is
// finished, an uncommitted one rolled back, and a module folder left empty is removed. The first step,
// under the store-wide mutex, of hydration, install, rollback and uninstall; a second pass changes
// nothing.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace module_market {

inline constexpr std::string_view kInstallStageMarker = ".tmp-install-";
inline constexpr std::string_view kUninstallTombstoneMarker = ".tmp-uninstall-";

// The stem of a stale entry name: "." + stem + marker + digits + "-" + digits, the stem not empty;
// none for any other name.
std::optional<std::string> stale_market_entry_stem(std::string_view name, std::string_view marker);

// The pass over "<store root>/market"; the caller holds the store-wide mutex. Stops at the first error.
// Each module is examined under its lock across processes (market_records.h); a module whose lock a
// live holder has is left as it is. `held_module` names the module whose lock the caller holds itself.
oxv::Status recover_market_transactions(const std::filesystem::path& store_root,
                                        std::optional<std::string_view> held_module = std::nullopt);

}  // namespace module_market
