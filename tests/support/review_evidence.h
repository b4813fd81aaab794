// Shared fixtures of the deck review's evidence, report and resume tests and benchmarks: page PNGs and
// decks written to a temporary folder, valid verdicts, and whole-tree snapshots.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/json.h"
#include "support/gradient_jpeg.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace inspect_deck_testing {

inline std::string evsup_rgb_pixels(int width, int height, unsigned seed, bool noisy) {
  std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&rgb[(static_cast<std::size_t>(y) * width + x) * 3]);
      if (noisy) {
        for (int c = 0; c < 3; ++c) {
          state = state * 1664525u + 1013904223u;
          p[c] = static_cast<unsigned char>(state >> 24);
        }
      } else {
        p[0] = static_cast<unsigned char>((x * 255) / std::max(1, width - 1));
        p[1] = static_cast<unsigned char>((seed * 37) & 0xff);
        p[2] = static_cast<unsigned char>((y * 255) / std::max(1, height - 1));
      }
    }
  return rgb;
}

// A real PNG of the given size; `seed` makes pages differ.
inline std::string evsup_png(int width, int height, unsigned seed = 1, bool noisy = false) {
  const std::string rgb = evsup_rgb_pixels(width, height, seed, noisy);
  std::string out;
  stbi_write_png_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, width, height, 3, rgb.data(), width * 3);
  return out;
}

// A real JPEG of the given size.
inline std::string evsup_jpeg(int width, int height, unsigned seed = 1) {
  const std::string rgb = evsup_rgb_pixels(width, height, seed, false);
  std::string out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
      &out, width, height, 3, rgb.data(), 90);
  return out;
}

// A valid verdict entry of `page`.
inline oxv::Json evsup_pass(uint64_t page) {
  oxv::Json entry = oxv::Json::object();
  entry["page"] = page;
  entry["verdict"] = "pass";
  entry["severity"] = "low";
  entry["issues"] = oxv::Json::array();
  entry["confidence"] = 0.9;
  return entry;
}

inline oxv::Json evsup_passes(uint64_t first, uint64_t last) {
  oxv::Json out = oxv::Json::array();
  for (uint64_t page = first; page <= last; ++page) out.push_back(evsup_pass(page));
  return out;
}

// Every regular file and link below `root` with its bytes (links: "-> target").
inline std::map<std::string, std::string> evsup_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) out[rel] = "-> " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_regular_file()) out[rel] = oxv::testing::read_file(entry.path());
  }
  return out;
}

// A workspace with a deck and a run folder holding `pages` rendered page PNGs.
struct EvidenceScene {
  oxv::testing::TempHome home;
  std::filesystem::path workspace;
  std::filesystem::path deck;
  std::filesystem::path run_dir;
  std::vector<std::filesystem::path> pngs;
  agent::tools::inspect_deck::DeckFingerprint fingerprint;

  explicit EvidenceScene(int pages, int width = 96, int height = 54) {
    workspace = std::filesystem::canonical(home.root()) / "ws";
    deck = workspace / "deck.pptx";
    oxv::testing::write_file(deck, "deck bytes v1");
    fingerprint = *agent::tools::inspect_deck::read_deck_fingerprint(deck);
    run_dir = workspace / ".oxvantis" / "deck-inspect" / fingerprint.sha256 / "run-test";
    for (int page = 1; page <= pages; ++page) {
      const auto png = run_dir / ("slide-" + std::to_string(page) + ".png");
      oxv::testing::write_file(png, evsup_png(width, height, static_cast<unsigned>(page)));
      pngs.push_back(png);
    }
  }
};

}  // namespace inspect_deck_testing
