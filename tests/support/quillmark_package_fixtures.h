// Word documents whose ZIP entries carry names that readers may take differently, built by hand with
// python's zipfile from a python-docx document whose one paragraph is "1".
#pragma once
#include <filesystem>

#include "support/quillmark_engine.h"

namespace oxv::testing {

// Writes into `folder`:
// - "swap.docx": the entry named word/document.xml (body "1") says "zip-test-additional-file" in its
//   Unicode Path extra field, and the entry named zip-test-additional-file (body "2") says
//   word/document.xml;
// - "collide.docx": only the second entry (body "2", named zip-test-additional-file) claims
//   word/document.xml in its extra field, so a reader going by that field sees one name twice;
// - "dup.docx": word/document.xml twice (bodies "1" and "2"); "case.docx": also Word/Document.xml;
// - "count.docx": an end record counting one entry more than the directory holds;
// - "dots.docx": the main part named word/./document.xml.
inline void write_entry_name_packages(const std::filesystem::path& folder) {
  python_check(R"PY(
import os, struct, sys, zipfile, zlib, docx
ws = sys.argv[1]
base = os.path.join(ws, 'base-1.docx')
d = docx.Document(); d.add_paragraph('1'); d.save(base)
src = zipfile.ZipFile(base)
one = src.read('word/document.xml')
two = one.replace(b'<w:t>1</w:t>', b'<w:t>2</w:t>')
assert one != two
def unicode_path(header, name):
    data = struct.pack('<BI', 1, zlib.crc32(header.encode())) + name.encode()
    return struct.pack('<HH', 0x7075, len(data)) + data
def entry(name, claims=None):
    info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
    info.compress_type = zipfile.ZIP_DEFLATED
    if claims: info.extra = unicode_path(name, claims)
    return info
def package(name, main):
    with zipfile.ZipFile(os.path.join(ws, name), 'w', zipfile.ZIP_DEFLATED) as z:
        for n in src.namelist():
            if n == 'word/document.xml': main(z)
            else: z.writestr(n, src.read(n))
    return os.path.join(ws, name)
extra = 'zip-test-additional-file'
package('swap.docx', lambda z: (z.writestr(entry('word/document.xml', extra), one), z.writestr(entry(extra, 'word/document.xml'), two)))
package('collide.docx', lambda z: (z.writestr(entry('word/document.xml'), one), z.writestr(entry(extra, 'word/document.xml'), two)))
import warnings; warnings.simplefilter('ignore')
package('dup.docx', lambda z: (z.writestr(entry('word/document.xml'), one), z.writestr(entry('word/document.xml'), two)))
package('case.docx', lambda z: (z.writestr(entry('word/document.xml'), one), z.writestr(entry('Word/Document.xml'), two)))
package('dots.docx', lambda z: z.writestr(entry('word/./document.xml'), one))
path = package('count.docx', lambda z: z.writestr(entry('word/document.xml'), one))
data = bytearray(open(path, 'rb').read())
end = data.rfind(b'PK\x05\x06')
n = struct.unpack_from('<H', data, end + 10)[0]
struct.pack_into('<HH', data, end + 8, n + 1, n + 1)
open(path, 'wb').write(bytes(data))
os.remove(base)
)PY",
               {folder.string()});
}

}  // namespace oxv::testing
