// The folder a deck lives in, held open while a job writes the deck and its sidecars: the deck, its
// temporary file, "<stem>.resolved.json" and "<stem>.run_state.json" are named relative to this one
// descriptor, so a link planted at any of those names or a folder swapped in during the job makes the
// write fail instead of reaching a file outside. The folder is opened below the root the deck path was
// resolved in (the workspace, or the desktop folder the user named), one component at a time with no
// link followed. The deck jobs (create, edit, template restore) are the callers.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/beneath.h"
#include "common/result.h"

namespace office_engine {

// The trusted root a deck path was resolved in: a canonical folder and its name in messages ("工作区",
// "桌面目录").
struct DeckRoot {
  std::filesystem::path path;
  std::string label;
};

struct DeckFolder {
  oxv::fs::BeneathDir dir;
  std::filesystem::path folder;  // the folder's path, for messages and records only
  std::optional<DeckRoot> root;
};

// Why the folder could not be opened: the refusal text, and whether the folder simply is not there yet.
struct DeckFolderError {
  std::string text;
  bool missing = false;
};

// The folder of `deck`, opened below `root` when it lies there (missing folders below the root are made
// when `create`). Without a root (a path the user named outside any), the folder is opened as given and
// only the names in it are held to the descriptor. Error text: that of deck_refusal_text.
std::expected<DeckFolder, DeckFolderError> open_deck_folder(const std::filesystem::path& deck,
                                                            const std::optional<DeckRoot>& root, bool create);

// A link or a swapped folder at `path`:
// "路径途中遇到符号链接或被替换的目录，已拒绝（未写入任何内容）：<path>（<label>根 <root>）"; any other
// failure "<what> <path>: <cause>".
std::string deck_refusal_text(const DeckFolder& folder, const std::filesystem::path& path,
                              const oxv::fs::BeneathError& error, std::string_view what);

// `bytes` in place of the file `name` of the folder, through a temporary sibling in the same folder. A
// link at the name is refused (ELOOP), never replaced or followed; `keep_mode` keeps an existing file's
// permission bits.
oxv::fs::Beneath<void> publish_in_folder(const oxv::fs::BeneathDir& dir, const std::filesystem::path& name,
                                         std::string_view bytes, bool keep_mode = false);

}  // namespace office_engine
