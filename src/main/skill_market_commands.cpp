/*
 * Binds the market commands to the skills_market functions: arguments are read first, the library
 * does the work, and its failure becomes the reply through the OXV_TRY macros. Commands that yield
 * a value answer with its JSON, and removal answers null.
 */
#include "main/skill_market_commands.h"

#include <string>

#include "skills_market/skill_install.h"
#include "skills_market/skills_manifest.h"

namespace main_app {

void add_skill_market_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["skills_catalog"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto catalog, skills_market::skills_catalog());
    return catalog.to_json();
  };
  bodies["skill_install"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string id, arg<std::string>(call, "skillId"));
    // The id is passed exactly as received, without trimming.
    OXV_TRY(const auto installed, skills_market::skill_install(id));
    return installed.to_json();
  };
  bodies["skill_uninstall"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string id, arg<std::string>(call, "skillId"));
    OXV_TRY_VOID(skills_market::skill_uninstall(id));
    return oxv::Json(nullptr);
  };
  bodies["skill_create"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    // Arguments are read in this order, so when several are bad the first one decides the error,
    // and nothing is created.
    OXV_TRY(const std::string name, arg<std::string>(call, "name"));
    OXV_TRY(const std::string summary, arg<std::string>(call, "summary"));
    OXV_TRY(const std::string instructions, arg<std::string>(call, "instructions"));
    OXV_TRY(const auto created, skills_market::skill_create(name, summary, instructions));
    return created.to_json();
  };
}

}  // namespace main_app
