// Import of a PowerPoint file as a source-preserving PPTD project and its export back to PPTX: the
// checks before staging, the import report, the retained source and its manifest, the export's
// refusals and the rebuilt package, on small decks written by the tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/json.h"
#include "common/zip.h"
#include "convert_fixture.h"
#include "pptd/import.h"
#include "pptd/project.h"
#include "pptd/roundtrip/roundtrip.h"
#include "pptd/workbench.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace rt = pptd::roundtrip;
using oxv::Json;

// Used both to build the slide and to find the text to replace after import. It goes into the XML
// unescaped, so it must hold no markup characters.
const std::string kRtTitle = "Old title";

// Slide 1: a single-run title, a two-run box, a filled box and a picture, with notes; slide 2: a body.
pptd_convert_test::Parts rtimp_parts(const pptd_convert_test::Parts& extra = {}) {
  pptd_convert_test::MiniSlide first;
  // The boxes differ in what an edit may do with them: the title has one run and can be bound to
  // its source text, the second has two runs and cannot, and the filled one supplies a non-text
  // element whose fill a refusal case changes.
  first.tree = pptd_convert_test::text_box("Title 1", 2, "<a:p><a:r><a:t>" + kRtTitle + "</a:t></a:r></a:p>") +
               pptd_convert_test::text_box("Two", 3, "<a:p><a:r><a:t>a</a:t></a:r><a:r><a:t>b</a:t></a:r></a:p>") +
               pptd_convert_test::text_box("Box", 5, "<a:p><a:r><a:t>Boxed</a:t></a:r></a:p>",
                                           "<a:solidFill><a:srgbClr val=\"123456\"/></a:solidFill>", false) +
               "<p:pic><p:nvPicPr><p:cNvPr id=\"4\" name=\"Pic\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill>"
               "<a:blip r:embed=\"rIdP\"/><a:stretch/></p:blipFill><p:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>"
               "<a:ext cx=\"1270000\" cy=\"1270000\"/></a:xfrm><a:prstGeom prst=\"rect\"/></p:spPr></p:pic>";
  // rIdP must match the r:embed of the picture above, or the blip points at nothing. The notes
  // relationship gives the page notes that another refusal case edits.
  first.rels = {{"rIdP", "image", "../media/image1.png"}, {"rIdN", "notesSlide", "../notesSlides/notesSlide1.xml"}};
  pptd_convert_test::MiniSlide second;
  second.tree = pptd_convert_test::text_box("Body", 2, "<a:p><a:r><a:t>Second</a:t></a:r></a:p>");
  pptd_convert_test::Parts more = {
      {"ppt/media/image1.png", "png-bytes"},
      {"ppt/notesSlides/notesSlide1.xml",
       "<p:notes" + pptd_convert_test::kNs + "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"N\"/><p:cNvSpPr/>"
       "<p:nvPr><p:ph type=\"body\" idx=\"1\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>note</a:t></a:r></a:p>"
       "</p:txBody></p:sp></p:spTree></p:cSld></p:notes>"}};
  // Extra parts are added last, so a caller can put in a package part such as a signature without
  // touching the slides.
  for (const auto& p : extra) more.push_back(p);
  return pptd_convert_test::mini_deck({first, second}, pptd_convert_test::theme_xml(), more);
}

// Builds the package in memory, which lets tests keep the exact bytes for later comparison. The
// comment is set before finish, as the zip end record carries it. A failed step is recorded but
// does not stop the helper.
std::string rtimp_zip(const pptd_convert_test::Parts& parts, const std::string& comment) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_file(name, data));
  EXPECT_TRUE(writer.set_comment(comment));
  EXPECT_TRUE(writer.finish());
  return writer.take_bytes();
}

// Lists direct children only and does not follow them, so a dangling symlink still counts. The set
// makes two snapshots comparable whatever order the directory yields.
std::set<std::string> rtimp_names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Throws on invalid JSON, which fails the calling test.
Json rtimp_json(const fs::path& path) { return oxv::json::parse(oxv::testing::read_file(path)).value(); }

