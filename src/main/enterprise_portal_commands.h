// The IPC commands of the enterprise portal: the signed-in user's enterprises, opening and closing an
// enterprise's administration portal window and the list of open portal windows. The start-up routine
// adds them to the dispatcher; they reach the orchestrator and the portal registered at start-up and
// open windows through the application handle.
#pragma once
#include <functional>
#include <map>
#include <string>

#include "account/enterprise_portal.h"
#include "main/dispatch.h"

namespace main_app {

void add_enterprise_portal_commands(std::map<std::string, CommandBody, std::less<>>& bodies);

// The application handle as the portal's window factory: windows open visible and focused, 1200 × 800.
class AppWindowFactory final : public enterprise_portal::WindowFactory {
 public:
  explicit AppWindowFactory(platform::AppHandle& app) : app_(app) {}
  bool has_window(std::string_view label) const override;
  oxv::Status focus_window(std::string_view label) override;
  oxv::Status create_window(const std::string& label, const std::string& title, const std::string& url,
                            const std::filesystem::path& data_dir, const std::string& secret) override;
  oxv::Status close_window(std::string_view label) override;

 private:
  platform::AppHandle& app_;
};

}  // namespace main_app
