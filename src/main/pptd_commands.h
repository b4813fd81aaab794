// The IPC commands of the slides workbench over PPTD projects: read a project, save a batch of file
// changes against the revision the front end read, and tell where the outside slide editor lives.
// Reading may reach the session's reference folders; saving only the workspace of a session that may
// write. The start-up routine adds them to the dispatcher.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "main/dispatch.h"

namespace main_app {

// The built-in address of the slide editor, used when neither editor variable gives one; a deployment
// points it elsewhere with this setting.
inline constexpr std::string_view kPptEditorDefaultHostSetting = "OXVANTIS_PPT_EDITOR_DEFAULT_HOST";
inline constexpr std::string_view kPptEditorDefaultHost = "https://zive.oxvantis.com";

std::string ppt_editor_host();

void add_pptd_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

}  // namespace main_app
