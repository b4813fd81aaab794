/*
 * Holds plugin-declared interface elements to a strict form and keeps the accepted ones in memory
 * by owner. The record description settles which keys a declaration has, and the validators then
 * judge the values, going from a single contribution through its kind-specific content to the
 * whole list. Each check stops at the first fault and hands its text up unchanged, so the helpers
 * take a label or id with which to name the contribution. The registry runs the list check before
 * it touches its map, so a refused registration leaves the stored state as it was.
 */
#include "ui_contrib/ui_contribution.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/text.h"

namespace ui_contrib {

namespace {

// Goes through the JSON writer so that quotes and control characters in a foreign key come out
// escaped in an error text: a"b is shown as "a\"b".
std::string ui_quoted(std::string_view text) { return oxv::json::compact(oxv::Json(std::string(text))); }

// Compares plain ASCII ranges, so the result does not depend on the locale. The first character
// must be a letter or digit: "a.b/c" passes, while ".a" and "-a" do not.
bool ui_identifier_char(char c, bool first) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (first) return alnum;
  return alnum || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// Checked as given, without trimming: an identifier is matched by other plugins and the front end.
oxv::Status ui_check_identifier(std::string_view value, std::string_view label) {
  if (value.empty()) return oxv::fail(fmt::format("{} must not be empty", label));
  // A value that is too long skips the character loop. The loop works on bytes, and no byte of a
  // non-ASCII character passes it, so an accepted identifier is pure ASCII.
  bool valid = oxv::text::char_count(value) <= kMaxUiIdentifierChars;
  for (std::size_t i = 0; valid && i < value.size(); ++i) valid = ui_identifier_char(value[i], i == 0);
  if (!valid) return oxv::fail(fmt::format("{} is not a valid identifier", label));
  return {};
}

// Blankness is judged on the trimmed text but length on the text as given: 199 letters followed by
// two spaces count as 201 and fail.
bool ui_text_ok(std::string_view value) {
  return !oxv::text::trim(value).empty() && oxv::text::char_count(value) <= kMaxUiTextChars;
}

oxv::Status ui_check_text(std::string_view value, std::string_view label) {
  if (!ui_text_ok(value)) {
    return oxv::fail(fmt::format("{} must be non-empty and at most {} characters", label, kMaxUiTextChars));
  }
  return {};
}

// 1 to 128 distinct texts, each non-blank and at most 200 characters (select options, mime types).
bool ui_text_list_ok(const oxv::Json* list) {
  // Null is accepted as input because callers pass the result of ui_member directly; a missing key
  // thus fails like a malformed list.
  if (list == nullptr || !list->is_array() || list->empty() || list->size() > kMaxUiListItems) return false;
  std::set<std::string, std::less<>> seen;
  for (const oxv::Json& item : *list) {
    if (!item.is_string()) return false;
    const auto& text = item.get_ref<const std::string&>();
    // The insert reports false for a text already seen. Comparison is exact, so "a" and "A" count
    // as two distinct entries.
    if (!ui_text_ok(text) || !seen.insert(text).second) return false;
  }
  return true;
}

// The pointer refers into the object and is good only while that object lives unchanged. Null
// means the key is missing; a key whose value is JSON null gives a non-null pointer, so "default":
// null counts as a default and fails the type checks.
const oxv::Json* ui_member(const oxv::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string_view kind_display_name(UiContributionKind kind) {
  switch (kind) {
    case UiContributionKind::kMenuItem: return "MenuItem";
    case UiContributionKind::kSettingsPanel: return "SettingsPanel";
    case UiContributionKind::kPage: return "Page";
    case UiContributionKind::kPreviewRenderer: return "PreviewRenderer";
  }
  return "";
}

// The type is settled first because it decides both which keys are allowed and how the default is
// checked.
oxv::Status ui_check_settings_field(const std::string& id, const oxv::Json& field) {
  if (!field.is_object()) return oxv::fail(fmt::format("ui contribution {} settings fields must be objects", id));
  const oxv::Json* type = ui_member(field, "type");
  // A missing or non-string type becomes an empty word, which the next test refuses along with
  // unknown types.
  const std::string type_word = type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
  if (type_word != "text" && type_word != "toggle" && type_word != "select") {
    return oxv::fail(
        fmt::format("ui contribution {} settings field requires non-empty key/label and a whitelisted type", id));
  }
  const oxv::Json* key = ui_member(field, "key");
  if (key == nullptr || !key->is_string()) {
    return oxv::fail(fmt::format("ui contribution {} settings field requires a key", id));
  }
  OXV_TRY_VOID(ui_check_identifier(key->get_ref<const std::string&>(),
                                   fmt::format("ui contribution {} settings field key", id)));
  const oxv::Json* label = ui_member(field, "label");
  if (label == nullptr || !label->is_string()) {
    return oxv::fail(fmt::format("ui contribution {} settings field requires a label", id));
  }
  OXV_TRY_VOID(
      ui_check_text(label->get_ref<const std::string&>(), fmt::format("ui contribution {} settings field label", id)));
  for (const auto& [name, value] : field.items()) {
    (void)value;
    // "options" belongs to select alone, so a toggle that carries it is refused instead of having
    // it ignored.
    const bool allowed = name == "key" || name == "label" || name == "type" || name == "default" ||
                         (type_word == "select" && name == "options");
    if (!allowed) {
      return oxv::fail(
          fmt::format("ui contribution {} settings field contains unsupported field {}", id, ui_quoted(name)));
    }
  }
  const oxv::Json* fallback = ui_member(field, "default");
  if (type_word == "text") {
    // The default may be left out, and an empty string is fine here, unlike in labels and options,
    // because only type and length are tested.
    if (fallback != nullptr &&
        (!fallback->is_string() ||
         oxv::text::char_count(fallback->get_ref<const std::string&>()) > kMaxUiTextDefaultChars)) {
      return oxv::fail(fmt::format("ui contribution {} text field default must be a string", id));
    }
  } else if (type_word == "toggle") {
    if (fallback != nullptr && !fallback->is_boolean()) {
      return oxv::fail(fmt::format("ui contribution {} toggle field default must be a boolean", id));
    }
  } else {
    const oxv::Json* options = ui_member(field, "options");
    // This has to come before the default is looked at: the search below dereferences the options
    // and relies on a non-null array.
    if (!ui_text_list_ok(options)) {
      return oxv::fail(fmt::format("ui contribution {} select field requires non-empty string options", id));
    }
    if (fallback != nullptr) {
      if (!fallback->is_string()) {
        return oxv::fail(fmt::format("ui contribution {} select field default must be a string", id));
      }
      const auto& chosen = fallback->get_ref<const std::string&>();
      if (oxv::text::char_count(chosen) > kMaxUiTextChars) {
        return oxv::fail(
            fmt::format("ui contribution {} select field default exceeds {} characters", id, kMaxUiTextChars));
      }
      // The match is exact: with options "a" and "b", a default of "A" is refused.
      if (std::find(options->begin(), options->end(), oxv::Json(chosen)) == options->end()) {
        return oxv::fail(fmt::format("ui contribution {} select field default must match an option", id));
      }
    }
  }
  return {};
}

// Unknown keys are looked for before the expected one, so a preview renderer with only a misspelt
// "mime_type" is told of an unsupported field, not of a missing one.
oxv::Status ui_check_content(const UiContribution& c) {
  const std::string label = fmt::format("ui contribution {} content", c.id);
  if (!c.content.is_object()) return oxv::fail(fmt::format("{} must be an object", label));
  // Left empty for menu items and pages, which makes the loop below refuse any key: their content
  // must be an empty object.
  std::string_view allowed;
  if (c.kind == UiContributionKind::kSettingsPanel) allowed = "fields";
  if (c.kind == UiContributionKind::kPreviewRenderer) allowed = "mime_types";
  for (const auto& [key, value] : c.content.items()) {
    (void)value;
    if (allowed.empty() || key != allowed) {
      return oxv::fail(fmt::format("{} contains unsupported field {}", label, ui_quoted(key)));
    }
  }
  if (c.kind == UiContributionKind::kPreviewRenderer) {
    if (!ui_text_list_ok(ui_member(c.content, "mime_types"))) {
      return oxv::fail(fmt::format("ui contribution {} (preview_renderer) requires non-empty string mime_types", c.id));
    }
  } else if (c.kind == UiContributionKind::kSettingsPanel) {
    const oxv::Json* fields = ui_member(c.content, "fields");
    if (fields == nullptr || !fields->is_array()) {
      return oxv::fail(fmt::format("ui contribution {} (settings_panel) requires a fields array", c.id));
    }
    // Only the upper bound is tested, so a panel with an empty fields array is valid.
    if (fields->size() > kMaxUiListItems) {
      return oxv::fail(fmt::format("ui contribution {} settings fields exceed {} items", c.id, kMaxUiListItems));
    }
    for (const oxv::Json& field : *fields) OXV_TRY_VOID(ui_check_settings_field(c.id, field));
  }
  return {};
}

}  // namespace

const oxv::EnumWords<UiContributionKind>& enum_words(oxv::Of<UiContributionKind>) {
  static const oxv::EnumWords<UiContributionKind> words{
      {UiContributionKind::kMenuItem, "menu_item"},
      {UiContributionKind::kSettingsPanel, "settings_panel"},
      {UiContributionKind::kPage, "page"},
      {UiContributionKind::kPreviewRenderer, "preview_renderer"},
  };
  return words;
}

const oxv::Record<UiContribution>& record_fields(oxv::Of<UiContribution>) {
  using U = UiContribution;
  // Strictness here covers the top-level keys. The content is kept as raw JSON, so unknown keys
  // inside it are caught by ui_check_content.
  static const oxv::Record<U> record(
      "UiContribution", {.unknown = oxv::UnknownKeys::kRefuse, .repeated = oxv::RepeatedFields::kRefuse},
      oxv::required("schema_version", &U::schema_version), oxv::required("kind", &U::kind),
      oxv::required("id", &U::id), oxv::required("label", &U::label), oxv::required("slot", &U::slot),
      oxv::optional("required_permission", &U::required_permission).omit_when_absent(),
      oxv::required("content", &U::content));
  return record;
}

std::string_view kind_word(UiContributionKind kind) { return enum_words(oxv::Of<UiContributionKind>{}).word(kind); }

// The slot follows entirely from the kind. A declaration still has to state it, and
// validate_ui_contribution compares the two.
std::string_view kind_slot(UiContributionKind kind) {
  switch (kind) {
    case UiContributionKind::kMenuItem: return "workspace.menu";
    case UiContributionKind::kSettingsPanel: return "settings.plugins";
    case UiContributionKind::kPage: return "workspace.page";
    case UiContributionKind::kPreviewRenderer: return "workspace.preview";
  }
  return "";
}

oxv::Status validate_ui_contribution(const UiContribution& c) {
  if (c.schema_version != kUiContributionSchema) {
    return oxv::fail(fmt::format("ui contribution {} has schema_version {}, expected {}", c.id, c.schema_version,
                                 kUiContributionSchema));
  }
  OXV_TRY_VOID(ui_check_identifier(c.id, fmt::format("ui contribution {} id", c.id)));
  OXV_TRY_VOID(ui_check_text(c.label, fmt::format("ui contribution {} label", c.id)));
  // A page that names "workspace.menu" is refused here, since its kind allows only
  // "workspace.page".
  if (c.slot != kind_slot(c.kind)) {
    return oxv::fail(fmt::format("ui contribution {} ({}) must use slot {}, got {}", c.id, kind_display_name(c.kind),
                                 ui_quoted(kind_slot(c.kind)), c.slot));
  }
  // An absent permission is fine, but one given as an empty string fails the identifier check.
  if (c.required_permission) {
    OXV_TRY_VOID(ui_check_identifier(*c.required_permission,
                                     fmt::format("ui contribution {} required_permission", c.id)));
  }
  return ui_check_content(c);
}

oxv::Status validate_ui_contribution_set(const std::vector<UiContribution>& contributions) {
  if (contributions.size() > kMaxUiContributions) {
    return oxv::fail(fmt::format("ui contribution set exceeds {} items", kMaxUiContributions));
  }
  std::set<std::string, std::less<>> ids;
  for (const UiContribution& c : contributions) {
    OXV_TRY_VOID(validate_ui_contribution(c));
    // The ids are compared within this one list only; nothing here looks at what other owners have
    // registered.
    if (!ids.insert(c.id).second) {
      return oxv::fail(fmt::format("duplicate ui contribution id {} within one plugin", c.id));
    }
  }
  return {};
}

oxv::Status UiContributionRegistry::register_owner(const std::string& owner,
                                                   std::vector<UiContribution> contributions) {
  if (oxv::text::trim(owner).empty()) return oxv::fail("ui contribution owner id must not be empty");
  OXV_TRY_VOID(validate_ui_contribution_set(contributions));
  // This returns before the lookup below, so an empty list succeeds even for an owner that already
  // has contributions, and those stay stored. It also means an owner in the map has at least one
  // contribution.
  if (contributions.empty()) return {};
  if (by_owner_.contains(owner)) {
    return oxv::fail(fmt::format("ui contributions are already registered by {}", owner));
  }
  by_owner_.emplace(owner, std::move(contributions));
  return {};
}

std::optional<std::vector<UiContribution>> UiContributionRegistry::unregister_owner(const std::string& owner) {
  auto it = by_owner_.find(owner);
  if (it == by_owner_.end()) return std::nullopt;
  // The list must be moved out before the erase, which destroys the map node that holds it.
  auto removed = std::move(it->second);
  by_owner_.erase(it);
  return removed;
}

// Returns a copy, so the caller's list stays usable after the owner is unregistered.
std::vector<UiContribution> UiContributionRegistry::owned(const std::string& owner) const {
  auto it = by_owner_.find(owner);
  return it == by_owner_.end() ? std::vector<UiContribution>{} : it->second;
}

}  // namespace ui_contrib
