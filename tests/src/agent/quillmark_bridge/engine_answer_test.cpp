// The engine's answer leaves it whole, however slowly its reader drains the pipe: the real engine,
// started as the runner starts it, answers a long read of about 1.5 MiB into a pipe that is read a few
// KiB at a time with pauses, left blocking and made non-blocking. A cut the engine makes on purpose is
// said in the answer.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/process.h"
#include "common/settings.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_long_docx.h"

namespace {

namespace eans_fs = std::filesystem;

constexpr int kEansParagraphs = 1500;

// The engine run on `args` in `workspace` with its standard output a pipe of this test's, read 4 KiB at
// a time with a pause after each read; everything that arrived.
std::string eans_read_slowly(const eans_fs::path& workspace, const std::vector<std::string>& args, bool nonblocking) {
  const auto node = oxv::process::find_in_path("node");
  EXPECT_TRUE(node) << "node is missing: install it with `apt-get install nodejs`";
  if (!node) return "";
  std::vector<std::string> argv{node->string(), "--no-warnings",
                                (oxv::testing::quillmark_engine_pack() / "quillmark-headless.cjs").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  if (nonblocking) {
    EXPECT_EQ(::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  }
  oxv::process::SpawnOptions options;
  options.working_dir = workspace;
  options.environment = oxv::settings::user_environment();
  options.environment->push_back("QUILLMARK_ALLOWED_ROOTS=" + workspace.string());
  options.stdout_fd = fds[1];
  auto child = oxv::process::spawn(argv, options);
  ::close(fds[1]);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  std::string out;
  char buffer[4096];
  while (child) {
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::close(fds[0]);
  if (child) {
    auto status = child->wait();
    EXPECT_TRUE(status && status->success()) << "the engine did not end with status 0";
  }
  return out;
}

TEST(EngineAnswer, ALongAnswerArrivesWholeWhenReadSlowly) {
  oxv::testing::QuillmarkEngine engine;
  const eans_fs::path docx = engine.file("long.docx");
  oxv::testing::write_long_docx(docx, kEansParagraphs);
  const struct {
    const char* pipe;
    bool nonblocking;
  } cases[] = {{"a blocking pipe", false}, {"a non-blocking pipe", true}};
  for (const auto& c : cases) {
    const std::string out = eans_read_slowly(engine.workspace, {"docs", "read", "long.docx", "--full", "--json"}, c.nonblocking);
    EXPECT_GT(out.size(), 1400u * 1024) << c.pipe;
    auto answer = oxv::json::parse(out);
    ASSERT_TRUE(answer) << c.pipe << ": " << out.size() << " bytes arrived, " << answer.error();
    EXPECT_EQ((*answer)["ok"], true) << c.pipe;
    const auto& blocks = (*answer)["blocks"];
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kEansParagraphs)) << c.pipe;
    int differing = 0;
    for (int i = 0; i < kEansParagraphs; ++i) differing += blocks[i].value("text", "") != oxv::testing::long_docx_paragraph(i);
    EXPECT_EQ(differing, 0) << c.pipe;
    EXPECT_FALSE(answer->contains("truncated")) << c.pipe;
  }
}

// A whole read of a PDF holds at most 500,000 characters; past them the answer says it was cut, and
// where to read on, rather than suggesting the --full it was read with.
TEST(EngineAnswer, AWholePdfReadCutAtItsLimitSaysWhereToReadOn) {
  oxv::testing::QuillmarkEngine engine;
  const eans_fs::path pdf = engine.file("long.pdf");
  // 110 pages of 50 lines of 100 characters: 5,049 characters a page as the engine reads them.
  const std::string script = R"JS(
const {PDFDocument, StandardFonts} = require(process.argv[1]);
(async () => {
  const doc = await PDFDocument.create();
  const font = await doc.embedFont(StandardFonts.Courier);
  for (let p = 1; p <= 110; p++) {
    const page = doc.addPage([612, 792]);
    for (let l = 0; l < 50; l++) page.drawText(`p${p} l${l} `.padEnd(100, 'x'), {x: 20, y: 770 - l * 15, font, size: 7});
  }
  require('fs').writeFileSync(process.argv[2], await doc.save());
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  auto made = oxv::process::run({"node", "-e", script,
                                 (oxv::testing::quillmark_engine_pack() / "node_modules" / "pdf-lib").string(), pdf.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());

  const oxv::Json answer = engine.ok("pdf", {"read", pdf.string(), "--full"});
  EXPECT_EQ(answer["truncated"], true);
  std::size_t shown = 0;
  for (const auto& page : answer["pages"]) shown += page["text"].get<std::string>().size();
  EXPECT_EQ(shown, 500000u);
  ASSERT_EQ(answer["pages"].size(), 100u);
  EXPECT_EQ(answer["pages"][99]["truncated"], true);
  EXPECT_EQ(answer["note"], "text cut at 500000 characters, the most --full reads; continue with --range 101-110");
}

// A sheet read stops at what one answer holds, whatever --max-rows allows, and says so without
// suggesting more rows.
TEST(EngineAnswer, ASheetReadCutAtWhatOneAnswerHoldsSaysSo) {
  oxv::testing::QuillmarkEngine engine;
  const eans_fs::path book = engine.file("wide.xlsx");
  oxv::testing::python_check(R"PY(
import sys, openpyxl
wb = openpyxl.Workbook()
for r in range(200):
    wb.active.append([r * 1000 + c for c in range(110)])
wb.save(sys.argv[1])
)PY",
                             {book.string()});
  const oxv::Json answer = engine.ok("sheet", {"read", book.string()});
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["cells"].size(), 20000u);
  EXPECT_EQ(answer["note"], "only the first 20000 matching cells (182 rows) are shown, the most one answer holds; "
                            "narrow with --range or --cols");
}

}  // namespace
