// The process tool registry as start-up builds it: the built-in tools that exist, in the host's fixed
// order, the workspace file tools as the plugin tools of "builtin.filesystem" and the document tools as
// those of "builtin.document". Start-up registers the registry as shared state (behind its read-write
// lock); each run takes a pinned copy of it.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "agent/tool_registry.h"
#include "common/lock.h"
#include "common/result.h"

namespace plugin_runtime::host_tools {

inline constexpr std::string_view kFilesystemPluginId = "builtin.filesystem";
inline constexpr std::string_view kDocumentPluginId = "builtin.document";

// The shared registry: many runs read it, the plugin host writes it.
using SharedToolRegistry = std::shared_ptr<oxv::RwLock<agent::registry::ToolRegistry>>;

// "plan", "ask_user_question" (with the process-wide question broker), "skill", "bash", the five
// process task tools, "web_search", "web_fetch", "pptd_check", "pptd_read", "pptd_save", "pptd_images",
// "pptd_convert", "pptd_export", "ppt_preflight", "office_job" and the five delegation tools, in host order.
std::vector<agent::registry::ToolPtr> builtin_tools();
// The 17 file tools: read, list, glob, grep, write, edit, fs_stat, fs_mkdir, fs_copy, fs_move,
// fs_rename, fs_trash, fs_delete, fs_archive, fs_unarchive, fs_hash, fs_untrash.
std::vector<agent::registry::ToolPtr> filesystem_tools();

agent::registry::ToolRegistry compose_registry();
// The composed registry behind the "tool registry" lock.
SharedToolRegistry make_shared_registry();

// A copy for one run, taken under the read lock ("tool registry lock poisoned").
oxv::Result<std::shared_ptr<const agent::registry::ToolRegistry>> pinned_copy(const SharedToolRegistry& shared);

}  // namespace plugin_runtime::host_tools
