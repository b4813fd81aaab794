// The throw-away font set-up of the office suite a render starts: a fontconfig folder of its own
// ("fonts.conf" naming the render's font folders, a cache folder beside it) and the fingerprint of the
// faces in those folders, which keys what the process keeps of a conversion. The render's conversion
// (deck_render/render: run_office and converter_output_key) is the caller.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace deck_render::render_fonts {

// The folder with "fonts.conf" and "cache", removed (ignoring errors) when the object ends.
class EphemeralFontconfig {
 public:
  EphemeralFontconfig(std::filesystem::path dir, std::string fingerprint)
      : dir_(std::move(dir)), fingerprint_(std::move(fingerprint)) {}
  EphemeralFontconfig(EphemeralFontconfig&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), fingerprint_(std::move(other.fingerprint_)) {}
  EphemeralFontconfig& operator=(EphemeralFontconfig&&) = delete;
  ~EphemeralFontconfig();
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path conf_file() const { return dir_ / "fonts.conf"; }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::filesystem::path dir_;
  std::string fingerprint_;
};

// Made only when there are font folders, HOME names a folder, every font folder can be listed and the
// files can be written; none otherwise (the render then runs on the system fonts).
std::optional<EphemeralFontconfig> make_fontconfig(const std::filesystem::path& output_dir,
                                                   const std::vector<std::filesystem::path>& font_folders);
// The text of "fonts.conf" for these folders and cache folder, paths XML-escaped.
std::string fonts_conf_text(const std::vector<std::filesystem::path>& font_folders, const std::filesystem::path& cache);
// SHA-256 over (path, size, modification time) of every regular file below the folders, links not
// followed, in lower-case hexadecimal.
std::string font_set_fingerprint(const std::vector<std::filesystem::path>& font_folders);
// The folders with relative entries taken under HOME; none when HOME does not name a folder.
std::optional<std::vector<std::filesystem::path>> resolve_font_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace deck_render::render_fonts
