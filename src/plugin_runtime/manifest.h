// The description of one plugin of the in-process host: id, kind, version, the plugins it depends on,
// what it declares, the permissions it needs, the market dependencies of its package and its UI
// contributions. Built-in plugins build theirs in code; market modules store theirs as "plugin-v2.json".
// Also the error of registering, loading and unloading plugins.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"
#include "ui_contrib/ui_contribution.h"

namespace plugin_runtime {

inline constexpr std::string_view kPluginManifestSchema = "plugin-manifest-v2";

enum class PluginKind { builtin_native, mcp_process, wasi_component };
const oxv::EnumWords<PluginKind>& enum_words(oxv::Of<PluginKind>);

struct PluginDependencyV1 {
  std::string module_id;
  std::string version;
  bool required = false;
  bool shared = false;

  bool operator==(const PluginDependencyV1&) const = default;
};
const oxv::Record<PluginDependencyV1>& record_fields(oxv::Of<PluginDependencyV1>);

struct PluginManifest {
  std::string schema_version{kPluginManifestSchema};
  std::string id;
  PluginKind kind = PluginKind::builtin_native;
  std::string version{"0.1.0"};
  std::vector<std::string> dependencies;
  std::vector<std::string> provides;
  std::vector<std::string> permissions;
  std::vector<PluginDependencyV1> dependencies_v1;
  std::vector<ui_contrib::UiContribution> ui_contributions;

  PluginManifest() = default;
  PluginManifest(std::string plugin_id, PluginKind plugin_kind) : id(std::move(plugin_id)), kind(plugin_kind) {}

  // Each replaces the named list (it does not extend it), so calls chain.
  PluginManifest with_provides(std::vector<std::string> list) &&;
  PluginManifest with_permissions(std::vector<std::string> list) &&;
  PluginManifest with_dependencies(std::vector<std::string> list) &&;
  PluginManifest with_ui_contributions(std::vector<ui_contrib::UiContribution> list) &&;

  // All nine keys in their fixed order, empty lists included.
  oxv::Json to_json() const;
  // Unknown keys are ignored; a repeated key, a missing required key or a wrong type is refused.
  static oxv::Result<PluginManifest> from_json_text(std::string_view text);

  bool operator==(const PluginManifest&) const = default;
};
const oxv::Record<PluginManifest>& record_fields(oxv::Of<PluginManifest>);

enum class LoadErrorKind { dependency_cycle, missing_dependency, loader_failed, disposer_failed, invalid_manifest };
std::string_view load_error_kind_text(LoadErrorKind kind);

struct LoadError {
  LoadErrorKind kind = LoadErrorKind::invalid_manifest;
  std::string message;

  // "{kind}: {message}"
  std::string text() const;
};

template <class T>
using LoadResult = std::expected<T, LoadError>;
using LoadStatus = std::expected<void, LoadError>;

inline std::unexpected<LoadError> load_fail(LoadErrorKind kind, std::string message) {
  return std::unexpected(LoadError{kind, std::move(message)});
}

// The id (trimmed non-empty; ASCII letters, digits, "-", "." and "_" only), the schema version, then the
// UI contributions; the first fault as kind invalid_manifest.
LoadStatus validate_plugin_manifest(const PluginManifest& manifest);

}  // namespace plugin_runtime