// Rewrites the whole file and drops its former layout. The tests can use it for a single edit
// because export compares parsed values with the baseline, not bytes.
void rtimp_write_json(const fs::path& path, const Json& value) { oxv::testing::write_file(path, oxv::json::compact(value)); }

// Loads the project as it stands at the call, so after an edit it gives the edited revision. A
// failed load is recorded and yields an empty string.
std::string rtimp_revision(const fs::path& root) {
  auto deck = pptd::load_deck(root / "presentation.pptd");
  EXPECT_TRUE(deck) << (deck ? "" : deck.error());
  return deck ? deck->revision : "";
}

// Returns a pointer into `page`, so writing through it edits the caller's document. It holds only
// while the elements array is not resized or replaced. Null means that no element has this id.
Json* rtimp_element(Json& page, const std::string& id) {
  for (auto& e : page["elements"]) {
    if (e["elementId"] == id) return &e;
  }
  return nullptr;
}

// Gives each test a fresh home with one source deck on disk and the same bytes in memory.
// `project` is only a path at first: the import insists on creating that folder itself, so a test
// has to call import_ok before it reads or exports anything there.
struct PptdRoundtrip : ::testing::Test {
  oxv::testing::TempHome home;
  fs::path source;
  fs::path project;
  std::string source_bytes;

  void SetUp() override {
    source = home.root() / "src.pptx";
    source_bytes = rtimp_zip(rtimp_parts(), "deck comment");
    oxv::testing::write_file(source, source_bytes);
    project = home.root() / "deck";
  }

  // Two kinds of failure are kept apart: an error result means the import was refused before
  // staging, while a report with `ok` false means it failed afterwards. EXPECT is used because
  // ASSERT cannot return from a function with a value; on an error result the caller gets a null
  // Json.
  Json import_ok() {
    auto report = pptd::convert::convert_project(source, project);
    EXPECT_TRUE(report) << (report ? "" : report.error());
    if (!report) return Json();
    EXPECT_EQ((*report)["ok"], true) << oxv::json::compact(*report);
    return *report;
  }

  // Asks for the current revision at each call, so edits made since the import count as known to
  // the caller. Tests of stale or malformed revisions call the export directly instead.
  oxv::Result<Json> export_to(const fs::path& root, const std::string& name) {
    return rt::export_roundtrip_if_current(root / "presentation.pptd", home.root() / name, rtimp_revision(root));
  }
};

