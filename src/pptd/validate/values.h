// The value rules every PPTD validator shares: numbers and ranges, colours, fills, borders, text and
// cell styles, style references and picture sources, each judging one YAML value at one field path and
// appending a finding per breach. The context carries what they need of the file and the project.
#pragma once
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pptd/issues.h"
#include "pptd/yaml.h"

namespace pptd::validate {

// The declared names of the main file's theme tables.
struct ThemeNames {
  std::set<std::string, std::less<>> colors;
  std::set<std::string, std::less<>> text_styles;
  std::set<std::string, std::less<>> table_styles;
};

struct ValidationContext {
  std::filesystem::path root;
  std::string file;
  const LineIndex* lines = nullptr;
  const ThemeNames* theme = nullptr;
  IssueList* errors = nullptr;
  IssueList* warnings = nullptr;

  // An error by field path.
  void error(std::string code, std::string_view path, std::string_view text) const;
  // A plain error at the line of `path`.
  void plain(std::string code, std::string_view path, std::string message) const;
  uint64_t line(std::string_view path) const { return line_of(*lines, path); }
};

inline constexpr double kMaxDouble = 1.7976931348623157e308;
inline constexpr double kMinPositive = 2.2250738585072014e-308;

std::string child(std::string_view path, std::string_view key);
std::string child(std::string_view path, size_t index);
bool is_non_blank(const YamlValue* value);

std::optional<double> is_finite_number(const YamlValue* value);
bool check_range(const ValidationContext& cx, const YamlValue* value, std::string_view path, double min, double max);
std::optional<std::vector<double>> number_list(const YamlValue* value, size_t n);

void check_color(const ValidationContext& cx, const YamlValue* value, std::string_view path);

enum class FillForm { object, series };
void check_fill(const ValidationContext& cx, const YamlValue* value, std::string_view path, FillForm form);

enum class BorderForm { object, cell };
void check_border(const ValidationContext& cx, const YamlValue* value, std::string_view path, BorderForm form);

enum class StyleForm { text, cell };
void check_style(const ValidationContext& cx, const YamlValue* value, std::string_view path, StyleForm form);

enum class StyleTable { text_styles, table_styles };
void check_style_reference(const ValidationContext& cx, const YamlValue* value, std::string_view path,
                           StyleTable table);

void check_image_source(const ValidationContext& cx, const YamlValue* value, std::string_view path);
void check_image_fit_crop(const ValidationContext& cx, const YamlValue& mapping, std::string_view path);

// A decimal floating-point text (optional sign, fraction, exponent) read whole.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace pptd::validate
