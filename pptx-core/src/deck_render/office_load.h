// One load of a deck version by the office suite for every check that needs it. The render wants the
// deck's PDF (hidden slides included) and the host check wants the deck as LibreOffice saves it again;
// both come from one start of LibreOffice that opens the deck once and writes both files, through a
// conversion script of ours kept in the prepared profile (render.h, prepared_office_profile). The load
// of a deck version is kept for the process (the latest few), and a check that asks for a load another
// one is making waits for it instead of starting the office suite again.
//
// Where the converter has no prepared profile (no LibreOffice, a stand-in), or the load did not give both
// files (a deck the office suite cannot open or save, a crash), there is no load: each check then
// converts on its own as before, so that what a failure says is what it always said. A load that ran
// out of time is an answer (it would only run out of time again).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "deck_render/render.h"

namespace deck_render {

struct OfficeLoad {
  OfficeConversion conversion;  // the start: its run, fonts and locale
  std::string pdf;              // the PDF's bytes (none when the start ran out of time)
  std::string pptx;             // the deck as the office suite saved it again
};

// What a deck version's load depends on: the digest of its bytes, the converter file and its fonts
// (converter_output_key), the locale the start runs in, its time limit and the environment it starts
// with. None when the converter's file cannot be examined: nothing is shared then.
std::optional<std::string> office_load_key(const std::string& sha256, const std::string& converter,
                                           const RenderTools& tools);

// The environment the office suite starts with: the program's own list for its children, with the
// user's home, so that the suite draws with the fonts and font configuration the user's own office
// programs see (common/child_environment.h). Each start adds its locale, temporary folder and settings.
std::vector<std::string> office_suite_environment();

// A digest of that environment (the locale and font settings among it; its temporary folder left out),
// entries in order: part of what a conversion's outcome is kept by.
std::string child_environment_digest();

// Marks the load of `key` as wanted by a check that follows (the host check): the render of those bytes
// then loads them for both instead of converting only its PDF.
void want_office_load(const std::string& key);
// Whether a check wants the load of `key`, or it is made or being made.
bool office_load_wanted(const std::string& key);

// The load of the deck at `source` (a private copy whose bytes have the digest `key` starts with,
// `sha256`): the kept one, the one being made (waited for), or one made now. None as described above.
std::shared_ptr<const OfficeLoad> office_load(const std::string& key, const std::string& sha256,
                                              const std::string& converter, const std::filesystem::path& source,
                                              const RenderTools& tools, const RenderLocale& locale);

// Adds the conversion script to a profile the office suite has set up (its "user/basic" folder).
oxv::Status install_office_load_script(const std::filesystem::path& profile);

}  // namespace deck_render
