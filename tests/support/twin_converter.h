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
// bytes by name) and `sys.argv[3]` (the script's folder); `parts` are the prefixes of the names of the parts it is run for. With `pdf_only` the twin is drawn only for conversions to PDF (renders); other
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
here="$(cd "$(dirname "$0")" && pwd)"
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
        /usr/bin/python3 -I -c "$twin_py" "$a" "$twin" "$here" || exit 1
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

// The same stand-in office suite with its twins read from "twin-swaps.json" beside the script, so that
// the swaps need not be written into the script itself (the program starts its office suite with a
// scrubbed environment and a private /tmp, and the suite's own folder is what it sees): an object whose
// keys are deck file names ("twin-arabic.pptx") and whose values list {"part", "from", "to"}; in a deck of
// that name the first `from` of each part named reads `to`. Other decks are converted as they are.
inline std::string twin_converter_from_file_script() {
  return twin_converter_script(
      "import json, os\n"
      "for s in json.load(open(sys.argv[3] + '/twin-swaps.json', encoding='utf-8')).get(os.path.basename(sys.argv[1]), []):\n"
      "    if s['part'] == name:\n"
      "        data = data.replace(s['from'].encode(), s['to'].encode(), 1)",
      false, {"ppt/"});
}

}  // namespace oxv::testing
