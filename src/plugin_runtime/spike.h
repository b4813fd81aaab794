// The built-in plugins that bring groups of agent tools (workspace files, documents, reports) and the
// quality evaluator marker.
#pragma once
#include "plugin_runtime/builtin_plugin.h"

namespace plugin_runtime::spike {

struct QualityEvaluator {};

// "read", "list", "glob", "grep", "write", "edit" and the fs_* tools, in their fixed order.
std::vector<agent::registry::ToolPtr> filesystem_tools();

BuiltinPlugin filesystem_plugin(SharedToolRegistry tools);
BuiltinPlugin document_plugin(SharedToolRegistry tools);
BuiltinPlugin report_plugin(SharedToolRegistry tools);
BuiltinPlugin quality_plugin(agent_records::SharedServiceRegistry services);

}  // namespace plugin_runtime::spike
