// Builds the asset catalog of a workspace once and answers selection requests, one JSON object a line.
//   asset_catalog_app <workspace> [--history] [--scope <url>]... [<read root>...]
// First output line: {"assets": [records], "warnings": [texts]}. Then, for every input line
// {"intent", "role", "sources", "protected_only", "placement", "limit"}, one line
// {"selected": [{"asset": record, "visual": visual JSON}, ...]}, or {"error": text} for a line that is
// not a JSON object.
#include <iostream>
#include <string>
#include <vector>

#include "asset_library/asset_catalog.h"
#include "asset_library/asset_index.h"
#include "common/json.h"

namespace {

asset_library::AssetSelectRequest catalog_app_request(const oxv::Json& line) {
  asset_library::AssetSelectRequest request;
  if (auto it = line.find("intent"); it != line.end() && it->is_string()) request.intent = it->get<std::string>();
  if (auto it = line.find("role"); it != line.end() && it->is_string())
    request.role = asset_library::parse_role(it->get_ref<const std::string&>());
  if (auto it = line.find("sources"); it != line.end() && it->is_array())
    for (const auto& word : *it)
      if (word.is_string())
        if (auto source = asset_library::parse_source(word.get_ref<const std::string&>()))
          request.sources.push_back(*source);
  if (auto it = line.find("protected_only"); it != line.end() && it->is_boolean()) request.protected_only = it->get<bool>();
  if (auto it = line.find("placement"); it != line.end() && it->is_string()) request.placement = it->get<std::string>();
  if (auto it = line.find("limit"); it != line.end() && it->is_number_integer())
    request.limit = static_cast<std::size_t>(std::max<std::int64_t>(0, it->get<std::int64_t>()));
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: asset_catalog_app <workspace> [--history] [--scope <url>]... [<read root>...]\n";
    return 2;
  }
  const std::filesystem::path workspace = argv[1];
  asset_library::AssetCatalogOptions options;
  std::vector<std::filesystem::path> roots;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--history") options.include_history = true;
    else if (arg == "--scope" && i + 1 < argc) options.origin_scope.emplace_back(argv[++i]);
    else roots.emplace_back(arg);
  }
  const auto catalog = asset_library::build_catalog_with_options(workspace, roots, options);
  oxv::Json head = {{"assets", oxv::Json::array()}, {"warnings", catalog.warnings}};
  for (const auto& record : catalog.assets) head["assets"].push_back(asset_library::record_to_json(record));
  std::cout << oxv::json::compact(head) << "\n" << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto parsed = oxv::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      std::cout << oxv::json::compact({{"error", parsed ? std::string("not an object") : parsed.error()}}) << "\n";
      continue;
    }
    oxv::Json answer = {{"selected", oxv::Json::array()}};
    for (const auto& record : asset_library::select(catalog, catalog_app_request(*parsed)))
      answer["selected"].push_back(
          {{"asset", asset_library::record_to_json(record)}, {"visual", asset_library::visual_json(record)}});
    std::cout << oxv::json::compact(answer) << "\n" << std::flush;
  }
  return 0;
}
