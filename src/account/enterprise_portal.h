// The administration portals of the user's enterprises, each in a window of its own: the enterprises the
// account service lists for the signed-in user, opening a portal through a single sign-on (only for an
// enterprise the user administers), closing it, and the table of open portal windows. One instance per
// process, registered among the shared values at start-up; copies share the table. The enterprise IPC
// commands and the shell's window-closed handling are the callers.
//
// Window labels and data folders are made from the numeric enterprise id alone ("enterprise-portal-12",
// "<home>/enterprise-portal/12"), so a code the account service sends never becomes part of a path.
// The sign-on token and the address that carries it go only to the window: replies hold the token's
// first characters and the address with its secrets masked.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_gateway.h"
#include "common/json.h"
#include "common/result.h"

namespace enterprise_portal {

inline constexpr std::string_view kWindowLabelPrefix = "enterprise-portal-";
inline constexpr std::string_view kDataFolderName = "enterprise-portal";
inline constexpr std::string_view kNotAdmin = "not_an_enterprise_admin";
inline constexpr std::string_view kWindowNotFound = "window_not_found";
// How many characters of the sign-on token a reply shows (never more than half the token).
inline constexpr std::size_t kTokenPrefixChars = 6;

struct EnterpriseIdentityView {
  uint64_t enterprise_id = 0;
  std::string enterprise_code;
  std::string enterprise_display_name;
  std::string role;
  std::optional<std::string> brand_logo_url;
  std::optional<std::string> brand_color;
  bool window_open = false;

  // Keys in field order; the brand fields are null when absent.
  oxv::Json to_json_value() const;
};

struct OpenPortalResult {
  uint64_t enterprise_id = 0;
  std::string enterprise_code;
  std::string window_label;
  std::string sso_token_prefix;
  std::string sso_url_redacted;
  uint64_t expires_at_unix_ms = 0;

  oxv::Json to_json_value() const;
};

struct EnterprisePortalWindow {
  uint64_t enterprise_id = 0;
  std::string enterprise_code;
  std::string window_label;
  uint64_t opened_at_unix_ms = 0;

  oxv::Json to_json_value() const;
};

// How the portal reaches the shell's windows; the application handle stands behind it.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  virtual bool has_window(std::string_view label) const = 0;
  virtual oxv::Status focus_window(std::string_view label) = 0;
  // Opens a window showing `url`, its web data kept in `data_dir`; `secret` is the part of the address
  // the shell must never show.
  virtual oxv::Status create_window(const std::string& label, const std::string& title, const std::string& url,
                                    const std::filesystem::path& data_dir, const std::string& secret) = 0;
  virtual oxv::Status close_window(std::string_view label) = 0;
};

// "enterprise-portal-" + the decimal id.
std::string window_label(uint64_t enterprise_id);

// Whether a role administers its enterprise: "admin" or "owner", in any ASCII case.
bool is_admin_role(std::string_view role);

class EnterprisePortal {
 public:
  // An empty table; data folders go under the application home. Never fails.
  EnterprisePortal();
  // The same with data folders under `app_home` (none: opening fails, as there is nowhere to keep them).
  explicit EnterprisePortal(std::optional<std::filesystem::path> app_home);

  // The user's enterprises, each marked with whether its portal window is open. No account service:
  // an empty list. The service's error text otherwise.
  oxv::Result<std::vector<EnterpriseIdentityView>> list_identities(
      const std::shared_ptr<account_gateway::AccountGateway>& gateway,
      const account_gateway::GatewayAccountSession& session) const;

  // Refuses an enterprise the user does not administer ("not_an_enterprise_admin"), asks the account
  // service for a sign-on, makes the window's data folder (mode 0700) and opens the window, or focuses
  // it when it is open already. No account service: kServiceUnavailable.
  oxv::Result<OpenPortalResult> open(WindowFactory& windows,
                                     const std::shared_ptr<account_gateway::AccountGateway>& gateway,
                                     const account_gateway::GatewayAccountSession& session,
                                     uint64_t enterprise_id) const;

  // Forgets the portal window of that enterprise code and closes it; "window_not_found" when none is
  // open.
  oxv::Status close(WindowFactory& windows, std::string_view enterprise_code) const;

  // The open portal windows in the order they were opened. Never fails.
  std::vector<EnterprisePortalWindow> snapshot() const;

  // A window closed: its entry, if any, is forgotten. Never fails.
  void handle_window_closed(std::string_view label) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace enterprise_portal
