// The template analysis of a session's template reference through `oxvantis --headless`: the report of a
// small template with its keys in order, the chosen options checked and stored, and the load error of a
// template file that is gone.
#include <gtest/gtest.h>

#include <filesystem>

#include "pptx-core/pptx_gen/pptx_test_office.h"
#include "pptx-core/pptx_gen/template/template_package.h"
#include "support/headless.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

// Creates the parent folders first, so a caller can name a folder that does not exist yet, and
// hands the path back so that writing and naming the template fit in one expression.
fs::path write_template(const fs::path& path) {
  template_test::TemplatePackage pkg = template_test::cover_and_content_package();
  fs::create_directories(path.parent_path());
  pptx_test::write_file(path, pkg.bytes());
  return path;
}

}  // namespace

TEST(TemplateProbeCommand, ReportsStoresAndRefuses) {
  oxv::testing::HeadlessApp app;
  ASSERT_TRUE(app.started());
  const fs::path tpl = write_template(app.home().root() / "in" / "brand.potx");
  const std::string session = app.ok("office_session_create", {{"mode", "agent"}}).value("id", "");
  Json refs = app.ok("office_reference_attach", {{"sessionId", session}, {"paths", {tpl.string()}}, {"purpose", "template"}});
  // Fatal on purpose: refs[0] is read next and would be out of range on an empty reply.
  ASSERT_EQ(refs.size(), 1u) << refs;
  const std::string reference = refs[0].value("id", "");

  // The mode is sent with spaces around it and a capital letter, and content_layout is sent by its
  // display name, so the reply shows what the command normalises.
  Json reply = app.ok("office_template_probe", {{"sessionId", session}, {"referenceId", reference},
                                                {"options", {{"mode", " Strict "}, {"content_layout", "Title and Content"}}}});
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply["report"].items()) keys.push_back(key);
  // A vector comparison pins the order of the keys as well as their presence; a new report key has
  // to be added here in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "path", "title", "slide_count", "source_slides", "source_canvas",
                                            "rescaled", "masters", "media_count", "layouts", "selection",
                                            "strict_placeholders", "title_char_budget", "brand", "warnings"}));
  EXPECT_EQ(reply["report"]["schema"], "oxvantis.template_profile.v1");
  EXPECT_EQ(reply["report"]["slide_count"], 2);
  // The layout chosen by name, "Title and Content", is reported as the part that holds it.
  EXPECT_EQ(reply["report"]["selection"]["content"], "slideLayout2.xml");
  EXPECT_EQ(reply["report"]["strict_placeholders"]["supported"], true);
  // " Strict " comes back as "strict". The two flags were not sent and appear as false, while
  // cover_layout, also not sent, has no key at all.
  EXPECT_EQ(reply["options"], (Json{{"mode", "strict"}, {"page_sequence", false}, {"clone_slides", false},
                                   {"content_layout", "Title and Content"}}));
  ASSERT_EQ(reply["references"].size(), 1u);

  EXPECT_EQ(app.err("office_template_probe", {{"sessionId", session}, {"referenceId", reference}, {"options", {{"mode", "wild"}}}}),
            "模板模式只支持 brand、strict 或 clone");
  EXPECT_EQ(app.err("office_template_probe",
                    {{"sessionId", session}, {"referenceId", reference}, {"options", {{"cover_layout", "Nope"}}}}),
            "封面 版式不存在于当前模板: Nope");

  // The path is taken from the attach reply because the load error quotes that path. The removal
  // has to come last, since the probes above need the file.
  const std::string stored_path = refs[0].value("path", "");
  fs::remove(stored_path);
  EXPECT_EQ(app.err("office_template_probe", {{"sessionId", session}, {"referenceId", reference}, {"options", nullptr}}),
            "open template \"" + stored_path + "\": No such file or directory");
}
