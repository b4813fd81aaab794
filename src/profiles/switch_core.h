// Where the model gateway lives: the base address every caller of the gateway starts from (the chat
// client appends "/chat/completions"). Read from the environment at every call, so a test or a user can
// point the program at another gateway.
//
// Where the application's Codex home lives: the folder the Codex writers and the conversation history
// work on. A user's own ".codex" folder is never chosen, even when a setting names it.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace switch_core {

// The built-in gateway root, used when OXVANTIS_GATEWAY_BASE_URL gives nothing, and its origin, under
// which the built-in model catalog and model list live whatever the gateway setting says.
inline constexpr const char* kDefaultGatewayBaseUrl = "https://gateway.oxvantis.com/v1";
inline constexpr const char* kDefaultGatewayOrigin = "https://gateway.oxvantis.com";

// OXVANTIS_GATEWAY_BASE_URL, trimmed and without trailing "/", when that leaves a non-empty text;
// otherwise the built-in root. Never empty, never ends in "/".
std::string gateway_base_url();

// The application's own Codex home: LOCALAPPDATA/OXVANTIS/codex, else USERPROFILE/AppData/Local/OXVANTIS/
// codex, else HOME/.oxvantis/codex (an unset HOME reads as "."). The variables are taken as given, not
// trimmed. Not created here.
std::filesystem::path managed_codex_home();

// OXVANTIS_CODEX_HOME as given (raw bytes), unless it is absent or names a personal Codex home; then
// managed_codex_home().
std::filesystem::path default_codex_home();

// The comparison form of a path: invalid UTF-8 repaired, "\" turned into "/", trailing "/" removed,
// ASCII letters lower-cased. The root "/" gives "".
std::string path_to_forward_slashes(std::string_view path_bytes);
inline std::string path_to_forward_slashes(const std::filesystem::path& path) {
  return path_to_forward_slashes(std::string_view(path.native()));
}

// True for a folder named ".codex" in any ASCII case (with or without trailing separators).
bool is_personal_codex_home(const std::filesystem::path& path);

}  // namespace switch_core
