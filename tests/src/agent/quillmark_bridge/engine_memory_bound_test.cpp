// The bound on an engine call's memory: PDFs whose streams unpack to gigabytes behind filter chains,
// escaped names, indirect entries, misleading text or encryption, and packages whose honest sizes are
// more than the work they imply can hold, each end with a named error while the engine process stays
// below the runner's bound, two calls at once. The runner itself ends an engine that grows past the
// bound, and names a JavaScript heap that ran out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/quillmark_bridge/location.h"
#include "agent/quillmark_bridge/runner.h"
#include "support/process_probe.h"
#include "support/quillmark_engine.h"
#include "support/quillmark_memory_fixtures.h"
#include "support/test_files.h"

namespace {

namespace qmem_fs = std::filesystem;
namespace qb = agent::quillmark_bridge;
using oxv::testing::QuillmarkEngine;

constexpr long kQmemBoundKib = static_cast<long>(qb::kEngineMemoryBytes / 1024);

TEST(QuillmarkMemoryBound, HostileAndOversizedInputsEndWithNamedErrorsBelowTheBound) {
  QuillmarkEngine engine;
  oxv::testing::write_memory_bombs(engine.workspace);
  const auto f = [&](const std::string& name) { return engine.file(name).string(); };
  std::vector<oxv::testing::EngineFailureCase> cases;
  for (const auto& pdf : oxv::testing::kMemoryBombPdfs) cases.push_back({"pdf", {"read", f(pdf)}, "pdf_too_large", f(pdf)});
  cases.push_back({"docs", {"read", f("huge.docx")}, "package_too_large", f("huge.docx")});
  cases.push_back({"sheet", {"apply", f("many.xlsx"), "--cells", f("cells.json"), "--out", f("many-out.xlsx")},
                   "package_too_large", f("many.xlsx")});
  // The same files through the other readers that open them.
  cases.push_back({"info", {f("flate-twice.pdf")}, "pdf_too_large", f("flate-twice.pdf")});
  cases.push_back({"render", {f("encrypted.pdf"), "--out", f("pages")}, "pdf_too_large", f("encrypted.pdf")});
  cases.push_back({"sheet", {"read", f("many.xlsx")}, "package_too_large", f("many.xlsx")});
  cases.push_back({"info", {f("huge.docx")}, "package_too_large", f("huge.docx")});
  oxv::testing::expect_failures_within(engine, cases, kQmemBoundKib);
  EXPECT_FALSE(qmem_fs::exists(engine.file("many-out.xlsx")));
}

// The refusals say the limit, so the user knows what would pass.
TEST(QuillmarkMemoryBound, SizeRefusalsNameTheLimit) {
  QuillmarkEngine engine;
  oxv::testing::write_memory_bombs(engine.workspace);
  auto docx = engine.run("docs", {"read", engine.file("huge.docx").string()});
  ASSERT_FALSE(docx.has_value());
  EXPECT_NE(docx.error().find("word/document.xml"), std::string::npos) << docx.error();
  EXPECT_NE(docx.error().find("at most 16777216 bytes (16 MiB)"), std::string::npos) << docx.error();
  auto xlsx = engine.run("sheet", {"read", engine.file("many.xlsx").string()});
  ASSERT_FALSE(xlsx.has_value());
  EXPECT_NE(xlsx.error().find("at most 268435456 bytes (256 MiB)"), std::string::npos) << xlsx.error();
  auto pdf = engine.run("pdf", {"read", engine.file("hex-flate.pdf").string()});
  ASSERT_FALSE(pdf.has_value());
  EXPECT_NE(pdf.error().find("decodes past 134217728 bytes"), std::string::npos) << pdf.error();
}

// Streams that decode through every filter the count knows, to sizes within the limits, pass and are
// read; the same shapes past the limit are refused, so the count neither misses nor over-counts them.
TEST(QuillmarkMemoryBound, EveryFilterChainIsCountedAsAReaderDecodesIt) {
  QuillmarkEngine engine;
  oxv::testing::python_check(R"PY(
import binascii, base64, os, sys, zlib
ws = sys.argv[1]
def runlength(data):
    out = bytearray()
    for i in range(0, len(data), 128):
        piece = data[i:i + 128]
        if piece == bytes([piece[0]]) * len(piece) and len(piece) > 1: out += bytes([257 - len(piece), piece[0]])
        else: out += bytes([len(piece) - 1]) + piece
    return bytes(out + b'\x80')
def png_up(data, columns):
    data += b'\0' * (-len(data) % columns)
    return b''.join(b'\x02' + bytes((data[i + k] - (data[i + k - columns] if i else 0)) & 255 for k in range(columns))
                    for i in range(0, len(data), columns))
def write(name, size, filters, encode, parms=b''):
    text = b'BT /F1 12 Tf 72 700 Td (Counted stream) Tj ET\n'
    content = encode(text + b' ' * (size - len(text)))
    objects = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
               b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
               b'<< /Length %d /Filter %s %s>>\nstream\n' % (len(content), filters, parms) + content + b'\nendstream',
               b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>']
    out, offsets = b'%PDF-1.4\n', []
    for i, body in enumerate(objects):
        offsets.append(len(out)); out += b'%d 0 obj\n' % (i + 1) + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 6\n0000000000 65535 f \n' + b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % xref
    open(os.path.join(ws, name), 'wb').write(out)
a85 = lambda d: base64.a85encode(d) + b'~>'
shapes = {
    'flate2': (b'[/FlateDecode /Fl]', lambda d: zlib.compress(zlib.compress(d)), b''),
    'a85': (b'[/A85 /FlateDecode]', lambda d: a85(zlib.compress(d)), b''),
    'rl': (b'[/AHx /RunLengthDecode]', lambda d: binascii.hexlify(runlength(d)) + b'>', b''),
    # The predictor belongs to the first filter: its rows are the second filter's compressed bytes.
    'png': (b'[/FlateDecode /FlateDecode]', lambda d: zlib.compress(png_up(zlib.compress(d), 100)), b'/DecodeParms [<< /Predictor 12 /Columns 100 >> null] '),
}
for label, (filters, encode, parms) in shapes.items():
    write(label + '-small.pdf', 10 << 20, filters, encode, parms)
    write(label + '-large.pdf', 140 << 20, filters, encode, parms)
)PY",
                             {engine.workspace.string()});
  for (const char* shape : {"flate2", "a85", "rl", "png"}) {
    SCOPED_TRACE(shape);
    const auto small = engine.run("pdf", {"read", engine.file(std::string(shape) + "-small.pdf").string()});
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_NE(oxv::json::compact(*small).find("Counted stream"), std::string::npos) << oxv::json::compact(*small);
    const auto large = engine.run("pdf", {"read", engine.file(std::string(shape) + "-large.pdf").string()});
    ASSERT_FALSE(large.has_value());
    EXPECT_NE(large.error().find("pdf_too_large"), std::string::npos) << large.error();
  }
}

