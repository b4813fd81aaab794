#include "common/beside.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "support/temp_home.h"

namespace {

namespace stdfs = std::filesystem;

void beside_write(const stdfs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A regular file is read and hashed; a link at its name, a FIFO, a folder and a missing file are not,
// and the bytes a link points to never come back.
TEST(Beside, ReadsAndHashesOnlyTheRegularFileAtTheName) {
  oxv::testing::TempHome home;
  const stdfs::path folder = home.root() / "deck";
  stdfs::create_directories(folder / "dir");
  beside_write(folder / "deck.pptx", "deck bytes");
  beside_write(home.root() / "user.json", "user bytes");
  stdfs::create_symlink(home.root() / "user.json", folder / "deck.resolved.json");
  ASSERT_EQ(::mkfifo((folder / "deck.run_state.json").c_str(), 0666), 0);

  EXPECT_EQ(*oxv::fs::read_beside(folder / "deck.pptx"), "deck bytes");
  EXPECT_EQ(*oxv::fs::sha256_beside(folder / "deck.pptx"), oxv::crypto::sha256_hex("deck bytes"));
  EXPECT_EQ(oxv::fs::read_beside(folder / "deck.pptx", 3).error().code, EFBIG);
  struct Case {
    const char* name;
    bool link;
  } cases[] = {{"deck.resolved.json", true}, {"deck.run_state.json", false}, {"dir", false}, {"missing", false}};
  for (const auto& c : cases) {
    auto read = oxv::fs::read_beside(folder / c.name);
    auto hashed = oxv::fs::sha256_beside(folder / c.name);
    ASSERT_FALSE(read) << c.name;
    ASSERT_FALSE(hashed) << c.name;
    EXPECT_EQ(read.error().link_met(), c.link) << c.name;
  }
  EXPECT_FALSE(oxv::fs::read_beside(home.root() / "nowhere" / "deck.pptx"));
}

}  // namespace
