// Finding the deck's manifest for the review on real folders: inline values first, then the deck's own
// sidecar and the shared one, each outcome for size, JSON, digest and read-root problems.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "agent/tools/inspect_deck/sidecar_lookup.h"
#include "agent_records/deck_manifest_sidecar.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/text.h"
#include "support/temp_home.h"

namespace {

namespace lookup_test_fs = std::filesystem;
namespace lookup_deck = agent::tools::inspect_deck;

// Writes a small deck and sidecar files into a temporary workspace, then checks which manifest
// lookup_deck_manifest selects. LookupDeck holds the paths and the deck's fingerprint, and its
// lookup method passes no inline values, so the files alone decide. Once a candidate is selected,
// its outcome is final, even when it is stale or unreadable. Candidates that are no regular file
// or resolve outside the allowed roots are passed over, and the next one is tried.
void lookup_write(const lookup_test_fs::path& path, const std::string& bytes) {
  lookup_test_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The member order matters: each path is initialized from members declared above it, home first,
// then workspace, then the files in it.
struct LookupDeck {
  oxv::testing::TempHome home;
  lookup_test_fs::path workspace = home.root() / "ws";
  lookup_test_fs::path deck = workspace / "plan.pptx";
  lookup_test_fs::path primary = workspace / "plan.resolved.json";
  lookup_test_fs::path shared = workspace / "params.resolved.json";
  lookup_deck::DeckFingerprint fingerprint;

  LookupDeck() {
    // The deck must be on disk before its fingerprint is read in the next line.
    lookup_write(deck, "PK plan");
    fingerprint = *lookup_deck::read_deck_fingerprint(deck);
  }

  // Extra roots add to the workspace as places a sidecar may resolve to; by default there are
  // none.
  lookup_deck::ManifestLookup lookup(const std::vector<lookup_test_fs::path>& roots = {}) const {
    return lookup_deck::lookup_deck_manifest(nullptr, nullptr, deck, fingerprint, workspace, roots);
  }
};

TEST(InspectDeckSidecarLookup, InlineValuesComeFirst) {
  LookupDeck d;
  // A usable sidecar lies ready, so the inline result below shows precedence and not a lack of
  // other sources.
  lookup_write(d.primary, R"({"slide_object_manifest":{"slides":[1]}})");
  const oxv::Json manifest = *oxv::json::parse(R"({"slides":[{"objects":[]}]})");
  const oxv::Json document = *oxv::json::parse(R"({"objects":[{"object_id":"t1"}]})");

  // When both inline values are given, the manifest wins over the document.
  const auto both = lookup_deck::lookup_deck_manifest(&manifest, &document, d.deck, d.fingerprint, d.workspace, {});
  EXPECT_EQ(both.source, lookup_deck::ManifestSource::inline_value);
  EXPECT_EQ(both.manifest, manifest);
  // An inline result names no file.
  EXPECT_FALSE(both.sidecar_path.has_value());

  const auto only_document =
      lookup_deck::lookup_deck_manifest(nullptr, &document, d.deck, d.fingerprint, d.workspace, {});
  EXPECT_EQ(lookup_deck::manifest_source_name(only_document.source), "inline");
  EXPECT_EQ(only_document.manifest, document);
}

TEST(InspectDeckSidecarLookup, EachSidecarGivesItsOutcome) {
  struct Case {
    std::string name;
    std::string content;  // "@written": the writer's own sidecar for this deck
    lookup_deck::ManifestSource source;
  };
  // Digest of the same bytes the deck is written with, in upper case: it must match the
  // fingerprint whatever the letter case.
  const std::string upper = oxv::text::ascii_upper(oxv::crypto::sha256_hex("PK plan"));
  // A sidecar without a digest is accepted, one with another digest is stale, and one whose digest
  // is not a string is unreadable. The last row is a single byte longer than the size limit.
  const std::vector<Case> cases = {
      {"written by the stamp", "@written", lookup_deck::ManifestSource::sidecar},
      {"upper-case digest", R"({"pptx_sha256":")" + upper + R"(","slide_object_manifest":{"slides":[1]}})",
       lookup_deck::ManifestSource::sidecar},
      {"no digest", R"({"slide_object_manifest":{"slides":[1]}})", lookup_deck::ManifestSource::sidecar},
      {"other digest", R"({"pptx_sha256":")" + std::string(64, '0') + R"("})", lookup_deck::ManifestSource::stale},
      {"numeric digest", R"({"pptx_sha256":42})", lookup_deck::ManifestSource::unreadable},
      {"not json", "{\"slides\":", lookup_deck::ManifestSource::unreadable},
      {"not an object", "[1,2]", lookup_deck::ManifestSource::unreadable},
      {"one byte over the limit", std::string(agent_records::inspect_deck::kMaxDeckManifestSidecarBytes + 1, ' '),
       lookup_deck::ManifestSource::unreadable},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder, so no sidecar is left over from the case before.
    LookupDeck d;
    if (c.content == "@written") {
      const oxv::Json params = *oxv::json::parse(R"({"title":"计划","slide_object_manifest":{"slides":[{"n":1}]}})");
      // Stamped with the deck's own digest, so the writer and the lookup must agree on file name
      // and format.
      ASSERT_TRUE(agent_records::inspect_deck::stamp_deck_manifest_sidecar(d.deck, d.fingerprint.sha256, params).has_value());
    } else {
      lookup_write(d.primary, c.content);
    }
    // The shared candidate must never be reached while the primary one is selected.
    lookup_write(d.shared, R"({"slide_object_manifest":{"slides":["shared"]}})");
    const auto found = d.lookup();
    EXPECT_EQ(found.source, c.source) << c.name;
    if (c.source == lookup_deck::ManifestSource::sidecar) {
      EXPECT_EQ(found.sidecar_path, lookup_test_fs::canonical(d.primary)) << c.name;
      ASSERT_TRUE(found.manifest.has_value()) << c.name;
      // The manifest returned is the whole parsed file, not just its slide_object_manifest part.
      EXPECT_EQ(*found.manifest, *oxv::json::parse(*oxv::fs::read_file(d.primary))) << c.name;
    } else {
      // Stale and unreadable results carry neither manifest nor path, and the shared file written
      // above is not used in their place.
      EXPECT_FALSE(found.manifest.has_value()) << c.name;
      EXPECT_FALSE(found.sidecar_path.has_value()) << c.name;
    }
  }
}

TEST(InspectDeckSidecarLookup, SharedSidecarAndMissing) {
  LookupDeck d;
  // With neither sidecar on disk the result is "missing", not an error.
  EXPECT_EQ(lookup_deck::manifest_source_name(d.lookup().source), "missing");

  lookup_write(d.shared, R"({"slide_object_manifest":{"slides":["shared"]}})");
  const auto shared = d.lookup();
  EXPECT_EQ(shared.source, lookup_deck::ManifestSource::sidecar);
  EXPECT_EQ(shared.sidecar_path, lookup_test_fs::canonical(d.shared));

  // A folder under the primary name is no candidate; the shared file is taken.
  lookup_test_fs::create_directories(d.primary);
  EXPECT_EQ(d.lookup().sidecar_path, lookup_test_fs::canonical(d.shared));
}

TEST(InspectDeckSidecarLookup, SidecarsOutsideEveryRootAreSkipped) {
  LookupDeck d;
  const lookup_test_fs::path elsewhere = d.home.root() / "elsewhere";
  lookup_write(elsewhere / "plan.resolved.json", R"({"slide_object_manifest":{"slides":["outside"]}})");
  // The link lies inside the workspace but its target does not. The target decides, so the
  // candidate is skipped and the result is missing, not unreadable.
  lookup_test_fs::create_symlink(elsewhere / "plan.resolved.json", d.primary);
  EXPECT_EQ(d.lookup().source, lookup_deck::ManifestSource::missing);

  // A skipped primary leaves the way open to the shared sidecar, unlike a stale or unreadable one.
  lookup_write(d.shared, R"({"slide_object_manifest":{"slides":["shared"]}})");
  const auto shared = d.lookup();
  EXPECT_EQ(shared.source, lookup_deck::ManifestSource::sidecar);
  EXPECT_EQ(shared.sidecar_path, lookup_test_fs::canonical(d.shared));

  // With the other folder as an extra read root the linked primary sidecar is accepted.
  const auto rooted = d.lookup({elsewhere});
  EXPECT_EQ(rooted.source, lookup_deck::ManifestSource::sidecar);
  EXPECT_EQ(rooted.sidecar_path, lookup_test_fs::canonical(elsewhere / "plan.resolved.json"));
}

TEST(InspectDeckSidecarLookup, ASpecialFileNeverBlocks) {
  LookupDeck d;
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a lookup
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(d.primary.c_str(), 0600), 0);
  lookup_write(d.shared, R"({"slide_object_manifest":{"slides":["shared"]}})");
  // A FIFO is no regular file: it is passed over without being opened.
  EXPECT_EQ(d.lookup().sidecar_path, lookup_test_fs::canonical(d.shared));
}

}  // namespace
