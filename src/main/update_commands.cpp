/*
 * Registers four update commands, thin adapters that hand the market's public key to the updates
 * module and convert the result to JSON. The two manifest commands work on the source given as an
 * argument; the two application commands take no argument and pass the current platform target
 * instead. Only the download goes to the blocking pool, and it replies with a plain path string
 * where the others reply with a result object.
 */
#include "main/update_commands.h"

#include <string>

#include "common/runtime.h"
#include "common/text.h"
#include "module_market/manifest_signature.h"
#include "module_market/official_catalog.h"
#include "updates/app_update.h"
#include "updates/update_apply.h"
#include "updates/update_manifest.h"

namespace main_app {

void add_update_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["check_update_manifest"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string source, arg<std::string>(call, "source"));
    OXV_TRY(const auto result, updates::check_manifest_source(source, module_market::market_public_key()));
    return result.to_json();
  };
  bodies["apply_update_manifest"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string source, arg<std::string>(call, "source"));
    OXV_TRY(const auto result, updates::apply_manifest_source(source, module_market::market_public_key()));
    return result.to_json();
  };
  bodies["check_app_update"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto result, updates::check_default_app_update(module_market::market_public_key(),
                                                                module_market::current_platform_target()));
    return result.to_json();
  };
  bodies["download_app_update"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    // The key and the target are evaluated here and owned by the job, which therefore refers to
    // nothing of the call. The join makes this body wait until the download has ended.
    auto joined = oxv::runtime::spawn_blocking([key = module_market::market_public_key(),
                                                platform = module_market::current_platform_target()]() {
                    return updates::download_verified_app_update(key, platform);
                  }).join();
    // This command answers a failed join with the runtime's text alone.
    if (!joined) return oxv::fail(joined.error());
    // Two results are nested: the outer one says whether the job ran, the inner one whether the
    // download succeeded. The check above makes the dereference valid.
    OXV_TRY(const std::string path, std::move(*joined));
    return oxv::Json(oxv::text::to_valid_utf8(path));
  };
}

}  // namespace main_app
