// The program on a test's home run as an agent against the project's own office engine: the scripted
// gateway program as the model, answering a list of replies and recording every request it gets; a model
// catalog on loopback; the project folder "proj" made in the home. run() starts one agent run in a
// session on the project and approves every card until it ends.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/headless.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace oxv::testing {

// What a run's session may do in the project: write to it, or only read it.
enum class QuillmarkSessionAccess { kWrite, kRead };

class QuillmarkAgentRun {
 public:
  // `replies` answer the model's requests in order, each recorded in `record`; `env` (NAME=VALUE) is
  // added to the program's environment after the gateway's settings.
  QuillmarkAgentRun(const TempHome& home, const oxv::Json& replies, const std::filesystem::path& record,
                    const std::vector<std::string>& env = {})
      : ws(home.root() / "proj") {
    constexpr const char* kCatalogPath = "/api/oxvantis/model-catalog";
    const std::filesystem::path script_path = home.root() / "script.json";
    write_file(script_path, oxv::json::compact(oxv::Json{{"replies", replies}}));
    gateway_ = std::make_unique<ScriptedGatewayProgram>(OXV_BINARY_DIR "/tests/scripted_gateway", script_path, record);
    catalog_.push(oxv::Json{{"path", kCatalogPath}, {"json", gateway_script::one_model_catalog()}, {"times", 100}});
    HeadlessAppOptions options;
    options.home = &home;
    options.env = gateway_script::headless_env(
        gateway_->base_url(), "http://127.0.0.1:" + std::to_string(catalog_.port()) + kCatalogPath, "tok-quillmark-e2e");
    options.env.insert(options.env.end(), env.begin(), env.end());
    app = std::make_unique<HeadlessApp>(options);
    app->ok("office_project_create", {{"parent", home.root().string()}, {"name", "proj"}});
  }

  // An agent run of `prompt` in a new session on the project, every card approved; its end. The
  // session's id is kept in `session_id`.
  oxv::Json run(const std::string& prompt, QuillmarkSessionAccess access = QuillmarkSessionAccess::kWrite) {
    oxv::Json args = {{"mode", "agent"}, {"workspace", ws.string()}};
    if (access == QuillmarkSessionAccess::kWrite) args["allowWrite"] = true;
    session_id = app->ok("office_session_create", args).value("id", "");
    const std::string run_id = app->ok("agent_run", {{"prompt", prompt}, {"sessionId", session_id}}).value("run_id", "");
    return app->done_approving(run_id);
  }

  // The model's stand-ins outlive the program, which goes first.
 private:
  std::unique_ptr<ScriptedGatewayProgram> gateway_;
  ScriptedGateway catalog_;

 public:
  const std::filesystem::path ws;
  std::unique_ptr<HeadlessApp> app;
  std::string session_id;
};

}  // namespace oxv::testing
