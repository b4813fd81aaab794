// Elements a plugin adds to the web front end (a menu item, a page, a preview renderer for some file
// types, a panel of settings): the record as plugin and package manifests declare it, the checks every
// declaration and registration passes, and the registry of accepted contributions per owning plugin.
// Package manifests, plugin manifests and the plugin runtime (through its "ui.registry" service) use it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace ui_contrib {

enum class UiContributionKind { kMenuItem, kSettingsPanel, kPage, kPreviewRenderer };
const oxv::EnumWords<UiContributionKind>& enum_words(oxv::Of<UiContributionKind>);

// Read strictly: every key but required_permission is required and an unknown key is refused, so a
// manifest cannot smuggle fields past the checks below.
struct UiContribution {
  std::string schema_version;
  UiContributionKind kind = UiContributionKind::kMenuItem;
  std::string id;
  std::string label;
  std::string slot;
  std::optional<std::string> required_permission;  // left out when written while absent
  oxv::Json content;

  bool operator==(const UiContribution&) const = default;
};
const oxv::Record<UiContribution>& record_fields(oxv::Of<UiContribution>);

inline constexpr std::string_view kUiContributionSchema = "ui-contribution-v1";
// Limits that keep one plugin from flooding the front end.
inline constexpr std::size_t kMaxUiContributions = 128;
inline constexpr std::size_t kMaxUiIdentifierChars = 128;
inline constexpr std::size_t kMaxUiTextChars = 200;
inline constexpr std::size_t kMaxUiListItems = 128;
inline constexpr std::size_t kMaxUiTextDefaultChars = 4096;

// "menu_item" and so on.
std::string_view kind_word(UiContributionKind kind);
// The slot every contribution of the kind must name ("workspace.menu", "settings.plugins",
// "workspace.page", "workspace.preview").
std::string_view kind_slot(UiContributionKind kind);

// The first fault of one contribution, as "ui contribution <id> ..." texts.
oxv::Status validate_ui_contribution(const UiContribution& contribution);
// At most 128 contributions (counted before any is checked), each valid, ids distinct.
oxv::Status validate_ui_contribution_set(const std::vector<UiContribution>& contributions);

// Accepted contributions by owning plugin id. It has no lock: its holder serialises access.
class UiContributionRegistry {
 public:
  // Stores a valid, non-empty list under an owner that has none yet; an empty list stores nothing.
  // Errors: "ui contribution owner id must not be empty", the set's first fault, "ui contributions are
  // already registered by <owner>" (the stored list is kept: an owner unregisters before it re-registers).
  oxv::Status register_owner(const std::string& owner, std::vector<UiContribution> contributions);
  // The owner's list, now removed; none when it had nothing.
  std::optional<std::vector<UiContribution>> unregister_owner(const std::string& owner);
  // The owner's list; empty when none.
  std::vector<UiContribution> owned(const std::string& owner) const;
  // Every owner's list, by owner id.
  const std::map<std::string, std::vector<UiContribution>, std::less<>>& all() const { return by_owner_; }

 private:
  std::map<std::string, std::vector<UiContribution>, std::less<>> by_owner_;
};

}  // namespace ui_contrib
