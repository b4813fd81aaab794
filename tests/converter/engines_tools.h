// What the engine tests share: the outside programs they need (a missing one fails the test with the
// Debian package that brings it), small files and scripts they write, and a work folder per run.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/test_files.h"

namespace converter::testing {

// Fails the test unless `program` is on PATH, naming the Debian package to install.
inline bool have_program(const std::string& program, const std::string& package) {
  if (oxv::process::find_in_path(program)) return true;
  ADD_FAILURE() << program << " is missing: install the Debian package " << package << " (apt-get install " << package << ")";
  return false;
}

inline bool have_gdal() { return have_program("ogr2ogr", "gdal-bin") && have_program("ogrinfo", "gdal-bin") && have_program("gdalsrsinfo", "gdal-bin"); }
inline bool have_imagemagick() { return have_program("convert", "imagemagick"); }

// A shell script standing in for a program.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& body) {
  oxv::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Runs a program to its end and gives its standard output ("" when it fails).
inline std::string output_of(const std::vector<std::string>& argv) {
  auto ran = oxv::process::run(argv);
  return ran && ran->success() ? ran->out : std::string();
}

inline const std::string kTwoPointsGeoJson =
    R"({"type":"FeatureCollection","features":[)"
    R"({"type":"Feature","properties":{"name":"a"},"geometry":{"type":"Point","coordinates":[10.0,45.0]}},)"
    R"({"type":"Feature","properties":{"name":"b"},"geometry":{"type":"Point","coordinates":[11.0,46.0]}}]})";

}  // namespace converter::testing
