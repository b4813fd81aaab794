// The engine lists each temporary file and folder it makes in a journal of its run before making it;
// when a run was killed (its deadline, its memory) and had no chance to clean up, the runner removes
// what the journal names: files named as the engine names its temporary files inside the run's allowed
// roots, and the engine's scratch folders in the run's temporary folder. Every removal acts below the
// folder it belongs to, held open, and meets no link on the way.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace agent::quillmark_bridge {

class TempJournal {
 public:
  // A new empty journal in the instance's private area; none when it cannot be made (the run goes on
  // without).
  static std::optional<TempJournal> create();
  TempJournal(TempJournal&& other) noexcept;
  TempJournal& operator=(TempJournal&&) = delete;
  ~TempJournal();

  const std::filesystem::path& path() const { return path_; }

  // Removes what the run listed and left: ".<name>.<process id>.<8 hex>.tmp" regular files of ours in a
  // folder inside one of `roots` (canonical), and "quillmark-*" folders of ours directly in `temp`, the
  // run's temporary folder. Anything else listed, or reached only through a link, is left alone.
  void sweep(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& temp) const;

 private:
  explicit TempJournal(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace agent::quillmark_bridge
