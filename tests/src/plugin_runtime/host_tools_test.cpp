// The process tool registry as start-up composes it: the built-in tools that exist in the host's order,
// the file tools as the plugin tools of "builtin.filesystem", and a run's pinned copy.
#include "plugin_runtime/host_tools.h"

#include <gtest/gtest.h>

namespace {

namespace host = plugin_runtime::host_tools;

std::vector<std::string> ht_names(const std::vector<agent::registry::ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name());
  return names;
}

TEST(HostTools, ComposedRegistry) {
  EXPECT_EQ(ht_names(host::builtin_tools()), (std::vector<std::string>{"artifact_register", "plan", "ask_user_question", "skill", "format_plan_propose",
                                      "asset_library_list", "asset_library_select", "bash", "process_start", "process_poll",
                                      "process_input", "process_cancel", "process_result", "web_search",
                                      "web_fetch", "web_render", "web_research", "image_inspect", "inspect_deck", "pptd_check", "pptd_read", "pptd_save", "pptd_images", "pptd_convert", "pptd_export", "template_probe", "ppt_preflight", "office_job", "quillmark_read", "quillmark_write",
                                      "agent_delegate",
                                      "agent_subrun_status", "agent_subrun_result",
                                      "agent_subrun_cancel", "agent_subrun_list"}));
  EXPECT_EQ(ht_names(host::filesystem_tools()),
            (std::vector<std::string>{"read", "list", "glob", "grep", "write", "edit", "fs_stat", "fs_mkdir", "fs_copy",
                                      "fs_move", "fs_rename", "fs_trash", "fs_delete", "fs_archive", "fs_unarchive",
                                      "fs_hash", "fs_untrash"}));
  auto shared = host::make_shared_registry();
  auto pinned = host::pinned_copy(shared);
  ASSERT_TRUE(pinned);
  const auto snapshot = (*pinned)->snapshot();
  EXPECT_TRUE(snapshot.conflicts.empty());
  EXPECT_EQ(snapshot.tools.size(), 58u);
  // The plugin's group can be taken out again, as its disposer will.
  auto writer = shared->write();
  ASSERT_TRUE(writer);
  EXPECT_EQ((*writer)->unregister_plugin_tools(host::kFilesystemPluginId), 17u);
  EXPECT_EQ((*pinned)->snapshot().tools.size(), 58u);
}

}  // namespace