TEST_F(PptdRoundtrip, ImportPublishesBindsAndReports) {
  const Json report = import_ok();
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  // The key order is part of the expectation, since the iterator yields the keys in the order the
  // report holds them.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "format", "operation", "converter", "lossy", "source_path",
                                            "output_path", "published", "audit_path", "loss_report", "limitations",
                                            "source_sha256", "loss_count", "source_preservation", "view_lossy",
                                            "page_count", "size", "title", "image_count", "validation", "pptd_path"}));
  EXPECT_EQ(report["status"], "converted_lossy");
  EXPECT_EQ(report["published"], true);
  EXPECT_EQ(report["limitations"][0],
            "PPTD view is lossy; source-preserving export is exact only for unmodified projects or explicitly supported "
            "single-run text edits");
  // Resolvable only now, because the folder did not exist before the import. The report gives
  // canonical paths.
  const fs::path target = fs::canonical(project);
  EXPECT_EQ(report["pptd_path"], (target / "presentation.pptd").string());
  EXPECT_EQ(report["audit_path"], (target / "import-report.json").string());
  EXPECT_EQ(report["validation"]["project_root"], target.string());
  EXPECT_EQ(report["source_sha256"], oxv::crypto::sha256_hex(source_bytes));
  // No staging folder is left: it was renamed to the target.
  for (const auto& name : rtimp_names(home.root())) EXPECT_FALSE(name.starts_with(".pptd-import-")) << name;
  // The saved report equals the returned one, so it already names the published folder and not the
  // staging folder it was moved from.
  EXPECT_EQ(rtimp_json(project / "import-report.json"), report);

  const Json& kept = report["source_preservation"];
  EXPECT_EQ(kept["mode"], "source-preserving");
  EXPECT_EQ(kept["bound_text_count"], 3u);  // Title 1, Boxed, Second; not the two-run box
  const std::string manifest_text = oxv::testing::read_file(project / "source-ooxml/roundtrip.json");
  // This digest ties the report to the manifest. Export relies on it, so even one added space in
  // the manifest is refused later.
  EXPECT_EQ(kept["manifest_sha256"], oxv::crypto::sha256_hex(manifest_text));
  EXPECT_EQ(oxv::testing::read_file(project / "source-ooxml/source.pptx"), source_bytes);
  const Json manifest = oxv::json::parse(manifest_text).value();
  std::vector<std::string> files;
  // A plus sign marks files that have a baseline copy: the main file and the pages have one, the
  // picture does not.
  for (const auto& f : manifest["files"]) files.push_back(f["path"].get<std::string>() + (f.contains("baseline_path") ? "+" : ""));
  EXPECT_EQ(files, (std::vector<std::string>{"presentation.pptd+", "pages/page-1.page+", "pages/page-2.page+", "media/image-1.png"}));
  EXPECT_EQ(manifest["source"]["slides"], Json({"ppt/slides/slide1.xml", "ppt/slides/slide2.xml"}));
  // Right after import the baseline equals the live page byte for byte; later edits are judged
  // against it.
  EXPECT_EQ(oxv::testing::read_file(project / "source-ooxml/baseline/pages/page-1.page"),
            oxv::testing::read_file(project / "pages/page-1.page"));
  // The manifest ends without a trailing newline, which matters because its digest covers the raw
  // bytes.
  EXPECT_EQ(manifest_text.back(), '}');
  // The manifest of this small deck, byte for byte (it names the source by its digest and size, so it
  // follows the bytes the zip writer makes of the parts).
  EXPECT_EQ(oxv::crypto::sha256_hex(manifest_text), "6d1a571d38da0a590aa0bfbd4b5840bb59fe3ace9200e9d22fc9ab8a729b3184");

  // A second import of the same bytes into a fresh folder writes the same manifest.
  auto again = pptd::convert::convert_project(source, home.root() / "deck2");
  ASSERT_TRUE(again && (*again)["ok"] == true);
  // Equal text from two different output folders shows that the manifest does not hold the
  // folder's name.
  EXPECT_EQ(oxv::testing::read_file(home.root() / "deck2/source-ooxml/roundtrip.json"), manifest_text);
}

TEST_F(PptdRoundtrip, ImportRefusalsCreateNothing) {
  fs::create_directory(home.root() / "taken");
  // A check that follows links would see nothing here and take the name as free, so the link
  // itself has to count as existing output.
  fs::create_symlink(home.root() / "nowhere", home.root() / "dangling");
  oxv::testing::write_file(home.root() / "deck.ppt", "x");
  struct Case {
    fs::path source, output;
    std::string expected;
  };
  // These refusals come back as errors, not as reports. A `..` is refused by its spelling:
  // `taken/../new` would resolve to an unused name but fails all the same. The .ppt file exists,
  // so its refusal can only concern the extension.
  const std::vector<Case> cases = {
      {source, home.root() / "taken", "Output already exists; conversion never overwrites it"},
      {source, home.root() / "dangling", "Output already exists; conversion never overwrites it"},
      {source, home.root() / "taken/../new", "Output path cannot contain .."},
      {source, home.root() / "new/..", "Output must name a new project directory"},
      {home.root() / "deck.ppt", home.root() / "new", "Source must use .pptx extension"},
      {source, home.root() / "missing/new", "Output parent must already exist: No such file or directory"},
      {home.root() / "missing.pptx", home.root() / "new", "Cannot resolve PPTX source: No such file or directory"},
  };
  // Taken after the setup above, so any folder or report the refused imports left behind would
  // show as a difference.
  const auto before = rtimp_names(home.root());
  for (const auto& c : cases) {
    auto got = pptd::convert::convert_project(c.source, c.output);
    EXPECT_EQ(got ? "<report>" : got.error(), c.expected) << c.output;
  }
  EXPECT_EQ(rtimp_names(home.root()), before);
}

