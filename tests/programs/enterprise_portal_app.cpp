// The product's start-up with an account service in the process, for the end-to-end tests of the
// enterprise portal (the product has no account service, so it can open no portal).
//   enterprise_portal_app --headless --portal-script FILE
// The account service reads FILE at every call, so a test changes its answers between calls:
//   {"identities": [EnterpriseIdentity...] | "identities_error": TEXT,
//    "sso": {"<enterprise id>": {"sso_token", "sso_url", "expires_at_unix_ms"} | {"error": TEXT}}}
// The calls it received are appended to FILE + ".calls", one line each: the operation, the session's user
// id and the enterprise id (never the session token).
// Commands of its own, in front of the product's:
//   "fixture_set_pending_focus_task" {"taskId"} -> null, with the task id in the pending focus slot
//   "fixture_set_notify_task" {"taskId"} -> null, with the task id in the cloud bot's notification state
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "account/account_gateway.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/runtime.h"
#include "main/app.h"
#include "main/bot_context.h"
#include "main/focus_request.h"
#include "main/startup.h"
#include "platform/shell.h"
#include "support/product_fixture.h"

namespace {

using account_gateway::EnterpriseIdentity;
using account_gateway::EnterpriseSso;
using account_gateway::GatewayAccountSession;

std::optional<std::string> portal_app_text(const oxv::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class ScriptedAccountGateway final : public account_gateway::AccountGateway {
 public:
  explicit ScriptedAccountGateway(std::string script) : script_(std::move(script)) {}

  oxv::Result<account_gateway::RefreshOutcome> refresh(const GatewayAccountSession&) override {
    return oxv::fail("refresh is not scripted");
  }

  oxv::Result<std::vector<EnterpriseIdentity>> enterprise_identities(const GatewayAccountSession& session) override {
    record("enterprise_identities", session, std::nullopt);
    OXV_TRY(const oxv::Json script, load());
    if (auto error = portal_app_text(script, "identities_error")) return oxv::fail(*error);
    std::vector<EnterpriseIdentity> out;
    for (const auto& item : script.value("identities", oxv::Json::array())) {
      EnterpriseIdentity identity;
      identity.enterprise_id = item.value("enterprise_id", uint64_t{0});
      identity.enterprise_code = item.value("enterprise_code", std::string());
      identity.enterprise_display_name = item.value("enterprise_display_name", std::string());
      identity.role = item.value("role", std::string());
      identity.brand_logo_url = portal_app_text(item, "brand_logo_url");
      identity.brand_color = portal_app_text(item, "brand_color");
      out.push_back(std::move(identity));
    }
    return out;
  }

  oxv::Result<EnterpriseSso> enterprise_sso(const GatewayAccountSession& session, uint64_t enterprise_id) override {
    record("enterprise_sso", session, enterprise_id);
    OXV_TRY(const oxv::Json script, load());
    const oxv::Json sso = script.value("sso", oxv::Json::object());
    auto it = sso.find(std::to_string(enterprise_id));
    if (it == sso.end()) return oxv::fail("enterprise sso is not scripted");
    if (auto error = portal_app_text(*it, "error")) return oxv::fail(*error);
    EnterpriseSso out;
    out.sso_token = it->value("sso_token", std::string());
    out.sso_url = it->value("sso_url", std::string());
    out.expires_at_unix_ms = it->value("expires_at_unix_ms", uint64_t{0});
    return out;
  }

 private:
  oxv::Result<oxv::Json> load() const {
    auto text = oxv::fs::read_file(script_, std::size_t{64} << 20);
    if (!text) return oxv::fail("portal script unreadable");
    return oxv::json::parse(*text);
  }

  void record(const char* operation, const GatewayAccountSession& session, std::optional<uint64_t> enterprise_id) {
    std::lock_guard lock(mutex_);
    std::ofstream out(script_ + ".calls", std::ios::app);
    oxv::Json line = {{"operation", operation}, {"user_id", session.user_id}};
    line["enterprise_id"] = enterprise_id ? oxv::Json(*enterprise_id) : oxv::Json(nullptr);
    out << oxv::json::compact(line) << '\n';
  }

  std::string script_;
  std::mutex mutex_;
};

std::string portal_app_script(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "--portal-script");
  if (it == args.end() || std::next(it) == args.end()) return {};
  return *std::next(it);
}

bool portal_app_command(platform::AppHandle&, platform::Invocation& call) {
  const std::string task = call.args().value("taskId", std::string());
  if (call.command() == "fixture_set_pending_focus_task") {
    main_app::set_pending_focus_task(task);
  } else if (call.command() == "fixture_set_notify_task") {
    main_app::bot_notify_state().lock_ignoring_poison()->task_id = task;
  } else {
    return false;
  }
  call.resolve(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  spdlog::set_default_logger(spdlog::stderr_color_mt("enterprise_portal_app"));
  oxv::runtime::set_current_thread_name("main");
  main_app::install_crash_hook();
  main_app::RunOptions options;
  options.account_gateway = std::make_shared<ScriptedAccountGateway>(portal_app_script(args));
  int status = main_app::run_startup_guarded([&]() -> oxv::Result<int> {
    // Never destroyed, as in the product: work still finishing emits through it while the program ends.
    auto* shell = new oxv::testing::FrontCommandShell(platform::make_headless_shell(args), portal_app_command);
    return main_app::run(*shell, options);
  });
  std::fflush(nullptr);
  ::_exit(status);
}
