// The office production tools. (1) artifact_register of a 1 GiB workspace file beside `sha256sum` of the
// same file (both are dominated by hashing; the store is given a 2 GiB limit, its default is 512 MiB).
// (2) materialize_deck_patch of 256 notes patches on a 300-slide deck the engine made (the sidecar is
// read and the deck hashed on every call). (3) asset_library_select over a library of 500 PNGs, the
// catalog rebuilt on every call as the tool does. Reported, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/office/artifact_register.h"
#include "agent/tools/office/asset_tools.h"
#include "agent/tools/office/deck_patch.h"
#include "agent_records/service_registry.h"
#include "artifact_store/store.h"
#include "common/fs.h"
#include "common/process.h"
#include "common/settings.h"
#include "office_engine/deck_sidecars.h"
#include "office_engine/ppt_create.h"
#include "office_store/session.h"
#include "platform/app_home.h"
#include "support/image_files.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;

// Workspace and context for one benchmark. Member order matters: workspace is computed from home,
// so home must be declared first. The root is made canonical before "ws" is appended, since
// canonicalising needs an existing path and "ws" is only created in the constructor body.
struct OtbFixture {
  oxv::testing::TempHome home;
  fs::path workspace = oxv::fs::canonical(home.root()).value() / "ws";
  agent::tool::ToolContext context;
  OtbFixture() {
    fs::create_directories(workspace);
    context.workspace = workspace;
  }
};

void BM_ArtifactRegisterOneGiB(benchmark::State& state) {
  OtbFixture f;
  const fs::path file = f.workspace / "big.bin";
  {
    // The enclosing braces close the stream, so the whole file is written out before the tool or
    // sha256sum reads it.
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    // Each byte is i * 31 + 7 cut to eight bits: 7, 38, 69 and so on, with 286 becoming 30 at i =
    // 9. As 31 is odd, the pattern goes through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // A real session is created first because the context below takes both its project id and its
  // session id from the record.
  auto session = office_store::office_session_create_for_agent(f.workspace.string(), std::nullopt, "agent", true, false, "");
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  f.context.project_id = session->project_id;
  f.context.identity.session_id = session->id;
  f.context.identity.run_id = "run-bench";
  auto services = std::make_shared<agent_records::ServiceRegistry>();
  // The ull suffix makes the shift 64 bits wide; 2 << 30 does not fit in a 32-bit int.
  auto store = std::make_shared<artifact_store::ArtifactStore>(platform::office_root(), 2ull << 30);
  (void)services->register_owned("service.artifacts", "bench", store);
  f.context.services = services;
  agent::tools::artifact::ArtifactRegisterTool tool;
  const Json args = {{"location", {{"kind", "project"}, {"path", "big.bin"}}}, {"media_type", "application/octet-stream"}};
  for (auto _ : state) {
    // Three clock readings split the iteration into the tool's share and that of sha256sum, which
    // includes starting its process. The benchmark's own time is the sum of both, so compare the
    // counters instead.
    const auto start = std::chrono::steady_clock::now();
    auto registered = tool.execute(args, f.context);
    const auto middle = std::chrono::steady_clock::now();
    auto summed = oxv::process::run({"sha256sum", file.string()});
    const auto end = std::chrono::steady_clock::now();
    if (!registered) state.SkipWithError(registered.error().message.c_str());
    benchmark::DoNotOptimize(summed.has_value());
    state.counters["artifact_register_ms"] = std::chrono::duration<double, std::milli>(middle - start).count();
    state.counters["sha256sum_ms"] = std::chrono::duration<double, std::milli>(end - middle).count();
  }
}
// Wall-clock time is used because sha256sum does its hashing in a child process, and waiting for
// it costs this thread hardly any CPU time.
BENCHMARK(BM_ArtifactRegisterOneGiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MaterializeDeckPatch256On300Slides(benchmark::State& state) {
  OtbFixture f;
  const fs::path deck = f.workspace / "big.pptx";
  Json outline = Json::array();
  for (int i = 0; i < 300; ++i)
    outline.push_back({{"page_type", i == 0 ? "cover" : "content"}, {"title", "第 " + std::to_string(i + 1) + " 页"},
                       {"bullets", {"要点一", "要点二"}}, {"notes", "讲稿"}});
  // The deck has to come from the engine, because the patches below need the object ids recorded
  // in the sidecar next to it. Each slide is given notes so that there are notes objects to patch.
  if (auto made = office_engine::run_ppt_create({{"save_path", deck.string()}, {"outline", outline}}, nullptr, nullptr);
      !made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  const Json sidecar = oxv::json::parse(oxv::fs::read_file(office_engine::resolved_sidecar_path(deck)).value()).value();
  Json patches = Json::array();
  // Collects notes objects in manifest order and stops adding at 256. With 300 slides that have
  // one notes object each, the last 44 are left unpatched.
  for (const Json& slide : sidecar["slide_object_manifest"]["slides"]) {
    for (const Json& object : slide["objects"])
      if (object.value("role", "") == "notes" && patches.size() < 256)
        patches.push_back({{"op", "set_notes"}, {"object_id", object["object_id"]}, {"notes", "讲稿"}});
  }
  for (auto _ : state) {
    // The call takes params as an lvalue and the outcome is looked for there, so each iteration
    // starts from an unmaterialized request. The target is relative to the workspace in the
    // context. Copying the patches is timed too.
    Json params = {{"target", "big.pptx"}, {"deck_patch", patches}};
    auto done = agent::tools::office::materialize_deck_patch(params, f.context);
    if (!done) state.SkipWithError(done.error().message.c_str());
    benchmark::DoNotOptimize(params);
  }
  // Reports how many patches were really collected, so a manifest with fewer notes objects shows
  // up in the output.
  state.counters["patches"] = static_cast<double>(patches.size());
}
BENCHMARK(BM_MaterializeDeckPatch256On300Slides)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_AssetLibrarySelectOver500Assets(benchmark::State& state) {
  OtbFixture f;
  const fs::path library = f.home.root() / "assets";
  fs::create_directories(library);
  // Declared at function scope so that the override of OXVANTIS_ASSET_LIBRARY is still in place
  // when the loop runs.
  oxv::settings::ScopedOverrides env;
  env.set("OXVANTIS_ASSET_LIBRARY", library.string());
  const char* words[] = {"logo", "harbour", "team", "factory", "dashboard", "certificate", "product", "city"};
  for (int i = 0; i < 500; ++i) {
    // Widths run from 64 to 112 and heights from 48 to 80, which gives 35 different sizes. For i =
    // 8 the file is logo-8.png, 72 by 72. The seed i + 1 varies the noise from one image to the
    // next.
    const int w = 64 + (i % 7) * 8, h = 48 + (i % 5) * 8;
    std::ofstream(library / (std::string(words[i % 8]) + "-" + std::to_string(i) + ".png"), std::ios::binary)
        << oxv::testing::png_of(oxv::testing::noise_pixels(w, h, 3, static_cast<std::uint32_t>(i + 1)), w, h, 3);
  }
  agent::tools::assets::AssetLibrarySelectTool tool;
  for (auto _ : state) {
    // 63 of the 500 names begin with "logo" (i = 0, 8, up to 496), so there are more name matches
    // than the limit of 10 and the tool has to choose among them.
    auto picked = tool.execute({{"intent", "品牌 logo"}, {"placement", "hero"}, {"limit", 10}}, f.context);
    if (!picked) state.SkipWithError(picked.error().message.c_str());
    benchmark::DoNotOptimize(picked);
  }
}
BENCHMARK(BM_AssetLibrarySelectOver500Assets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
