#include "main/reference_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "office_store/conversation_input.h"
#include "office_store/reference.h"
#include "office_store/template_library.h"

namespace main_app {

namespace {

template <class T>
oxv::Result<oxv::Json> reference_reply(const oxv::Result<std::vector<T>>& items) {
  if (!items) return oxv::fail(items.error());
  return json_list(*items);
}

}  // namespace

void add_reference_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["office_references"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    return reference_reply(office_store::office_references(session_id));
  };
  bodies["office_reference_attach"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto paths, arg<std::vector<std::string>>(call, "paths"));
    OXV_TRY(auto purpose, arg<std::optional<std::string>>(call, "purpose"));
    return reference_reply(office_store::office_reference_attach_with_purpose(session_id, paths, std::move(purpose)));
  };
  bodies["conversation_file_import"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(std::string name, arg<std::string>(call, "name"));
    OXV_TRY(std::string content, arg<std::string>(call, "contentBase64"));
    auto joined = oxv::runtime::spawn_blocking([session_id = std::move(session_id), name = std::move(name),
                                                content = std::move(content)]() {
                    return office_store::conversation_file_import(session_id, name, content);
                  }).join();
    // This command answers a failed join with the runtime's text alone.
    if (!joined) return oxv::fail(joined.error());
    return reference_reply(*joined);
  };
  bodies["conversation_clipboard_files"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    OXV_TRY(const auto paths, conversation_input::clipboard_files());
    return oxv::Json(paths);
  };
  bodies["office_reference_delete"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string reference_id, arg<std::string>(call, "referenceId"));
    return reference_reply(office_store::office_reference_delete(session_id, reference_id));
  };
  bodies["office_reference_promote_template"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string reference_id, arg<std::string>(call, "referenceId"));
    return reference_reply(office_store::office_reference_promote_template(session_id, reference_id));
  };

  bodies["office_templates"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return reference_reply(office_store::office_templates());
  };
  bodies["office_template_import"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const auto paths, arg<std::vector<std::string>>(call, "paths"));
    return reference_reply(office_store::office_template_import(session_id, paths));
  };
  bodies["office_template_use"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string template_id, arg<std::string>(call, "templateId"));
    return reference_reply(office_store::office_template_use(session_id, template_id));
  };
  bodies["office_template_promote"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(const std::string reference_id, arg<std::string>(call, "referenceId"));
    return reference_reply(office_store::office_template_promote(session_id, reference_id));
  };
  bodies["office_template_delete"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string template_id, arg<std::string>(call, "templateId"));
    return reference_reply(office_store::office_template_delete(template_id));
  };
}

}  // namespace main_app
