/*
 * Binds the commands for a session's references and for the template library to the office store,
 * and analyses a presentation template with the options a user chose. The plain commands read
 * their arguments, make one store call and return the resulting list as JSON. The template
 * analysis takes more steps: it probes the file with default options to learn its layouts, checks
 * the wanted options against them, probes again with these options and then stores options and
 * report on the reference. The store is written last, so a refused option leaves the earlier
 * configuration in place.
 */
#include "main/reference_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "main/arg_utils.h"
#include "office_store/conversation_input.h"
#include "office_store/reference.h"
#include "office_store/template_library.h"
#include "pptx_gen/template/probe.h"

namespace main_app {

namespace {

// Common ending of the list commands, whatever the item type: a store error is passed on
// unchanged, and a list is converted item by item.
template <class T>
oxv::Result<oxv::Json> reference_reply(const oxv::Result<std::vector<T>>& items) {
  if (!items) return oxv::fail(items.error());
  return json_list(*items);
}

// Both probes get this same width and height, a ratio of 16 to 9, so the check of the layouts and
// the final report rest on one canvas.
constexpr int64_t kProbeCanvasCx = 12192000;
constexpr int64_t kProbeCanvasCy = 6858000;

// The analysis of a template reference, checked against the options the user chose and stored on it.
oxv::Result<oxv::Json> office_template_probe(const CommandCall& call) {
  OXV_TRY(const std::string session_id, arg<std::string>(call, "sessionId"));
  OXV_TRY(const std::string reference_id, arg<std::string>(call, "referenceId"));
  // Taken as raw JSON, so a wrongly typed option does not fail here but is judged field by field
  // below.
  OXV_TRY(const oxv::Json options, arg<oxv::Json>(call, "options"));
  OXV_TRY(const auto reference, office_store::office_reference_get(session_id, reference_id));
  // Checked before the file is probed: a plain reference has to be promoted to a template first.
  if (reference.purpose != "template") return oxv::fail("只能分析已提升为模板的 PPTX/POTX");
  // This first probe uses default options because its purpose is to find out which layouts exist;
  // its result is not stored.
  OXV_TRY(const oxv::Json first,
          pptx_gen::tmpl::probe(reference.path, pptx_gen::tmpl::TemplateOptions{}, kProbeCanvasCx, kProbeCanvasCy));

  // Anything but an object becomes a null pointer, so the readers below do not look for keys in an
  // array or a text.
  const oxv::Json* object = options.is_object() ? &options : nullptr;
  std::string mode = "brand";
  // A mode that is missing, blank or not a text leaves "brand" in place, while " Strict " is read
  // as "strict". A text that names no known mode is refused below and does not fall back.
  if (const oxv::Json* value = json_member(object, "mode"); value && value->is_string()) {
    const std::string_view trimmed = oxv::text::trim(value->get_ref<const std::string&>());
    if (!trimmed.empty()) mode = oxv::text::ascii_lower(trimmed);
  }
  if (mode != "brand" && mode != "strict" && mode != "clone") return oxv::fail("模板模式只支持 brand、strict 或 clone");
  // Only the JSON value true switches a flag on; 1 and "true" count as off.
  auto flag = [&](std::string_view key) {
    const oxv::Json* value = json_member(object, key);
    return value && value->is_boolean() && value->get<bool>();
  };
  pptx_gen::tmpl::TemplateOptions parsed;
  parsed.cover_layout = arg_trimmed_string(object, "cover_layout");
  parsed.section_layout = arg_trimmed_string(object, "section_layout");
  parsed.content_layout = arg_trimmed_string(object, "content_layout");
  parsed.closing_layout = arg_trimmed_string(object, "closing_layout");
  parsed.page_sequence = flag("page_sequence");
  // The mode "clone" wins over an explicit false for clone_slides. The reverse does not hold:
  // {"mode": "brand", "clone_slides": true} clones slides but keeps the mode "brand".
  parsed.clone_slides = mode == "clone" || flag("clone_slides");
  parsed.strict = mode == "strict";

  // Rebuilt from the parsed values, so what is stored and returned is the normalised form: unknown
  // keys are dropped, the mode is in lower case and both flags are always present.
  oxv::Json chosen = oxv::Json::object();
  chosen["mode"] = mode;
  chosen["page_sequence"] = parsed.page_sequence;
  chosen["clone_slides"] = parsed.clone_slides;
  // The entries point into parsed, which must stay in place while they are used. Their order must
  // match the display names in kinds below, since the two arrays are paired by index.
  const std::pair<const char*, const std::optional<std::string>*> layouts[] = {
      {"cover_layout", &parsed.cover_layout},
      {"section_layout", &parsed.section_layout},
      {"content_layout", &parsed.content_layout},
      {"closing_layout", &parsed.closing_layout}};
  // A layout that was not chosen gets no key at all, not a null.
  for (const auto& [key, value] : layouts)
    if (*value) chosen[key] = **value;

  const char* kinds[] = {"封面", "章节", "正文", "收尾"};
  const oxv::Json* known = json_member(&first, "layouts");
  // With just content_layout set, rounds 0, 1 and 3 are skipped and round 2 checks it, naming it
  // by kinds[2] if it is not found.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& wanted = *layouts[i].second;
    if (!wanted) continue;
    // Stays false when the probe reports no layout array, so a chosen layout is then refused. A
    // match needs the exact text, in either the layout or the name of an entry; an entry lacking
    // one of these keys yields null there, which equals no text.
    bool found = false;
    if (known && known->is_array())
      for (const auto& layout : *known)
        found = found || layout.value("layout", oxv::Json()) == *wanted || layout.value("name", oxv::Json()) == *wanted;
    if (!found) return oxv::fail(fmt::format("{} 版式不存在于当前模板: {}", kinds[i], *wanted));
  }
  // Probed again because the report has to reflect the chosen options; the first one was made
  // without them.
  OXV_TRY(oxv::Json report, pptx_gen::tmpl::probe(reference.path, parsed, kProbeCanvasCx, kProbeCanvasCy));
  if (mode == "strict") {
    const oxv::Json* strict = json_member(&report, "strict_placeholders");
    const oxv::Json* supported = json_member(strict, "supported");
    // A report without this value is refused just like one that says false, so strict mode needs
    // an explicit true from the second probe.
    if (!supported || *supported != true) return oxv::fail("当前正文版式没有可继承的正文占位符，不能启用 strict");
  }
  // Comes before the moves below, since the store needs the options and the report as well as the
  // reply.
  OXV_TRY(const auto references, office_store::office_template_configure(session_id, reference_id, chosen, report));
  oxv::Json reply = oxv::Json::object();
  reply["report"] = std::move(report);
  reply["options"] = std::move(chosen);
  reply["references"] = json_list(references);
  return reply;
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
    // May be left out; the store then gets an empty optional and not an empty text.
    OXV_TRY(auto purpose, arg<std::optional<std::string>>(call, "purpose"));
    return reference_reply(office_store::office_reference_attach_with_purpose(session_id, paths, std::move(purpose)));
  };
  bodies["conversation_file_import"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(std::string session_id, arg<std::string>(call, "sessionId"));
    OXV_TRY(std::string name, arg<std::string>(call, "name"));
    OXV_TRY(std::string content, arg<std::string>(call, "contentBase64"));
    // The texts are moved into the task, which spares a copy of the file content and lets the task
    // own them. The handler still waits for the outcome in join.
    auto joined = oxv::runtime::spawn_blocking([session_id = std::move(session_id), name = std::move(name),
                                                content = std::move(content)]() {
                    return office_store::conversation_file_import(session_id, name, content);
                  }).join();
    // This command answers a failed join with the runtime's text alone.
    if (!joined) return oxv::fail(joined.error());
    // Two results are nested here: the outer one told whether the task finished, the inner one
    // carries the store's own error or the list.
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

  // Takes no session id, as deleting a library template does; importing, using and promoting name
  // a session.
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
  // Bound directly, since the function already takes the call and returns a JSON result.
  bodies["office_template_probe"] = office_template_probe;
}

}  // namespace main_app
