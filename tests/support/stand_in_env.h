// A stand-in for an outside program that the program starts as one of its own children gets only the
// program's own environment for its children, so what a test tells it (where to log, how to behave)
// cannot be a variable of the test's environment: stand_in_with() writes a small wrapper that sets those
// variables and runs the stand-in. The wrapper keeps the stand-in's file name (the program judges some
// programs by theirs, a rasteriser's kind for one) in a folder of its own below `folder`.
#pragma once
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace oxv::testing {

inline std::string stand_in_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::filesystem::path stand_in_with(const std::filesystem::path& folder, const std::filesystem::path& program,
                                           const std::vector<std::pair<std::string, std::string>>& variables) {
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = folder / ("stand-in-" + std::to_string(counter.fetch_add(1)));
  std::filesystem::create_directories(dir);
  // A copy of the stand-in beside the wrapper: a program started with a /tmp of its own sees its own
  // folder, not the checkout the stand-in came from, which may lie below /tmp.
  const std::filesystem::path copy = dir / ("." + program.filename().string() + ".stand-in");
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0755);
  std::string script = "#!/bin/sh\n";
  for (const auto& [name, value] : variables) script += "export " + name + "=" + stand_in_quoted(value) + "\n";
  script += "exec " + stand_in_quoted(copy.string()) + " \"$@\"\n";
  const std::filesystem::path wrapper = dir / program.filename();
  std::ofstream(wrapper, std::ios::binary | std::ios::trunc) << script;
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

// Variables for stand-in scripts a test writes itself: such a script reads `file` first (source_line()),
// so the test can change what it is told between starts without changing the script's file.
class StandInEnv {
 public:
  explicit StandInEnv(std::filesystem::path file) : file_(std::move(file)) { write(); }
  void set(const std::string& name, const std::string& value) {
    values_[name] = value;
    write();
  }
  std::string source_line() const { return source_line(file_); }
  static std::string source_line(const std::filesystem::path& file) {
    const std::string quoted = stand_in_quoted(file.string());
    return "[ -f " + quoted + " ] && . " + quoted + "\n";
  }

 private:
  void write() const {
    std::string text;
    for (const auto& [name, value] : values_) text += "export " + name + "=" + stand_in_quoted(value) + "\n";
    std::filesystem::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path file_;
  std::map<std::string, std::string> values_;
};

}  // namespace oxv::testing