TEST_F(PptdRoundtrip, ImportFailuresLeaveTheirStagingFolder) {
  // A folder with a .pptx name passes the extension check and so reaches the check of the file
  // type. Each source has its own parent, which makes `out` a new path in each case.
  const fs::path folder_source = home.root() / "in/x.pptx";
  fs::create_directories(folder_source);
  const fs::path fifo_source = home.root() / "fifo/x.pptx";
  fs::create_directories(fifo_source.parent_path());
  ASSERT_EQ(::mkfifo(fifo_source.c_str(), 0600), 0);
  const fs::path big_source = home.root() / "big/x.pptx";
  fs::create_directories(big_source.parent_path());
  {
    oxv::testing::write_file(big_source, "");
    // One byte over 128 * 1024 * 1024. Growing an empty file keeps it sparse, so it needs hardly
    // any disk space.
    fs::resize_file(big_source, 134217728 + 1);
  }
  struct Case {
    fs::path source;
    std::string error;
  };
  const std::vector<Case> cases = {{folder_source, "PPTX source is not a file"},
                                   {fifo_source, "PPTX source is not a file"},
                                   {big_source, "PPTX exceeds 128 MiB input limit"}};
  for (const auto& c : cases) {
    const fs::path out = c.source.parent_path() / "out";
    auto report = pptd::convert::convert_project(c.source, out);
    // These problems are found after staging has begun, so the call itself succeeds and the
    // failure is told inside the report.
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["error"], c.error);
    EXPECT_EQ((*report)["status"], "failed");
    EXPECT_EQ((*report)["published"], false);
    EXPECT_FALSE(fs::exists(out));
    // The target was never created, so the report stays in the staging folder and audit_path must
    // point there for the user to find it.
    const fs::path audit((*report)["audit_path"].get<std::string>());
    EXPECT_TRUE(audit.parent_path().filename().string().starts_with(".pptd-import-"));
    EXPECT_EQ(rtimp_json(audit), *report);
  }
}

TEST_F(PptdRoundtrip, RetentionRefusesAChangedSource) {
  const fs::path root = home.root() / "plain";
  fs::create_directories(root);
  // The digest passed in is not that of the source, as if the file had been replaced after it was
  // first read. The folder stays empty, so the comparison happens before anything is written.
  auto refused = rt::retain_source_package(source, root, std::string(64, '0'), {});
  EXPECT_EQ(refused ? "<ok>" : refused.error(), "PPTX changed during import; source retention refused");
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(PptdRoundtrip, UnchangedExportIsByteIdentical) {
  import_ok();
  // Keys reordered and 12 written 12.0 are no change.
  Json page = rtimp_json(project / "pages/page-1.page");
  Json reordered = Json::object();
  std::vector<std::string> keys;
  for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
  // Walking the keys backwards gives a different file only because Json keeps insertion order.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = page[*it];
  for (auto& e : reordered["elements"]) {
    if (!e.contains("bounds")) continue;
    // Turns integers into doubles, so 12 is written as 12.0 while its value stays the same.
    for (auto& v : e["bounds"]) v = v.get<double>();
  }
  rtimp_write_json(project / "pages/page-1.page", reordered);
  auto result = export_to(project, "out.pptx");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["byte_identical"], true);
  EXPECT_EQ((*result)["changed_parts"], Json::array());
  EXPECT_EQ((*result)["output_sha256"], (*result)["source_sha256"]);
  EXPECT_EQ((*result)["source_sha256"], oxv::crypto::sha256_hex(source_bytes));
  EXPECT_EQ(oxv::testing::read_file(home.root() / "out.pptx"), source_bytes);
  // The rewritten page has new bytes and therefore a new revision, although the export sees no
  // edit. The revision follows bytes; the edit check follows values.
  EXPECT_EQ((*result)["revision"], rtimp_revision(project));
  // With nothing changed, the count of unchanged parts covers every entry of the source package.
  EXPECT_EQ((*result)["unchanged_parts"], oxv::zip::Reader::from_bytes(source_bytes)->size());
  // Never over an existing file.
  auto twice = export_to(project, "out.pptx");
  EXPECT_EQ(twice ? "<ok>" : twice.error(), "Round-trip output already exists; no overwrite permitted");
}

