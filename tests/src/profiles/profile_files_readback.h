// What the agent-host profile tests share: reading the written files back the way the agent hosts'
// own tooling would (Python's tomllib, yaml.safe_load, json and sqlite3), file modes, and small file
// helpers.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/process.h"

namespace profile_readback {

// Runs `script` with python3 and the arguments; its standard output parsed as JSON (null and a test
// failure when it fails).
inline oxv::Json python_json(const std::string& script, const std::vector<std::string>& args = {}) {
  if (!oxv::process::find_in_path("python3")) {
    ADD_FAILURE() << "python3 is missing: install it with `apt-get install python3 python3-yaml`";
    return oxv::Json();
  }
  std::vector<std::string> argv = {"python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = oxv::process::run(argv);
  if (!out || !out->success()) {
    ADD_FAILURE() << "python3 failed: " << (out ? out->err : out.error());
    return oxv::Json();
  }
  auto parsed = oxv::json::parse(out->out);
  if (!parsed) {
    ADD_FAILURE() << "python3 printed no JSON: " << out->out;
    return oxv::Json();
  }
  return *parsed;
}

// A TOML file as Python's tomllib reads it.
inline oxv::Json toml_file(const std::filesystem::path& path) {
  return python_json("import json,sys,tomllib\nprint(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))", {path.string()});
}

// A YAML file as yaml.safe_load reads it.
inline oxv::Json yaml_file(const std::filesystem::path& path) {
  return python_json(
      "import json,sys\n"
      "try:\n  import yaml\nexcept ImportError:\n"
      "  sys.exit('PyYAML is missing: install it with `apt-get install python3-yaml`')\n"
      "print(json.dumps(yaml.safe_load(open(sys.argv[1],encoding='utf-8'))))",
      {path.string()});
}

// A JSON file as Python's json reads it (keys in file order).
inline oxv::Json json_file(const std::filesystem::path& path) {
  return python_json("import json,sys\nprint(json.dumps(json.load(open(sys.argv[1],encoding='utf-8'))))", {path.string()});
}

// The rows a query answers, each an array of its columns.
inline oxv::Json sqlite_rows(const std::filesystem::path& db, const std::string& query) {
  return python_json(
      "import json,sys,sqlite3\n"
      "c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro',uri=True)\n"
      "print(json.dumps([list(r) for r in c.execute(sys.argv[2])]))",
      {db.string(), query});
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The files below `root` (relative paths, sorted).
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace profile_readback
