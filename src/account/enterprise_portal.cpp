#include "account/enterprise_portal.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "account/cloud_config.h"
#include "common/clock.h"
#include "common/lock.h"
#include "common/text.h"
#include "common/url.h"
#include "common/url_redaction.h"

namespace enterprise_portal {

// Outside the anonymous namespace: EnterprisePortal::State, which has external linkage, holds these.
struct PortalEntry {
  uint64_t enterprise_id = 0;
  std::string enterprise_code;
  std::string window_label;
  uint64_t opened_at_unix_ms = 0;
};

namespace {

// One folder level with mode 0700: made when missing; an existing one must be a real folder (a link
// planted in its place is refused, so the window's data never lands elsewhere).
oxv::Status portal_private_folder(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return oxv::fail(fmt::format("failed to create enterprise portal data folder: {}",
                                 std::system_category().message(errno)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return oxv::fail(fmt::format("failed to create enterprise portal data folder: {}",
                                 std::system_category().message(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return oxv::fail("failed to create enterprise portal data folder: not a folder");
  if (info.st_uid != ::geteuid()) {
    return oxv::fail("failed to create enterprise portal data folder: owned by another user");
  }
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return oxv::fail(fmt::format("failed to restrict enterprise portal data folder: {}",
                                 std::system_category().message(errno)));
  }
  return {};
}

oxv::Status portal_data_folder(const std::filesystem::path& home, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return oxv::fail("failed to create enterprise portal data folder: " + ec.message());
  OXV_TRY_VOID(portal_private_folder(dir.parent_path()));
  return portal_private_folder(dir);
}

// The sign-on answer must be usable before a window is opened with it: a token, and an address the
// window may load (a web page, not a local file or a script).
oxv::Status portal_check_sso(const account_gateway::EnterpriseSso& sso) {
  if (sso.sso_token.empty()) return oxv::fail("enterprise_sso_invalid: empty token");
  auto url = oxv::url::Url::parse(sso.sso_url);
  if (!url || (url->scheme() != "https" && url->scheme() != "http") || !url->has_host()) {
    return oxv::fail("enterprise_sso_invalid: url is not an http(s) address");
  }
  return {};
}

// The token's first characters, never more than half of it, so a short token is never shown whole.
std::string portal_token_prefix(std::string_view token) {
  const std::size_t shown = std::min(kTokenPrefixChars, oxv::text::char_count(token) / 2);
  return oxv::text::to_valid_utf8(oxv::text::first_chars(token, shown));
}

}  // namespace

struct EnterprisePortal::State {
  explicit State(std::optional<std::filesystem::path> home) : app_home(std::move(home)) {}

  const std::optional<std::filesystem::path> app_home;
  // Used also when a holder was unwound: every change to it is a single insert or erase.
  oxv::Mutex<std::vector<PortalEntry>> windows{"enterprise portal"};
};

oxv::Json EnterpriseIdentityView::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["enterprise_id"] = enterprise_id;
  out["enterprise_code"] = enterprise_code;
  out["enterprise_display_name"] = enterprise_display_name;
  out["role"] = role;
  out["brand_logo_url"] = oxv::json::or_null(brand_logo_url);
  out["brand_color"] = oxv::json::or_null(brand_color);
  out["window_open"] = window_open;
  return out;
}

oxv::Json OpenPortalResult::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["enterprise_id"] = enterprise_id;
  out["enterprise_code"] = enterprise_code;
  out["window_label"] = window_label;
  out["sso_token_prefix"] = sso_token_prefix;
  out["sso_url_redacted"] = sso_url_redacted;
  out["expires_at_unix_ms"] = expires_at_unix_ms;
  return out;
}

oxv::Json EnterprisePortalWindow::to_json_value() const {
  oxv::Json out = oxv::Json::object();
  out["enterprise_id"] = enterprise_id;
  out["enterprise_code"] = enterprise_code;
  out["window_label"] = window_label;
  out["opened_at_unix_ms"] = opened_at_unix_ms;
  return out;
}

std::string window_label(uint64_t enterprise_id) {
  return std::string(kWindowLabelPrefix) + std::to_string(enterprise_id);
}

bool is_admin_role(std::string_view role) {
  const std::string lowered = oxv::text::ascii_lower(oxv::text::trim(role));
  return lowered == "admin" || lowered == "owner";
}

EnterprisePortal::EnterprisePortal() : EnterprisePortal(cloud_config::app_home()) {}

EnterprisePortal::EnterprisePortal(std::optional<std::filesystem::path> app_home)
    : state_(std::make_shared<State>(std::move(app_home))) {}

oxv::Result<std::vector<EnterpriseIdentityView>> EnterprisePortal::list_identities(
    const std::shared_ptr<account_gateway::AccountGateway>& gateway,
    const account_gateway::GatewayAccountSession& session) const {
  std::vector<EnterpriseIdentityView> out;
  if (!gateway) return out;
  OXV_TRY(const auto identities, gateway->enterprise_identities(session));
  auto table = state_->windows.lock_ignoring_poison();
  for (const auto& identity : identities) {
    EnterpriseIdentityView view;
    view.enterprise_id = identity.enterprise_id;
    view.enterprise_code = identity.enterprise_code;
    view.enterprise_display_name = identity.enterprise_display_name;
    view.role = identity.role;
    view.brand_logo_url = identity.brand_logo_url;
    view.brand_color = identity.brand_color;
    view.window_open = std::any_of(table->begin(), table->end(),
                                   [&](const PortalEntry& e) { return e.enterprise_id == identity.enterprise_id; });
    out.push_back(std::move(view));
  }
  return out;
}

oxv::Result<OpenPortalResult> EnterprisePortal::open(WindowFactory& windows,
                                                     const std::shared_ptr<account_gateway::AccountGateway>& gateway,
                                                     const account_gateway::GatewayAccountSession& session,
                                                     uint64_t enterprise_id) const {
  if (!gateway) return oxv::fail(account_gateway::kServiceUnavailable);
  OXV_TRY(const auto identities, gateway->enterprise_identities(session));
  const auto identity = std::find_if(identities.begin(), identities.end(),
                                     [&](const auto& i) { return i.enterprise_id == enterprise_id; });
  if (identity == identities.end() || !is_admin_role(identity->role)) return oxv::fail(std::string(kNotAdmin));

  OXV_TRY(const account_gateway::EnterpriseSso sso, gateway->enterprise_sso(session, enterprise_id));
  OXV_TRY_VOID(portal_check_sso(sso));
  if (!state_->app_home) return oxv::fail("failed to create enterprise portal data folder: no application home");
  const std::string label = window_label(enterprise_id);
  const std::filesystem::path data_dir =
      *state_->app_home / std::string(kDataFolderName) / std::to_string(enterprise_id);
  OXV_TRY_VOID(portal_data_folder(*state_->app_home, data_dir));

  // The shell is asked outside the table's lock: a window event it delivers may need the table.
  if (windows.has_window(label)) {
    (void)windows.focus_window(label);
  } else {
    const std::string title = identity->enterprise_display_name.empty() ? identity->enterprise_code
                                                                        : identity->enterprise_display_name;
    OXV_TRY_VOID(windows.create_window(label, title, sso.sso_url, data_dir, sso.sso_token));
  }
  {
    auto table = state_->windows.lock_ignoring_poison();
    auto entry = std::find_if(table->begin(), table->end(),
                              [&](const PortalEntry& e) { return e.enterprise_id == enterprise_id; });
    if (entry == table->end()) {
      table->push_back({enterprise_id, identity->enterprise_code, label, oxv::clock::now_ms()});
    } else {
      entry->enterprise_code = identity->enterprise_code;
    }
  }

  OpenPortalResult result;
  result.enterprise_id = enterprise_id;
  result.enterprise_code = identity->enterprise_code;
  result.window_label = label;
  result.sso_token_prefix = portal_token_prefix(sso.sso_token);
  const std::vector<std::string> secrets = {sso.sso_token};
  result.sso_url_redacted = oxv::redaction::redact_url_with_secrets(sso.sso_url, secrets);
  result.expires_at_unix_ms = sso.expires_at_unix_ms;
  return result;
}

oxv::Status EnterprisePortal::close(WindowFactory& windows, std::string_view enterprise_code) const {
  std::string label;
  {
    auto table = state_->windows.lock_ignoring_poison();
    auto entry = std::find_if(table->begin(), table->end(),
                              [&](const PortalEntry& e) { return e.enterprise_code == enterprise_code; });
    if (entry == table->end()) return oxv::fail(std::string(kWindowNotFound));
    label = entry->window_label;
    table->erase(entry);
  }
  // A window the user closed meanwhile is gone already; the entry is forgotten either way.
  if (windows.has_window(label)) (void)windows.close_window(label);
  return {};
}

std::vector<EnterprisePortalWindow> EnterprisePortal::snapshot() const {
  std::vector<EnterprisePortalWindow> out;
  auto table = state_->windows.lock_ignoring_poison();
  for (const auto& entry : *table) {
    out.push_back({entry.enterprise_id, entry.enterprise_code, entry.window_label, entry.opened_at_unix_ms});
  }
  return out;
}

void EnterprisePortal::handle_window_closed(std::string_view label) const {
  auto table = state_->windows.lock_ignoring_poison();
  std::erase_if(*table, [&](const PortalEntry& e) { return e.window_label == label; });
}

}  // namespace enterprise_portal
