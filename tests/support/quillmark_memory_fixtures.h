// Inputs that once drove the office engine to gigabytes, built by small generators: six one-page PDFs
// whose content stream inflates to 1.5 GB behind a shape a simple stream count missed, and two
// packages whose declared sizes are honest but too large for the work they imply.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "support/process_probe.h"
#include "support/quillmark_engine.h"

namespace oxv::testing {

// The PDF files written by write_memory_bombs(), and the packages.
inline const std::vector<std::string> kMemoryBombPdfs = {"flate-twice.pdf", "hex-flate.pdf", "name-escape.pdf",
                                                         "obj-text.pdf",    "indirect.pdf",  "encrypted.pdf"};

// Writes into `folder`: the six PDFs; "huge.docx", whose one document part holds 240 MiB of ordinary
// paragraphs (the file some 90 MB); "many.xlsx", a one-sheet workbook with 1,000 parts of 1 MiB each
// (the file about 1 MB); and "cells.json", one cell edit.
inline void write_memory_bombs(const std::filesystem::path& folder) {
  python_check(R"PY(
import binascii, hashlib, os, random, sys, zipfile, zlib
ws = sys.argv[1]
def deflate(chunks):
    c = zlib.compressobj(9, zlib.DEFLATED, 15)
    return b''.join([c.compress(x) for x in chunks] + [c.flush()])
once = deflate(b'\0' * (1 << 20) for _ in range(1500))
def rc4(key, data):
    s = list(range(256)); j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 255; s[i], s[j] = s[j], s[i]
    out = bytearray(len(data)); i = j = 0
    for n, b in enumerate(data):
        i = (i + 1) & 255; j = (j + s[i]) & 255; s[i], s[j] = s[j], s[i]
        out[n] = b ^ s[(s[i] + s[j]) & 255]
    return bytes(out)
def pdf(name, content_dict, content, extra=(), trailer=b'', key=None):
    objects = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
               b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>']
    if key is not None:
        content = rc4(hashlib.md5(key + (4).to_bytes(3, 'little') + b'\0\0').digest()[:10], content)
    objects.append(content_dict.replace(b'%d', b'%d' % len(content)) + b'\nstream\n' + content + b'\nendstream')
    objects += list(extra)
    out, offsets = b'%PDF-1.4\n', []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % (i + 1) + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1) + b''.join(b'%010d 00000 n \n' % o for o in offsets)
    out += b'trailer\n<< /Size %d /Root 1 0 R %s>>\nstartxref\n%d\n%%%%EOF\n' % (len(objects) + 1, trailer, xref)
    open(os.path.join(ws, name), 'wb').write(out)
pdf('flate-twice.pdf', b'<< /Length %d /Filter [/FlateDecode /FlateDecode] >>', deflate([once]))
pdf('hex-flate.pdf', b'<< /Length %d /Filter [/ASCIIHexDecode /FlateDecode] >>', binascii.hexlify(once) + b'>')
pdf('name-escape.pdf', b'<< /Length %d /F#69lter /F#6cateDecode >>', once)
pdf('obj-text.pdf', b'<< /Filter /FlateDecode /Length %d /Note (a stream obj) >>', once)
pdf('indirect.pdf', b'<< /Filter 5 0 R /Length 6 0 R >>', once, extra=[b'/FlateDecode', b'%d' % len(once)])
# Encrypted for the empty user password (RC4, revision 2): the key comes from the padding, O, P, ID.
PAD = bytes.fromhex('28BF4E5E4E758A4164004E56FFFA01082E2E00B6D0683E802F0CA9FE6453697A')
O, P, ID = bytes(range(32)), (-4).to_bytes(4, 'little', signed=True), bytes(range(16))
key = hashlib.md5(PAD + O + P + ID).digest()[:5]
pdf('encrypted.pdf', b'<< /Length %d /Filter /FlateDecode >>', once,
    extra=[b'<< /Filter /Standard /V 1 /R 2 /O <' + binascii.hexlify(O) + b'> /U <' + binascii.hexlify(rc4(key, PAD)) + b'> /P -4 >>'],
    trailer=b'/Encrypt 5 0 R /ID [<' + binascii.hexlify(ID) + b'> <' + binascii.hexlify(ID) + b'>] ', key=key)
rels = '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="%s"/></Relationships>'
types = '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="bin" ContentType="application/octet-stream"/><Override PartName="/%s" ContentType="%s"/></Types>'
rng = random.Random(7)
words = [''.join(rng.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rng.randint(2, 9))) for _ in range(3000)]
block = ''.join('<w:p><w:r><w:t>%s</w:t></w:r></w:p>' % ' '.join(rng.choices(words, k=12)) for _ in range(20000)).encode()
with zipfile.ZipFile(os.path.join(ws, 'huge.docx'), 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    z.writestr('[Content_Types].xml', types % ('word/document.xml', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'))
    z.writestr('_rels/.rels', rels % 'word/document.xml')
    with z.open('word/document.xml', 'w', force_zip64=True) as part:
        part.write(b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>')
        for _ in range((240 << 20) // len(block)): part.write(block)
        part.write(b'</w:body></w:document>')
with zipfile.ZipFile(os.path.join(ws, 'many.xlsx'), 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', types % ('xl/workbook.xml', 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml'))
    z.writestr('_rels/.rels', rels % 'xl/workbook.xml')
    z.writestr('xl/workbook.xml', '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
    z.writestr('xl/_rels/workbook.xml.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
    z.writestr('xl/worksheets/sheet1.xml', '<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>')
    for i in range(1000): z.writestr('xl/media/pad%d.bin' % i, b'\0' * (1 << 20))
open(os.path.join(ws, 'cells.json'), 'w').write('[{"address": "B1", "value": 2}]')
)PY",
               {folder.string()});
}

// The high-water mark of resident memory (VmHWM, KiB) of a running process, 0 when it is gone.
inline long resident_peak_kib(pid_t pid) {
  const std::string status = read_proc_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// One engine call that must fail with `code`; `marker` is the argument that tells its engine process
// apart (never the same in two cases run together).
struct EngineFailureCase {
  std::string subcommand;
  std::vector<std::string> args;
  std::string code;
  std::string marker;
};

// Runs the cases two at a time; each must fail naming its code, never by an abort, and the peak
// resident size of each engine process, read from /proc while it runs, stays below `bound_kib` (the
// pair's together below twice that).
inline void expect_failures_within(QuillmarkEngine& engine, const std::vector<EngineFailureCase>& cases,
                                   long bound_kib) {
  for (std::size_t first = 0; first < cases.size(); first += 2) {
    const std::size_t last = std::min(first + 2, cases.size());
    std::vector<std::string> errors(last - first);
    std::atomic<int> running{static_cast<int>(last - first)};
    std::vector<std::thread> runs;
    for (std::size_t i = first; i < last; ++i) {
      runs.emplace_back([&, i] {
        auto result = engine.run(cases[i].subcommand, cases[i].args);
        errors[i - first] = result ? "(succeeded) " + oxv::json::compact(*result) : result.error();
        --running;
      });
    }
    std::map<std::size_t, long> peak;
    long pair_peak = 0;
    while (running > 0) {
      long now = 0;
      for (std::size_t i = first; i < last; ++i)
        for (const pid_t pid : processes_with_argument(cases[i].marker)) {
          const long hwm = resident_peak_kib(pid);
          peak[i] = std::max(peak[i], hwm);
          now += hwm;
        }
      pair_peak = std::max(pair_peak, now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (auto& run : runs) run.join();
    for (std::size_t i = first; i < last; ++i) {
      const EngineFailureCase& c = cases[i];
      SCOPED_TRACE(c.subcommand + " " + c.marker);
      EXPECT_NE(errors[i - first].find("\"code\":\"" + c.code + "\""), std::string::npos) << errors[i - first];
      EXPECT_EQ(errors[i - first].find("Aborted("), std::string::npos) << errors[i - first];
      EXPECT_GT(peak[i], 0) << "the engine process was never seen";
      EXPECT_LT(peak[i], bound_kib) << "peak resident memory " << peak[i] << " KiB";
    }
    EXPECT_LT(pair_peak, 2 * bound_kib) << "two calls at once held " << pair_peak << " KiB";
  }
}

}  // namespace oxv::testing
