#include "main/converter_commands.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "converter_bridge/bridge.h"
#include "converter_bridge/format_engine.h"
#include "main/command_state.h"
#include "module_market/store.h"

namespace main_app {

namespace {

using converter_bridge::SharedBridge;

oxv::Result<oxv::Json> converter_engine_body(const CommandCall& call) {
  OXV_TRY(SharedBridge bridge, managed_state<SharedBridge>(call, "bridge"));
  format_converter::EngineRequest request;
  format_converter::EngineOptions options;
  OXV_TRY(request.action, arg<std::string>(call, "action"));
  OXV_TRY(request.workspace, arg<std::string>(call, "workspace"));
  OXV_TRY(request.input_path, arg<std::optional<std::string>>(call, "inputPath"));
  OXV_TRY(request.output_path, arg<std::optional<std::string>>(call, "outputPath"));
  OXV_TRY(request.source_type, arg<std::optional<std::string>>(call, "sourceType"));
  OXV_TRY(request.target_type, arg<std::optional<std::string>>(call, "targetType"));
  OXV_TRY(request.format_type, arg<std::optional<std::string>>(call, "formatType"));
  // Bound so that a value of the wrong type is refused; they go nowhere.
  OXV_TRY_VOID(arg<std::optional<std::uint64_t>>(call, "expectedLayers"));
  OXV_TRY_VOID(arg<std::optional<std::uint64_t>>(call, "expectedFeatures"));
  OXV_TRY(options.src_crs, arg<std::optional<std::string>>(call, "srcCrs"));
  OXV_TRY(options.src_epsg, arg<std::optional<std::uint32_t>>(call, "srcEpsg"));
  OXV_TRY(options.dst_crs, arg<std::optional<std::string>>(call, "dstCrs"));
  OXV_TRY(options.anchor_lon, arg<std::optional<double>>(call, "anchorLon"));
  OXV_TRY(options.anchor_lat, arg<std::optional<double>>(call, "anchorLat"));
  OXV_TRY(options.anchor_alt, arg<std::optional<double>>(call, "anchorAlt"));
  OXV_TRY(options.max_depth, arg<std::optional<std::uint64_t>>(call, "maxDepth"));
  OXV_TRY(options.max_points_per_tile, arg<std::optional<std::uint64_t>>(call, "maxPointsPerTile"));
  OXV_TRY(options.max_verts_per_tile, arg<std::optional<std::uint64_t>>(call, "maxVertsPerTile"));
  OXV_TRY(options.max_root_tiles, arg<std::optional<std::uint64_t>>(call, "maxRootTiles"));
  OXV_TRY(options.geometric_error_root, arg<std::optional<double>>(call, "geometricErrorRoot"));
  OXV_TRY(options.geometric_error_decay, arg<std::optional<double>>(call, "geometricErrorDecay"));
  OXV_TRY(options.tileset_filename, arg<std::optional<std::string>>(call, "tilesetFilename"));
  OXV_TRY(const std::optional<bool> allow_zero_anchor, arg<std::optional<bool>>(call, "allowZeroAnchor"));
  options.allow_zero_anchor = allow_zero_anchor.value_or(false);
  OXV_TRY(options.classes_keep, arg<std::optional<std::vector<std::uint8_t>>>(call, "classesKeep"));
  OXV_TRY(options.plan_id, arg<std::optional<std::string>>(call, "planId"));

  auto joined = oxv::runtime::spawn_blocking([bridge = std::move(bridge), request = std::move(request),
                                              options = std::move(options)]() {
                  return format_converter::run_bridge_engine(bridge, request, options);
                }).join();
  // This command answers a failed join with the runtime's text alone.
  if (!joined) return oxv::fail(joined.error());
  return std::move(*joined);
}

}  // namespace

void add_converter_commands(std::map<std::string, CommandBody, std::less<>>& bodies) {
  bodies["format_converter_dev_enable"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY_VOID(managed_state<module_market::ModuleStore>(call, "modules"));
    OXV_TRY_VOID(arg<std::string>(call, "projectId"));
    return oxv::fail("format converter public trial is disabled");
  };
  bodies["format_converter_engine"] = converter_engine_body;
  bodies["format_converter_examples"] = [](const CommandCall&) -> oxv::Result<oxv::Json> {
    return format_converter::load_examples_catalog();
  };
  bodies["converter_bridge_status"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const SharedBridge bridge, managed_state<SharedBridge>(call, "bridge"));
    OXV_TRY(const auto status, converter_bridge::status(bridge));
    return status.to_json_value();
  };
  bodies["converter_bridge_connect"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const std::string request_id, arg<std::string>(call, "requestId"));
    OXV_TRY(const SharedBridge bridge, managed_state<SharedBridge>(call, "bridge"));
    OXV_TRY(const auto status, converter_bridge::connect_request(bridge, request_id));
    return status.to_json_value();
  };
  bodies["converter_bridge_disconnect"] = [](const CommandCall& call) -> oxv::Result<oxv::Json> {
    OXV_TRY(const SharedBridge bridge, managed_state<SharedBridge>(call, "bridge"));
    // Held across the disconnect and the status, so no other command sees a half-closed session.
    auto guard = bridge->lock();
    if (!guard) return oxv::fail(std::string(converter_bridge::kStatePoisoned));
    (*guard)->disconnect();
    return (*guard)->status().to_json_value();
  };
}

}  // namespace main_app
