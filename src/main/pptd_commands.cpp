/*
 * Serves the slides workbench: each command finds the session's folders, resolves the paths it was
 * sent against them, and passes the results to the pptd functions. Reading accepts the workspace
 * and the reference folders, while writing is confined to the workspace and first asks whether the
 * session is read-only. Writers also pass the revision the caller last saw and the opened
 * workspace root. The editor address is looked up separately, from settings alone.
 */
#include "main/pptd_commands.h"

#include <filesystem>
#include <vector>

#include "common/settings.h"
#include "common/text.h"
#include "common/url.h"
#include "main/session_workspace.h"
#include "path_guard/tool_paths.h"
#include "path_guard/workspace_door.h"
#include "pptd/images.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/workbench.h"

namespace main_app {

namespace fs = std::filesystem;

namespace {

// The iterator constructor builds one path from each string, in the same order; an empty list
// leaves the workspace as the only place to read from.
std::vector<fs::path> pptd_read_roots(const std::vector<std::string>& references) {
  return std::vector<fs::path>(references.begin(), references.end());
}

// Bridges two result types: of a path guard error only the message is kept, so that OXV_TRY can
// pass it on as a command error.
template <class T>
oxv::Result<T> pptd_resolved(agent_records::tool::ToolResult<T> result) {
  if (!result) return oxv::fail(result.error().message);
  return std::move(*result);
}

}  // namespace

// Tries the two names in order and takes the first usable value; an unusable one is skipped, not
// reported. A value of "///", for example, shrinks to nothing and the search moves to the next
// name.
std::string ppt_editor_host() {
  for (std::string_view name : {"OXVANTIS_PPT_EDITOR_HOST", "OXVANTIS_ZIVE_URL"}) {
    const auto value = oxv::settings::get(name);
    if (!value || !oxv::text::is_valid_utf8(*value)) continue;
    std::string_view text = oxv::text::trim(*value);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) continue;
    // Parsing serves only as a check that this is an http or https address; the trimmed text is
    // what gets returned, not a rebuilt form of the URL.
    auto url = oxv::url::Url::parse(text);
    if (!url || (url->scheme() != "https" && url->scheme() != "http")) continue;
    // Copied into a string because `text` is a view into `value`, which ends with this loop pass.
    return std::string(text);
  }
  // The slash removal and the scheme check above apply to the two editor variables, not to this
  // fallback.
  return oxv::settings::get_trimmed(kPptEditorDefaultHostSetting).value_or(std::string(kPptEditorDefaultHost));
}

void add_pptd_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["workbench_read_slides_deck"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string path, arg<std::string>(call, "path"));
    // The pair holds the workspace first and the reference folders second. The writing commands
    // call resolve_session_workspace instead, because they need the session record as well.
    OXV_TRY(const auto folders, session_workspace_path(session_id));
    OXV_TRY(const fs::path entry,
            pptd_resolved(path_guard::resolve_in_read_roots(folders.first, pptd_read_roots(folders.second), path)));
    OXV_TRY(const auto deck, pptd::read_slides_deck(entry));
    return deck.to_json();
  };

  bodies["workbench_save_slides_deck"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string base_path, arg<std::string>(call, "basePath"));
    OXV_TRY(const std::string pptd_path, arg<std::string>(call, "pptdPath"));
    OXV_TRY(const std::string expected_revision, arg<std::string>(call, "expectedRevision"));
    OXV_TRY(const auto changes, arg<std::vector<pptd::PptdChange>>(call, "changes"));
    OXV_TRY(const auto folders, resolve_session_workspace(session_id));
    // Refuses before any target path is opened, so a read-only session gets this error whatever
    // paths it sent.
    if (auto refused = pptd_save_read_only_error(folders.session)) return oxv::fail(*refused);
    // The project folder is reached below the workspace held open, and every file of the batch below it.
    OXV_TRY(const auto base, pptd_resolved(path_guard::workspace_target(folders.workspace, base_path)));
    OXV_TRY(const fs::path main, pptd_resolved(path_guard::resolve_in_workspace(folders.workspace, pptd_path)));
    // The last argument points into `base`, so `base` must stay alive until the save returns;
    // moving this call to another thread would need ownership to move too.
    return pptd::save_slides_deck_if_current(base.path, main, expected_revision, changes,
                                             {&base.root, base.canonical_root});
  };

  bodies["workbench_read_slides_images"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string base_path, arg<std::string>(call, "basePath"));
    OXV_TRY(const auto file_paths, arg<std::vector<std::string>>(call, "filePaths"));
    OXV_TRY(const auto folders, session_workspace_path(session_id));
    OXV_TRY(const fs::path base, pptd_resolved(path_guard::resolve_in_read_roots(
                                     folders.first, pptd_read_roots(folders.second), base_path)));
    return pptd::read_slides_images(base, file_paths);
  };

  bodies["workbench_export_slides_deck"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string pptd_path, arg<std::string>(call, "pptdPath"));
    OXV_TRY(const std::string output_path, arg<std::string>(call, "outputPath"));
    OXV_TRY(const std::string expected_revision, arg<std::string>(call, "expectedRevision"));
    OXV_TRY(const auto folders, resolve_session_workspace(session_id));
    // Exporting creates a file, so it is refused like a save even though the deck itself is only
    // read.
    if (auto refused = pptd_save_read_only_error(folders.session)) return oxv::fail(*refused);
    // The source deck may come from a reference folder, whereas the output below must be in the
    // workspace. A deck in a reference folder can thus be exported, but only into the session's
    // own workspace.
    OXV_TRY(const fs::path entry, pptd_resolved(path_guard::resolve_in_read_roots(
                                      folders.workspace, pptd_read_roots(folders.reference_roots), pptd_path)));
    // Published through the output's folder opened below the workspace held open.
    OXV_TRY(const auto output, pptd_resolved(path_guard::workspace_target(folders.workspace, output_path)));
    return pptd::roundtrip::export_roundtrip_if_current(entry, output.path, expected_revision,
                                                        {&output.root, output.canonical_root});
  };

  bodies["get_ppt_editor_host"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return oxv::Json(ppt_editor_host());
  };
}

}  // namespace main_app
