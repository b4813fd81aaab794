// The folders a render makes for itself beside its output (the office suite's profile and private
// /tmp, the converter's font set-up, the PDF and the drawn pages): each gets a name no other folder of
// the process has, and goes away when the render leaves its scope. The render (deck_render/render) and
// the font set-up (deck_render/render_fonts) are the callers.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace deck_render::scratch_folder {

// `prefix`, the process id and a number of one counter for the whole process: the profile and the
// font folder of a render get different numbers, and no two renders share either.
std::string unique_name(std::string_view prefix);

// Removes a folder of ours (ignoring errors) when the render leaves the scope, whatever the way out;
// an empty `dir` is nothing to remove.
struct RemoveOnExit {
  std::filesystem::path dir;
  ~RemoveOnExit();
};

}  // namespace deck_render::scratch_folder