TEST_F(PptdRoundtrip, EditedTitleChangesOnlyItsPayload) {
  import_ok();
  Json page = rtimp_json(project / "pages/page-1.page");
  Json* title = rtimp_element(page, "Title 1");
  ASSERT_NE(title, nullptr);
  std::string text = (*title)["content"]["text"].get<std::string>();
  // The title is searched for inside the text, which may carry markup around it. The replacement
  // is therefore written as markup too, with &amp; for an ampersand.
  const auto at = text.find(kRtTitle);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, kRtTitle.size(), "New &amp; better");
  // Read before saving, because the save goes through only if the project still has the revision
  // the caller saw.
  const std::string revision = rtimp_revision(project);
  // The lambda runs while the argument is built: it writes the new text through `title` into
  // `page` and then prints the page, so the edit must come before the printing.
  auto saved = pptd::save_slides_deck_if_current(project, project / "presentation.pptd", revision,
                                                 {{"pages/page-1.page", std::nullopt, [&] {
                                                     (*title)["content"]["text"] = text;
                                                     return oxv::json::pretty(page);
                                                   }()}});
  ASSERT_TRUE(saved) << saved.error();
  auto result = export_to(project, "edited.pptx");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["byte_identical"], false);
  EXPECT_EQ((*result)["changed_parts"], Json({"ppt/slides/slide1.xml"}));
  const std::string out_bytes = oxv::testing::read_file(home.root() / "edited.pptx");
  auto out = oxv::zip::Reader::from_bytes(out_bytes);
  auto in = oxv::zip::Reader::from_bytes(source_bytes);
  ASSERT_TRUE(out && in);
  EXPECT_EQ(out->comment(), "deck comment");
  ASSERT_EQ(out->size(), in->size());
  // Entries are compared by index, so the rebuilt package must keep their order as well as their
  // names, dates and methods.
  for (std::size_t i = 0; i < in->size(); ++i) {
    const auto& a = in->entries()[i];
    const auto& b = out->entries()[i];
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.dos_date, b.dos_date);
    EXPECT_EQ(a.method, b.method);
    const std::string before = in->read(i).value();
    const std::string after = out->read(i).value();
    if (a.name != "ppt/slides/slide1.xml") {
      EXPECT_EQ(before, after) << a.name;
      // The checksum and packed size of untouched entries must stay as well; packing them anew
      // with a different result length would show here.
      EXPECT_EQ(a.crc32, b.crc32);
      EXPECT_EQ(a.compressed_size, b.compressed_size);
      continue;
    }
    const std::string old_tag = "<a:t>" + kRtTitle + "</a:t>";
    // Built from the old slide by replacing one tag, so reformatting the XML, reordering
    // attributes or touching another run would fail the comparison.
    std::string expected = before;
    expected.replace(expected.find(old_tag), old_tag.size(), "<a:t>New &amp; better</a:t>");
    EXPECT_EQ(after, expected);
  }
}

