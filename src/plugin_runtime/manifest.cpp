#include "plugin_runtime/manifest.h"

#include <fmt/format.h>

#include "common/text.h"

namespace plugin_runtime {

const oxv::EnumWords<PluginKind>& enum_words(oxv::Of<PluginKind>) {
  static const oxv::EnumWords<PluginKind> words{
      {PluginKind::builtin_native, "builtin_native"},
      {PluginKind::mcp_process, "mcp_process"},
      {PluginKind::wasi_component, "wasi_component"},
  };
  return words;
}

const oxv::Record<PluginDependencyV1>& record_fields(oxv::Of<PluginDependencyV1>) {
  using D = PluginDependencyV1;
  static const oxv::Record<D> record("PluginDependencyV1", {.unknown = oxv::UnknownKeys::kIgnore, .repeated = oxv::RepeatedFields::kRefuse},
                                     oxv::required("module_id", &D::module_id), oxv::required("version", &D::version),
                                     oxv::required("required", &D::required), oxv::required("shared", &D::shared));
  return record;
}

const oxv::Record<PluginManifest>& record_fields(oxv::Of<PluginManifest>) {
  using M = PluginManifest;
  static const oxv::Record<M> record(
      "PluginManifest", {.unknown = oxv::UnknownKeys::kIgnore, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::required("schema_version", &M::schema_version), oxv::required("id", &M::id),
      oxv::required("kind", &M::kind), oxv::required("version", &M::version),
      oxv::defaulted("dependencies", &M::dependencies), oxv::defaulted("provides", &M::provides),
      oxv::defaulted("permissions", &M::permissions), oxv::defaulted("dependencies_v1", &M::dependencies_v1),
      oxv::defaulted("ui_contributions", &M::ui_contributions));
  return record;
}

PluginManifest PluginManifest::with_provides(std::vector<std::string> list) && {
  provides = std::move(list);
  return std::move(*this);
}
PluginManifest PluginManifest::with_permissions(std::vector<std::string> list) && {
  permissions = std::move(list);
  return std::move(*this);
}
PluginManifest PluginManifest::with_dependencies(std::vector<std::string> list) && {
  dependencies = std::move(list);
  return std::move(*this);
}
PluginManifest PluginManifest::with_ui_contributions(std::vector<ui_contrib::UiContribution> list) && {
  ui_contributions = std::move(list);
  return std::move(*this);
}

oxv::Json PluginManifest::to_json() const { return record_fields(oxv::Of<PluginManifest>{}).encode(*this); }

oxv::Result<PluginManifest> PluginManifest::from_json_text(std::string_view text) {
  return oxv::decode_text<PluginManifest>(text);
}

std::string_view load_error_kind_text(LoadErrorKind kind) {
  switch (kind) {
    case LoadErrorKind::dependency_cycle: return "dependency_cycle";
    case LoadErrorKind::missing_dependency: return "missing_dependency";
    case LoadErrorKind::loader_failed: return "loader_failed";
    case LoadErrorKind::disposer_failed: return "disposer_failed";
    case LoadErrorKind::invalid_manifest: return "invalid_manifest";
  }
  return "";
}

std::string LoadError::text() const { return fmt::format("{}: {}", load_error_kind_text(kind), message); }

namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

LoadStatus validate_plugin_manifest(const PluginManifest& manifest) {
  const std::string& id = manifest.id;
  bool id_ok = !oxv::text::trim(id).empty();
  for (char c : id) id_ok = id_ok && is_id_char(c);
  if (!id_ok) return load_fail(LoadErrorKind::invalid_manifest, fmt::format("plugin id {} is invalid", oxv::text::quoted(id)));
  if (manifest.schema_version != kPluginManifestSchema) {
    return load_fail(LoadErrorKind::invalid_manifest,
                     fmt::format("plugin {} has schema_version {}, expected {}", id,
                                 oxv::text::quoted(manifest.schema_version), kPluginManifestSchema));
  }
  if (auto valid = ui_contrib::validate_ui_contribution_set(manifest.ui_contributions); !valid) {
    return load_fail(LoadErrorKind::invalid_manifest,
                     fmt::format("plugin {} has invalid UI contributions: {}", id, valid.error()));
  }
  return {};
}

}  // namespace plugin_runtime
