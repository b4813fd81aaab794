// The format converter engine: one of the actions "list", "probe", "validate" and "convert" run through
// the converter bridge against the paired converter app, after its arguments and conversion options
// are checked; and the catalog of example conversion cases that ships with the format converter tool
// pack.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "converter_bridge/bridge.h"

namespace format_converter {

struct EngineOptions {
  std::optional<double> anchor_lon;
  std::optional<double> anchor_lat;
  std::optional<double> anchor_alt;
  std::optional<std::uint64_t> max_depth;
  std::optional<std::uint64_t> max_points_per_tile;
  std::optional<std::uint64_t> max_verts_per_tile;
  std::optional<std::uint64_t> max_root_tiles;
  std::optional<double> geometric_error_root;
  std::optional<double> geometric_error_decay;
  std::optional<std::string> src_crs;
  std::optional<std::string> dst_crs;
  std::optional<std::string> tileset_filename;
  std::optional<std::vector<std::uint8_t>> classes_keep;
  std::optional<std::string> plan_id;
  std::optional<std::uint32_t> src_epsg;
  bool allow_zero_anchor = false;
};

// The engine's arguments besides the bridge and the options.
struct EngineRequest {
  std::string action;
  std::string workspace;
  std::optional<std::string> input_path;
  std::optional<std::string> output_path;
  std::optional<std::string> source_type;
  std::optional<std::string> target_type;
  std::optional<std::string> format_type;
};

// Nothing, or "<name> must not be empty" / "<name> is too long" (characters after trimming).
oxv::Status check_text_option(const std::optional<std::string>& value, std::string_view name, size_t max_chars);
// The first failing rule of the option table, in table order.
oxv::Status check_options(const EngineOptions& options);

oxv::Json adapter_entries(const std::vector<std::string>& names);

oxv::Result<oxv::Json> open_scope(const converter_bridge::SharedBridge& bridge, const std::string& path);
oxv::Result<oxv::Json> run_convert(const converter_bridge::SharedBridge& bridge, const std::string& input_path,
                                   const std::string& output_path, const std::string& source_format,
                                   const std::string& target_format, const EngineOptions& options,
                                   const converter_bridge::PollOptions& poll = {});
oxv::Result<oxv::Json> run_bridge_engine(const converter_bridge::SharedBridge& bridge, const EngineRequest& request,
                                         const EngineOptions& options, const converter_bridge::PollOptions& poll = {});

// The examples catalog of the tool pack, checked; or the error text.
oxv::Result<oxv::Json> load_examples_catalog();

}  // namespace format_converter
