// A stand-in office suite for the tests of checks that must catch a page drawn other than its deck: a
// script, given as OXVANTIS_SOFFICE, that runs the real LibreOffice on a twin of each deck it is asked
// to convert. The twin is the deck with each slide part (or each part whose name begins with one of the
// given prefixes) passed through the caller's Python statements.
#pragma once
#include <sstream>
#include <string>
#include <vector>

namespace oxv::testing {

// The script's text. `transform` is Python statements run for each slide part, one per line, that may
// change `data` (the part's bytes) and can read `name` (the part's name) and `slides` (every such part's
// bytes by name); `parts` are the prefixes of the names of the parts it is run for. With `pdf_only` the twin is drawn only for conversions to PDF (renders); other
// conversions (the host's load) get the deck as it is. It takes conversions only: a start on the
// program's load script ends at once, having run nothing, so the program converts the plain way.
inline std::string twin_converter_script(const std::string& transform, bool pdf_only = false,
                                         const std::vector<std::string>& parts = {"ppt/slides/slide"}) {
  std::string prefixes;
  for (const std::string& prefix : parts) prefixes += "\"" + prefix + "\", ";
  std::string indented;
  std::istringstream lines(transform);
  for (std::string line; std::getline(lines, line);) indented += "                " + line + "\n";
  return R"SH(#!/bin/bash
read -r -d '' twin_py <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as deck:
    slides = {i.filename: deck.read(i.filename) for i in deck.infolist() if i.filename.startswith(()SH" + prefixes + R"SH())}
    with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as out:
        for item in deck.infolist():
            data = deck.read(item.filename)
            name = item.filename
            if name in slides:
)SH" + indented +
         R"SH(            out.writestr(item, data)
PY
pdf=)SH" + (pdf_only ? "" : "1") +
         R"SH(
for a in "$@"; do case "$a" in pdf*) pdf=1;; macro:*) exit 0;; esac; done
args=()
for a in "$@"; do
  case "$a" in
    *.pptx)
      if [ -n "$pdf" ]; then
        twin="$(dirname "$a")/twin/$(basename "$a")"
        mkdir -p "$(dirname "$twin")" || exit 1
        /usr/bin/python3 -I -c "$twin_py" "$a" "$twin" || exit 1
        args+=("$twin")
      else
        args+=("$a")
      fi;;
    *) args+=("$a");;
  esac
done
exec soffice "${args[@]}"
)SH";
}

}  // namespace oxv::testing
