// Fingerprinting the inspected deck on real files: relative paths and links, empty and multi-block
// content, a changed byte, and the three failure texts, including a FIFO that must not block.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent/tools/inspect_deck/fingerprint.h"
#include "common/crypto.h"
#include "support/temp_home.h"

namespace {

namespace fp_fs = std::filesystem;
namespace fp_deck = agent::tools::inspect_deck;

void fp_write(const fp_fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(InspectDeckFingerprint, RelativeAndLinkedPathsGiveOneFingerprint) {
  oxv::testing::TempHome home;
  const fp_fs::path deck = home.root() / "deck.pptx";
  fp_write(deck, "PK\x03\x04 deck bytes");
  fp_fs::create_symlink(deck, home.root() / "link.pptx");
  const auto canonical = fp_fs::canonical(deck);

  const auto direct = fp_deck::read_deck_fingerprint(deck);
  const auto linked = fp_deck::read_deck_fingerprint(home.root() / "link.pptx");
  const auto relative = fp_deck::read_deck_fingerprint(fp_fs::relative(deck, fp_fs::current_path()));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  ASSERT_TRUE(linked.has_value()) << linked.error();
  ASSERT_TRUE(relative.has_value()) << relative.error();
  EXPECT_EQ(direct->path, canonical.string());
  EXPECT_EQ(direct->sha256, oxv::crypto::sha256_hex("PK\x03\x04 deck bytes"));
  EXPECT_EQ(*linked, *direct);
  EXPECT_EQ(*relative, *direct);
}

TEST(InspectDeckFingerprint, ContentIsHashedAcrossBlocksAndEveryByteCounts) {
  oxv::testing::TempHome home;
  const fp_fs::path deck = home.root() / "deck.pptx";
  fp_write(deck, "");
  auto empty = fp_deck::read_deck_fingerprint(deck);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(empty->sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // Three blocks and a tail, so the streamed digest must join them exactly.
  std::string bytes(3 * 65536 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
  fp_write(deck, bytes);
  const auto large = fp_deck::read_deck_fingerprint(deck);
  ASSERT_TRUE(large.has_value()) << large.error();
  EXPECT_EQ(large->sha256, oxv::crypto::sha256_hex(bytes));

  bytes[70000] ^= 1;
  fp_write(deck, bytes);
  const auto changed = fp_deck::read_deck_fingerprint(deck);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_NE(changed->sha256, large->sha256);
  EXPECT_FALSE(*changed == *large);
  EXPECT_EQ(changed->path, large->path);
}

TEST(InspectDeckFingerprint, FailuresNameTheStepThatFailed) {
  oxv::testing::TempHome home;
  const fp_fs::path missing = home.root() / "missing.pptx";
  const auto gone = fp_deck::read_deck_fingerprint(missing);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "检查文件路径无法规范化：" + missing.string() + " (No such file or directory)");

  // A folder canonicalises; it is refused when it is opened for reading.
  const fp_fs::path folder = home.root() / "folder.pptx";
  fp_fs::create_directory(folder);
  const auto dir = fp_deck::read_deck_fingerprint(folder);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "检查文件无法读取：" + fp_fs::canonical(folder).string() + " (Is a directory)");

  // A FIFO with no writer would block a plain open forever; it is refused at once instead.
  const fp_fs::path fifo = home.root() / "deck.pptx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = fp_deck::read_deck_fingerprint(fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), "检查文件无法读取：" + fp_fs::canonical(fifo).string() + " (not a regular file)");
}

}  // namespace
