// The environment of the programs this program starts for itself: the office suite and the rasterisers
// that draw its decks, Python with PyMuPDF, pdftotext, the browser-render worker and its browser, the
// office engine and the converter's Node.js, git, Inkscape, ImageMagick, the desktop helpers. They run
// outside the commands' namespace as the user, so nothing of the user's environment that loads code or
// configuration into a program (LD_*, NODE_*, PYTHON*, PLAYWRIGHT_*, CHROME_*, GIT_*, browser flags …)
// may reach them: their environment is built from the short list below, and every variable a caller
// adds is one it names itself. Commands (the `bash` tool) keep the user's environment
// (settings::user_environment()); process tasks and MCP servers build theirs from their own lists.
//
// What passes:
// - the locale (LANG, LANGUAGE, LC_*, and LOCPATH where the user keeps locales) and TZ, so dates, numbers
//   and text are the user's;
// - USER and LOGNAME;
// - PATH as the program resolves programs: its absolute folders only (an empty or relative entry names
//   the child's working folder), and, while the commands run in their namespace, none they could change;
// - the proxy settings a user sets for the network (http_proxy, https_proxy, ftp_proxy, all_proxy,
//   no_proxy, each also in capitals);
// - HOME and TMPDIR of the program's choosing: folders in this instance's private area, which no
//   command sees, or - for the office suite, which must draw a deck with the fonts the user's own office
//   programs see - the user's HOME with the XDG folders and fontconfig settings fontconfig reads;
// - for the desktop helpers (file manager, clipboard, keep-awake, the apps the program launches) the
//   desktop session: DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR,
//   XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, XDG_DATA_DIRS;
// - in a sanitizer build, the sanitizers' own settings (the children of its tests are built with them).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace oxv::process {

struct OwnChildEnvironment {
  enum class Home {
    own,   // HOME "<private area>/home": nothing under the user's home configures the child
    user,  // the user's HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, FONTCONFIG_FILE/PATH
  };
  Home home = Home::own;
  bool desktop = false;
  // Program settings the child reads (OXVANTIS_WEB_ALLOW_HOSTS …), passed when set.
  std::vector<std::string_view> settings;
};

// NAME=VALUE texts, sorted by name.
std::vector<std::string> own_child_environment(const OwnChildEnvironment& choice = {});

// For the desktop helpers (file manager, clipboard, keep-awake) and the apps the program launches: the
// user's home and the desktop session.
std::vector<std::string> desktop_child_environment();

// Sets NAME to VALUE in an environment, in place of any earlier value.
void set_environment_value(std::vector<std::string>& environment, std::string_view name, std::string_view value);

// Whether the program's own children that handle outside input (web pages, users' decks and documents)
// start shielded (SpawnOptions::private_tmp): the program configured its commands' plan and the kernel
// allows the namespace here. Where it refuses, child_shield_refusal() (common/command_sandbox.h) says why.
bool children_shielded();

// For a child with a private temporary folder (SpawnOptions::private_tmp): TMPDIR is that folder, and a
// HOME in this instance's private area (which the child's namespace hides) becomes a fresh folder in it,
// so that nothing one such child leaves in its home configures the next.
void shield_child_environment(std::vector<std::string>& environment, const std::filesystem::path& private_tmp);

// The folder an unconfined child starts in when its caller names none: this instance's private area,
// which no command can write ("/" when it cannot be made).
std::filesystem::path own_child_working_folder();

}  // namespace oxv::process