// Each mutation of a fresh copy of the imported project is refused with its text and writes nothing.
TEST_F(PptdRoundtrip, ExportRefusals) {
  import_ok();
  const fs::path pristine = home.root() / "pristine";
  // Copied before any mutation. Each case starts from this copy, so that one refusal cannot hide
  // behind damage done by an earlier case.
  fs::copy(project, pristine, fs::copy_options::recursive);
  using Mutation = std::function<void(const fs::path&)>;
  auto edit_page = [](const std::string& page_path, const std::function<void(Json&)>& change) -> Mutation {
    // Captures by value, because the returned function runs long after the arguments of edit_page
    // are gone.
    return [=](const fs::path& root) {
      Json page = rtimp_json(root / page_path);
      change(page);
      rtimp_write_json(root / page_path, page);
    };
  };
  auto retitle = [](const std::string& id, const std::string& from, const std::string& to) {
    return [=](Json& page) {
      Json* e = rtimp_element(page, id);
      // ASSERT leaves only this lambda; the page is then written back unedited, and the case fails
      // again when the export does not give its refusal.
      ASSERT_NE(e, nullptr) << id;
      std::string text = (*e)["content"]["text"].get<std::string>();
      // Replaces the first occurrence. `from` must occur in the text: otherwise find gives npos
      // and replace throws.
      text.replace(text.find(from), from.size(), to);
      (*e)["content"]["text"] = text;
    };
  };
  // Picks the first non-text element with a fill, or null. Searching by properties avoids relying
  // on the id the import gives to the filled shape.
  auto filled_element = [](Json& page) -> Json* {
    for (auto& e : page["elements"]) {
      if (e["elementType"] != "text" && e.contains("fill")) return &e;
    }
    return nullptr;
  };
  struct Case {
    std::string name;
    Mutation mutate;
    std::string expected;
  };
  const std::string structure = "Object geometry, properties or structure changed; round-trip export refused";
  // Expected texts are prefixes, since the YAML case goes on with a parser message. That page is
  // still a valid project page and loads, but is not JSON like its baseline. In the manifest case
  // the added space leaves the JSON value alone, so only a check of the bytes can catch it.
  const std::vector<Case> cases = {
      {"moved", edit_page("pages/page-1.page", [](Json& p) { (*rtimp_element(p, "Title 1"))["bounds"][0] = 80; }), structure},
      {"fill", edit_page("pages/page-1.page", [&](Json& p) {
         Json* e = filled_element(p);
         ASSERT_NE(e, nullptr) << oxv::json::compact(p);
         (*e)["fill"] = "#654321";
       }), structure},
      {"removed", edit_page("pages/page-1.page", [](Json& p) { p["elements"].erase(p["elements"].size() - 1); }),
       "Object addition/removal is outside safe round-trip edits"},
      {"notes", edit_page("pages/page-1.page", [](Json& p) { p["notes"] = "other"; }),
       "Page-level metadata or structural edits are not supported"},
      {"theme", edit_page("presentation.pptd", [](Json& m) { m["theme"]["colors"]["accent1"] = "#000000"; }),
       "Manifest, theme, size or page order changed; safe round-trip export refused"},
      {"media replaced", [](const fs::path& r) { oxv::testing::write_file(r / "media/image-1.png", "other"); },
       "Media edit is outside safe round-trip export"},
      {"media added", [](const fs::path& r) { oxv::testing::write_file(r / "media/extra.png", "x"); }, "Media file set changed"},
      {"manifest", [](const fs::path& r) { oxv::testing::write_file(r / "source-ooxml/roundtrip.json",
                                                                   oxv::testing::read_file(r / "source-ooxml/roundtrip.json") + " "); },
       "Source-preservation manifest changed or is not bound to the import audit"},
      {"baseline", [](const fs::path& r) { oxv::testing::write_file(r / "source-ooxml/baseline/pages/page-2.page", "{}"); },
       "Imported baseline file changed"},
      {"yaml", [](const fs::path& r) { oxv::testing::write_file(r / "pages/page-2.page", "elements: []\n"); },
       "Source-preserving import expects its JSON baseline: "},
      {"line break", edit_page("pages/page-1.page", retitle("Title 1", kRtTitle, "Old\ntitle")),
       "Only single-line XML-safe text edits are supported"},
      {"leading space", edit_page("pages/page-1.page", retitle("Title 1", kRtTitle, " Old title")),
       "New edge whitespace requires changing xml:space; safe export refused"},
      {"two runs", edit_page("pages/page-1.page", retitle("Two", "b", "c")), "Text object Two has no unique safe source binding"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = home.root() / ("case" + std::to_string(n++));
    fs::copy(pristine, root, fs::copy_options::recursive);
    c.mutate(root);
    // The revision is taken after the mutation, so the version check passes and the refusal has to
    // come from the edit itself.
    auto got = rt::export_roundtrip_if_current(root / "presentation.pptd", home.root() / "refused.pptx", rtimp_revision(root));
    const std::string text = got ? "<ok>" : got.error();
    EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
    // All cases share this output name. If one were written, later cases would meet an existing
    // file and fail for the wrong reason.
    EXPECT_FALSE(fs::exists(home.root() / "refused.pptx")) << c.name;
  }
}

TEST_F(PptdRoundtrip, ExportRevisionAndOutputChecks) {
  import_ok();
  const fs::path entry = project / "presentation.pptd";
  const std::string revision = rtimp_revision(project);
  fs::create_symlink(home.root() / "nowhere.pptx", home.root() / "dangling.pptx");
  oxv::testing::write_file(home.root() / "exists.pptx", "x");
  struct Case {
    fs::path output;
    std::string revision, expected;
  };
  // A blank revision counts as empty, but a real one is not trimmed: a trailing space makes it a
  // conflict. A dangling link occupies its name just as a file does. `deck/../a.pptx` would end up
  // in the home folder, yet the `..` alone rules it out.
  const std::vector<Case> cases = {
      {home.root() / "a.pptx", "   ", "Expected PPTD revision cannot be empty"},
      {home.root() / "a.pptx", revision + " ", "PPTD version conflict: reload the authoritative project before exporting"},
      {home.root() / "exists.pptx", revision, "Round-trip output already exists; no overwrite permitted"},
      {home.root() / "dangling.pptx", revision, "Round-trip output already exists; no overwrite permitted"},
      {home.root() / "deck/../a.pptx", revision, "Output must be a new .pptx path without parent traversal"},
      {home.root() / "a.ppt", revision, "Output must be a new .pptx path without parent traversal"},
  };
  for (const auto& c : cases) {
    auto got = rt::export_roundtrip_if_current(entry, c.output, c.revision);
    EXPECT_EQ(got ? "<ok>" : got.error(), c.expected) << c.output;
  }
  EXPECT_FALSE(fs::exists(home.root() / "a.pptx"));
  EXPECT_EQ(oxv::testing::read_file(home.root() / "exists.pptx"), "x");
  // load_deck accepts a project folder, but this export wants the main file itself, even with the
  // right revision.
  auto folder = rt::export_roundtrip_if_current(project, home.root() / "a.pptx", revision);
  EXPECT_EQ(folder ? "<ok>" : folder.error(), "Source-preserving export requires the imported presentation.pptd entry");
  // The extension is matched without regard to case. This export really writes a file, so it comes
  // after the checks that nothing was created.
  auto upper = rt::export_roundtrip_if_current(entry, home.root() / "A.PPTX", revision);
  EXPECT_TRUE(upper) << upper.error();
}

TEST_F(PptdRoundtrip, SignedPackageExportsOnlyUnchanged) {
  source_bytes = rtimp_zip(rtimp_parts({{"_xmlsignatures/sig1.xml", "<sig/>"}}), "");
  // SetUp has already written the unsigned deck, so the signed one must replace it before the
  // import reads the source.
  oxv::testing::write_file(source, source_bytes);
  import_ok();
  auto unchanged = export_to(project, "same.pptx");
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ((*unchanged)["byte_identical"], true);
  Json page = rtimp_json(project / "pages/page-2.page");
  Json* body = rtimp_element(page, "Body");
  ASSERT_NE(body, nullptr);
  std::string text = (*body)["content"]["text"].get<std::string>();
  // 6 is the length of "Second". The edit is an ordinary single-run change that an unsigned deck
  // would allow, which leaves the signature part as the ground for refusal.
  text.replace(text.find("Second"), 6, "Third");
  (*body)["content"]["text"] = text;
  rtimp_write_json(project / "pages/page-2.page", page);
  auto edited = export_to(project, "edited.pptx");
  EXPECT_EQ(edited ? "<ok>" : edited.error(), "Signed packages cannot be edited without invalidating their signatures");
}

TEST(PptdRoundtripFiles, ReadProjectFileRefusals) {
  oxv::testing::TempHome home;
  // Canonical, so that a temporary folder reached through a link does not itself look like an
  // escape from the root.
  const fs::path root = fs::canonical(home.root());
  oxv::testing::write_file(root / "a.json", "12345");
  fs::create_symlink(root / "a.json", root / "link.json");
  // Opening this FIFO for plain reading would block with no writer, so its type must be found out
  // without waiting on it.
  ASSERT_EQ(::mkfifo((root / "import-report.json").c_str(), 0600), 0);
  fs::create_directory(root / "dir");
  struct Case {
    std::string path;
    uint64_t limit;
    std::string expected;
  };
  // The limit is inclusive: five bytes pass a limit of 5 and fail a limit of 4. The link is
  // refused although its target lies inside the root, so being a symlink is enough.
  const std::vector<Case> cases = {
      {"a.json", 5, "12345"},
      {"a.json", 4, "error: Project file exceeds size bound: a.json"},
      {"../a.json", 9, "error: Unsafe project path: ../a.json"},
      {"link.json", 9, "error: Project file is a symlink or escapes root: link.json"},
      {"import-report.json", 9, "error: Project path is not a regular file: import-report.json"},
      {"dir", 9, "error: Project path is not a regular file: dir"},
      {"none.json", 9, "error: none.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = rt::read_project_file(root, c.path, c.limit);
    EXPECT_EQ(got ? *got : "error: " + got.error(), c.expected);
  }
  // Empty and `.` components are tolerated in the middle of a path but a leading `./` is not. A
  // name starting with a dot is fine, as packages need `_rels/.rels`. Backslashes and colons are
  // refused, which rules out drive prefixes.
  EXPECT_TRUE(rt::is_plain_relative_path("a//./b"));
  EXPECT_TRUE(rt::is_plain_relative_path("_rels/.rels"));
  EXPECT_FALSE(rt::is_plain_relative_path("./a"));
  EXPECT_FALSE(rt::is_plain_relative_path("a/../b"));
  EXPECT_FALSE(rt::is_plain_relative_path("a\\b"));
  EXPECT_FALSE(rt::is_plain_relative_path("c:x"));
  EXPECT_FALSE(rt::is_plain_relative_path("/a"));
}

TEST(PptdRoundtripFiles, SemanticEquality) {
  EXPECT_TRUE(rt::json_semantic_eq(Json::parse("{\"a\":1,\"b\":[12]}"), Json::parse("{\"b\":[12.0],\"a\":1.0}")));
  EXPECT_FALSE(rt::json_semantic_eq(Json::parse("[1]"), Json::parse("[1.5]")));
  EXPECT_FALSE(rt::json_semantic_eq(Json::parse("{\"a\":1}"), Json::parse("{\"a\":1,\"b\":2}")));
  // The first number is 2^54 + 1. Doubles are 4 apart there, so converting it would round to 2^54
  // and make both sides equal; the comparison has to stay exact for integers.
  EXPECT_FALSE(rt::json_semantic_eq(Json::parse("18014398509481985"), Json::parse("18014398509481984.0")));
  // A string never equals a number, even when it spells the same digit.
  EXPECT_FALSE(rt::json_semantic_eq(Json("1"), Json(1)));
}

TEST(PptdRoundtripFiles, PackageInventoryRefusals) {
  // Returns either the inventory as compact JSON or the error text, so that one string comparison
  // covers both outcomes.
  auto inventory_error = [](const pptd_convert_test::Parts& parts) {
    auto got = rt::package_part_inventory(pptd_convert_test::zip_of(parts));
    return got ? oxv::json::compact(Json(*got)) : got.error();
  };
  EXPECT_EQ(inventory_error({{"a.xml", "x"}}),
            R"([{"name":"a.xml","size":1,"sha256":")" + oxv::crypto::sha256_hex("x") + "\"}]");
  EXPECT_EQ(inventory_error({{"../a.xml", "x"}}), "Unsafe, duplicate or symlink package part: ../a.xml");
  // Two entries with one name are refused even though their contents differ, since a reader could
  // pick either of them.
  EXPECT_EQ(inventory_error({{"a.xml", "x"}, {"a.xml", "y"}}), "Unsafe, duplicate or symlink package part: a.xml");
}

}  // namespace
