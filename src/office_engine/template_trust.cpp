/*
 * Checks the template file that a job's parameters name under "/template/path" and, on success,
 * writes its canonical path back into those parameters. The agent form takes the file from a
 * handle and accepts it only if the handle already equals its own canonical path. The session form
 * resolves the given text against a list of allowed roots, then tests the resolved file for its
 * kind and for containment. Every failure returns before the parameters are changed.
 */
#include "office_engine/template_trust.h"

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"
#include "office_engine/utilities.h"

namespace office_engine {

namespace {

namespace stdfs = std::filesystem;
using oxv::Json;

constexpr std::string_view kOnlyTemplates = "template.path 只允许现有的 .pptx / .potx 文件";

// A native path may hold bytes that are not UTF-8, while this text goes into JSON and into
// messages.
std::string trust_shown(const stdfs::path& path) { return oxv::text::to_valid_utf8(path.native()); }

// The trimmed "template.path" text; none when it is missing, not a text or blank.
std::optional<std::string> trust_template_path(const Json& params) {
  const Json* path = oxv::json::pointer(params, "/template/path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  const std::string_view trimmed = oxv::text::trim(path->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

oxv::Status trust_set_template_path(Json& params, const stdfs::path& path) {
  // contains() is asked first because operator[] on a mutable object would add a missing
  // "template".
  Json* object = params.is_object() && params.contains("template") ? &params["template"] : nullptr;
  if (object == nullptr || !object->is_object()) return oxv::fail("template 必须是对象");
  (*object)["path"] = trust_shown(path);
  return {};
}

bool trust_is_template_file(const stdfs::path& path) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing.
  return stdfs::is_regular_file(path, ec) && is_pptx_or_potx_path(path);
}

}  // namespace

bool is_pptx_or_potx_path(const stdfs::path& path) {
  // The extension keeps its dot, so "Deck.POTX" gives ".potx"; a file named just ".pptx" has no
  // extension and is refused.
  const std::string extension = oxv::text::ascii_lower(path.extension().native());
  return extension == ".pptx" || extension == ".potx";
}

std::optional<stdfs::path> office_templates_dir() {
  const stdfs::path home = office_home_dir();
  auto canonical_home = oxv::fs::canonical(home);
  // Both folders are canonicalised before the test, so a "templates" link that leads out of the
  // home yields none.
  auto canonical_templates = oxv::fs::canonical(home / "templates");
  if (!canonical_home || !canonical_templates || !oxv::fs::is_within(*canonical_templates, *canonical_home))
    return std::nullopt;
  return *canonical_templates;
}

oxv::Status verify_agent_template_handle(Json& params, const std::optional<stdfs::path>& handle) {
  const auto given = trust_template_path(params);
  if (!given) {
    // A handle without a path in the parameters is a mismatch, not a job without a template.
    if (handle) return oxv::fail("Agent 受信模板路径与参数不一致");
    return {};
  }
  if (!handle) return oxv::fail("Agent template.path 缺少当前 ToolContext 生成的受信路径句柄");
  auto canonical = oxv::fs::canonical(*handle);
  if (!canonical)
    return oxv::fail(fmt::format("Agent 受信 template.path 无法访问 {}: {}", trust_shown(*handle), canonical.error()));
  // A handle that is itself a link (or names the file any other way) no longer is the handle the tool
  // context made.
  if (*canonical != *handle || !trust_is_template_file(*canonical))
    return oxv::fail("Agent 受信 template.path 已失效或不再是演示模板");
  return trust_set_template_path(params, *canonical);
}

oxv::Status resolve_session_template_path(Json& params, const std::optional<std::vector<stdfs::path>>& roots) {
  const auto given = trust_template_path(params);
  if (!given) return {};
  const stdfs::path expanded = expand_home_prefix(*given);
  if (!is_pptx_or_potx_path(expanded)) return oxv::fail(std::string(kOnlyTemplates));
  // Whole components are compared: "a/../b.pptx" is refused, "a..b.pptx" passes.
  for (const auto& component : expanded)
    if (component == "..") return oxv::fail("template.path 不允许包含相对路径穿越");

  std::vector<stdfs::path> allowed;
  if (roots)
    for (const auto& root : *roots) push_trusted_root(allowed, root);
  // Pushed last, so for a relative name the session's own roots are tried before the library.
  if (auto library = office_templates_dir()) push_trusted_root(allowed, *library);

  std::optional<stdfs::path> candidate;
  if (expanded.is_absolute()) {
    auto canonical = oxv::fs::canonical(expanded);
    if (!canonical)
      return oxv::fail(fmt::format("template.path 无法访问 {}: {}", trust_shown(expanded), canonical.error()));
    candidate = std::move(*canonical);
  } else {
    std::error_code ec;
    // A root that is itself a file can be named only by its bare file name: "deck.pptx" has one
    // component, "sub/deck.pptx" has two and matches folders only.
    const bool single = std::distance(expanded.begin(), expanded.end()) == 1;
    for (const auto& root : allowed) {
      std::optional<stdfs::path> tried;
      if (stdfs::is_directory(root, ec))
        tried = root / expanded;
      else if (single && root.filename() == expanded)
        tried = root;
      if (!tried) continue;
      // The first root under which the name exists wins; a miss just moves on to the next root.
      if (auto canonical = oxv::fs::canonical(*tried)) {
        candidate = std::move(*canonical);
        break;
      }
    }
    if (!candidate) return oxv::fail(fmt::format("template.path 无法在当前会话或模板库中解析 {}", *given));
  }

  // Tested again on the resolved file, since a link named "x.pptx" may lead to a folder or to
  // another kind of file.
  if (!trust_is_template_file(*candidate)) return oxv::fail(std::string(kOnlyTemplates));
  std::error_code ec;
  bool contained = false;
  for (const auto& root : allowed) {
    // The canonical candidate is compared, so a link inside a root that points outside it fails
    // here. A root that is a file admits only itself.
    contained = stdfs::is_directory(root, ec) ? oxv::fs::is_within(*candidate, root) : *candidate == root;
    if (contained) break;
  }
  if (!contained) return oxv::fail("template.path 不在当前会话的模板库、任务工作区或引用根中");
  return trust_set_template_path(params, *candidate);
}

}  // namespace office_engine
