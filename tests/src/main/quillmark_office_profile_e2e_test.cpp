// LibreOffice conversions of the project's own office engine in an agent run through `oxvantis
// --headless`: the scripted gateway as the model asks `quillmark_write` for two conversions in one turn;
// both are made by the LibreOffice the slide renders resolve (a stand-in soffice first on PATH is never
// started), on a profile the program keeps prepared in its private area.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/settings.h"
#include "support/headless.h"
#include "support/quillmark_agent_run.h"
#include "support/quillmark_engine.h"
#include "support/scripted_gateway.h"
#include "support/test_files.h"

namespace {

namespace qop_fs = std::filesystem;
using oxv::Json;
namespace qop_script = oxv::testing::gateway_script;

// The kept profile folders of the program's instance areas in `home`.
std::vector<qop_fs::path> qop_kept_slots(const oxv::testing::TempHome& home) {
  std::vector<qop_fs::path> slots;
  std::error_code ec;
  for (const auto& area : qop_fs::directory_iterator(home.runtime_dir() / "oxvantis" / "instances", ec)) {
    std::error_code inner;
    for (const auto& slot : qop_fs::directory_iterator(area.path() / "office-profile", inner)) slots.push_back(slot.path());
  }
  return slots;
}

TEST(QuillmarkOfficeProfileEndToEnd, TwoConversionsOfOneTurnUseTheResolvedLibreOfficeOnAKeptProfile) {
  (void)oxv::testing::quillmark_engine_pack();
  if (!oxv::process::find_in_path("soffice"))
    FAIL() << "LibreOffice is needed: apt-get install libreoffice-writer-nogui";
  oxv::testing::TempHome home;
  const qop_fs::path bin = home.root() / "bin";
  const qop_fs::path started = home.root() / "stand-in-started";
  oxv::testing::write_file(bin / "soffice", "#!/bin/sh\ncase \"$1\" in --version|-v) exit 1;; esac\necho \"$@\" >> '" + started.string() + "'\nexit 1\n");
  qop_fs::permissions(bin / "soffice", qop_fs::perms(0755));

  const qop_fs::path record = home.root() / "requests.jsonl";
  const Json replies = Json::array(
      {qop_script::tool_calls({{"quillmark_write", {{"action", "convert"}, {"file", "north.docx"}, {"to", "pdf"}}},
                               {"quillmark_write", {{"action", "convert"}, {"file", "south.docx"}, {"to", "pdf"}}}},
                              "w"),
       qop_script::text_stream({"转好了"})});
  oxv::testing::QuillmarkAgentRun r(
      home, replies, record,
      {"PATH=" + bin.string() + ":" + oxv::settings::get("PATH").value_or("/usr/bin:/bin"), "OXVANTIS_SOFFICE="});
  const qop_fs::path& ws = r.ws;
  for (const auto& [name, text] : {std::pair{"north", "Northern harbour wall"}, std::pair{"south", "Southern ferry berth"}})
    oxv::testing::python_check("import sys, docx\nd = docx.Document()\nd.add_paragraph(sys.argv[2])\nd.save(sys.argv[1])\n",
                               {(ws / (std::string(name) + ".docx")).string(), text});
  const Json done = r.run("把两份文件转成 PDF");
  EXPECT_EQ(done["reply"], "转好了") << done;

  const auto results = oxv::testing::recorded_tool_results(record, 1);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& [id, content] : results) {
    const Json result = Json::parse(content, nullptr, false);
    EXPECT_EQ(result.is_object() ? result.value("ok", false) : false, true) << id << ": " << content;
  }
  EXPECT_NE(oxv::testing::pdf_text(ws / "north.pdf").find("Northern harbour wall"), std::string::npos);
  EXPECT_NE(oxv::testing::pdf_text(ws / "south.pdf").find("Southern ferry berth"), std::string::npos);
  EXPECT_FALSE(qop_fs::exists(started)) << "the stand-in ran: " << oxv::testing::read_file_or_missing(started);

  // The program is still running: its private area holds the prepared profiles the engine used.
  const std::vector<qop_fs::path> slots = qop_kept_slots(home);
  ASSERT_FALSE(slots.empty());
  for (const auto& slot : slots) {
    EXPECT_TRUE(slot.filename() == "slot-0" || slot.filename() == "slot-1") << slot;
    const std::string settings = oxv::testing::read_file(slot / "user" / "registrymodifications.xcu");
    EXPECT_NE(settings.find(R"(oor:name="DisableMacrosExecution" oor:op="fuse"><value>true</value>)"),
              std::string::npos)
        << settings;
  }
}

}  // namespace
