// A long Word document for the engine's answers: `count` paragraphs of about 1 KiB each, paragraph i
// reading long_docx_paragraph(i), written by python-docx.
#pragma once
#include <filesystem>
#include <string>

#include "support/quillmark_engine.h"

namespace oxv::testing {

inline std::string long_docx_paragraph(int i) {
  std::string text = "Paragraph " + std::to_string(i);
  for (int k = 0; k < 36; ++k) text += " lorem ipsum dolor sit amet";
  return text;
}

inline void write_long_docx(const std::filesystem::path& out, int count) {
  python_check(R"PY(
import sys, docx
d = docx.Document()
for i in range(int(sys.argv[2])):
    d.add_paragraph("Paragraph %d" % i + " lorem ipsum dolor sit amet" * 36)
d.save(sys.argv[1])
)PY",
               {out.string(), std::to_string(count)});
}

}  // namespace oxv::testing