// An engine stand-in, named as the command-line override, that runs `script` with Node.js.
struct QmemStandIn {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides overrides;
  qmem_fs::path workspace = home.root() / "ws";

  explicit QmemStandIn(const std::string& script) {
    qmem_fs::create_directories(workspace);
    (void)oxv::testing::quillmark_engine_pack();
    const qmem_fs::path program = home.root() / "engine.sh";
    oxv::testing::write_file(home.root() / "engine.js", script);
    oxv::testing::write_file(program, "#!/bin/sh\nexec node " + (home.root() / "engine.js").string() + " \"$@\"\n");
    qmem_fs::permissions(program, qmem_fs::perms::owner_all);
    overrides.set(std::string(qb::kCliSetting), program.string());
  }
};

// An engine that keeps allocating is ended by the runner once its resident size passes the bound, with
// the runner's own message; it never gets far past the bound.
TEST(QuillmarkMemoryBound, TheRunnerEndsAnEngineThatGrowsPastTheBound) {
  QmemStandIn engine(R"JS(
const kept = [];
const grow = () => { kept.push(Buffer.alloc(16 * 1024 * 1024, 1)); setTimeout(grow, 5); };
grow();
)JS");
  const std::string marker = (engine.home.root() / "engine.js").string();
  std::atomic<bool> done{false};
  oxv::Result<oxv::Json> result = oxv::Json();
  std::thread run([&] {
    result = qb::run_quillmark_cli(engine.workspace, {}, "info", {"--json"}, std::chrono::seconds(60));
    done = true;
  });
  long peak = 0;
  while (!done) {
    for (const pid_t pid : oxv::testing::processes_with_argument(marker)) peak = std::max(peak, oxv::testing::resident_peak_kib(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "内置无头 Office 引擎 `info` 内存占用超过上限（1024 MiB），已终止");
  EXPECT_GT(peak, kQmemBoundKib / 2) << "the engine was never seen growing";
  EXPECT_LT(peak, kQmemBoundKib + 256 * 1024) << "peak resident memory " << peak << " KiB";
}

// Node.js ending itself on a full JavaScript heap is the memory bound too, named as such.
TEST(QuillmarkMemoryBound, AFullJavaScriptHeapIsNamedAsTheMemoryBound) {
  QmemStandIn engine(R"JS(
const v8 = require('v8');
if (v8.getHeapStatistics().heap_size_limit > 200 * 1024 * 1024) {
  require('child_process').execFileSync(process.execPath, ['--max-old-space-size=64', __filename], {stdio: 'inherit'});
}
const kept = [];
for (;;) kept.push({a: [1, 2, 3], b: 'x'.repeat(20) + kept.length});
)JS");
  const auto result = qb::run_quillmark_cli(engine.workspace, {}, "sheet", {"read", "--json"}, std::chrono::seconds(60));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "内置无头 Office 引擎 `sheet` 内存占用超过上限（1024 MiB），已终止");
}

}  // namespace
