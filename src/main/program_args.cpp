/*
 * Decides from the argument list alone whether the program runs, prints a text or refuses, and
 * supplies the texts for these cases. The scan goes from left to right and stops at the first
 * deciding argument; if none decides, the result keeps its default action, which is to run. The
 * functions print nothing and do not end the process: the caller acts on what they return.
 */
#include "main/program_args.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/text.h"
#include "common/url_redaction.h"

namespace main_app {
namespace {

// Joins the options from the shared array, giving "--headless, --background, --version, --help,
// -h", so a new entry there appears in the refusal too.
std::string known_options_list() {
  std::string out;
  for (const char* option : kKnownOptions) {
    if (!out.empty()) out += ", ";
    out += option;
  }
  return out;
}

}  // namespace

ProgramArgs read_program_args(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program path; an empty list simply runs no round.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Order on the command line matters: "--headless --help" gives the help, while "--bogus
    // --help" is refused, because the scan never gets to the second argument.
    if (arg == "--help" || arg == "-h") return {ProgramArgs::Action::kHelp, {}};
    if (arg == "--version") return {ProgramArgs::Action::kVersion, {}};
    if (!arg.starts_with('-')) continue;
    // The whole argument is compared, so "--headless=1" and a lone "-" are unknown. Help and
    // version have returned above, which leaves the headless and background options to match here.
    const bool known = std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                                   [&](const char* option) { return arg == option; });
    if (known) continue;
    // The argument is quoted as text, invalid UTF-8 replaced; a key someone put on the command line
    // ("--token=…") is masked, since standard error often ends up in a log.
    return {ProgramArgs::Action::kRefuse,
            fmt::format("oxvantis: unknown option \"{}\"; the options are {} (oxvantis --help explains them)",
                        oxv::redaction::redact_secrets(oxv::text::to_valid_utf8(arg)), known_options_list())};
  }
  return {};
}

// A raw literal, so quotes and line breaks print as they stand. The text must not contain a
// closing parenthesis directly followed by a double quote, which would end it early. It ends with
// a line break of its own.
std::string usage_text() {
  return R"(Usage: oxvantis [--headless] [--background] [oxvantis://converter/connect?request=<id>]
       oxvantis --version | --help | -h

A workbench in which you work with AI agents on office documents. This build has no desktop window:
the program always runs its headless shell, which reads the front end's calls as one JSON object per
line on standard input and writes one JSON object per line (replies and events) on standard output;
logs go to standard error. For example:

    {"id": 1, "cmd": "office_projects", "args": {}}
    {"id": 2, "cmd": "office_session_create", "args": {"mode": "agent", "workspace": "/absolute/folder"}}

End of input (Ctrl-D at a terminal) quits once every call read has its reply and the runs started
have ended; {"inject": "menu", "id": "quit"} and SIGTERM quit at once.

Options:
  --headless      run the headless shell (what runs anyway in this build)
  --background    start as at login: the main window starts hidden
  --version       print the version and end
  -h, --help      print this text and end
  oxvantis://converter/connect?request=<id>
                  pair with the format converter (oxvantis-converter) that printed this link

First run: the model gateway and its token come from the environment (sign-in is not built):
  OXVANTIS_GATEWAY_BASE_URL       your OpenAI-style gateway, e.g. https://gw.example/v1
  OXVANTIS_SESSION_TOKEN          its bearer token
  OXVANTIS_MODEL_CATALOG_SOURCE=model_list and OXVANTIS_MODEL_LIST_URL (e.g. https://gw.example/v1/models)
                                  take the model catalog from the gateway's model list; agent runs
                                  and the model commands need it
  OXVANTIS_HOME                   where the data is kept (default ~/.oxvantis)
A session's workspace is an existing folder named by its absolute path (left out: a new folder that
the program manages).

README.md explains the rest: "Running", "Using an OpenAI-style gateway", "Web tools and private
addresses", "Page rendering".
)";
}

// Has no line break at the end, unlike the usage text, so the caller must add one.
std::string terminal_input_notice() {
  return "oxvantis: the headless shell reads JSON requests on standard input, one per line, e.g. "
         R"({"id": 1, "cmd": "office_projects"}; Ctrl-D quits, oxvantis --help says more)";
}

}  // namespace main_app
