// The host check of a deck: on Linux the office application users open decks in is LibreOffice, so it
// stands for the host that would show a repair dialog. LibreOffice Impress opens a private copy of the
// exact deck bytes (bound to their SHA-256) and saves it again as PPTX into a folder of the instance's
// private area (common/fs.h), through the same conversion as rendering (the resolved converter,
// throw-away profile, conversion turns, time limit, the user's locale where this machine has it); our own
// package reader then reopens the result. The deck opened without a dialog when LibreOffice loaded it,
// wrote a result, and the result keeps the slide count and every slide's visible text. Nothing is
// written beside the deck, and the temporary folder is removed on every way out.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "deck_render/render.h"

namespace pptx_gen {
class PptxDocument;
}

namespace deck_render {

enum class HostVerdict {
  NotObserved,  // the check did not run (no office application, a path that is no plain file)
  NotShown,     // the host opened the deck as it is
  Shown,        // the host refused, crashed, timed out, wrote nothing, or lost or changed slides or text
};

struct HostObservation {
  HostVerdict verdict = HostVerdict::NotObserved;
  std::string application;  // "LibreOffice 7.4.7.2"; empty when no application was found
  std::string pptx_sha256;  // of the bytes the host opened; empty when none were read
  std::string reason;       // what was seen (Chinese, one line); empty for a clean open
  // The locale LibreOffice opened the deck in (render_locale); none when it was not started.
  std::optional<RenderLocale> locale = std::nullopt;
};

// Decks larger than this are not copied for the check.
inline constexpr uint64_t kMaxHostCheckDeckBytes = uint64_t{256} << 20;

// The process keeps the observations of the latest few deck versions, by their bytes and what the load
// depends on besides them (the converter's file, the fonts, the environment it inherits, the time
// limit), as rendering keeps its PDFs: a check of bytes the office suite already opened here, or is
// opening now, takes that observation instead of opening them again. Only observations of a load that
// ran to its end within its time are kept.
HostObservation host_check_deck(const std::filesystem::path& pptx, const RenderTools& tools = {});

// Starts the host check of the bytes `pptx` holds now on a pool thread and returns at once: a caller
// that will ask for the check of these bytes later (after a review, after a render) has the office
// suite open them beside its own work, and host_check_deck then takes or waits for that observation.
void start_host_check(const std::filesystem::path& pptx, const RenderTools& tools = {});

// "LibreOffice 7.4.7.2" from "<converter> --version" (the product name and version words), asked once
// per converter binary in the process (the probe render.cpp's converter look-up shares); none when it
// does not answer.
std::optional<std::string> office_application_version(const std::string& converter, const RenderTools& tools = {});

// The text a viewer sees on each slide, in slide order: the runs of every paragraph joined, with
// "_xHHHH_" escapes read as the characters they name; paragraphs and line breaks (empty or holding run
// properties) as one space; white space and control characters (vertical tabs) folded to one space and
// trimmed, so empty paragraphs add nothing. Field text (slide numbers, dates) is left out: the host
// computes it; so is the fallback of alternate content, of which a host shows one branch. An error names
// the first slide whose part is missing or whose XML does not read.
oxv::Result<std::vector<std::string>> visible_slide_texts(const pptx_gen::PptxDocument& document);

// The reason for a page whose visible text (as above) differs after the host saved it: the page, the
// character (from 1) where the texts first differ, and both texts around it, a few characters either side.
std::string describe_text_change(std::size_t page, std::string_view before, std::string_view after);

}  // namespace deck_render
