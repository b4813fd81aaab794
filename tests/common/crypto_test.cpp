/*
 * Checks the hashing, text-encoding and signature helpers of the crypto namespace against fixed
 * answers, so that their results agree bit for bit with what other programs compute. The fixed
 * vectors pin the one-call functions, and the incremental hashers and the file digests are then
 * compared with those one-call results; when both kinds fail, start with the vectors. Refusals are
 * compared with exact message texts, or with a failure kind and errno value, so rewording a
 * message means changing the tables here too. The tests share no state: those that need files make
 * a temporary home of their own.
 */
#include "common/crypto.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "support/temp_home.h"

namespace {

namespace crypto = oxv::crypto;

// Gives the bytes of a hex vector. A malformed vector is reported with its text and becomes an
// empty string, so the caller goes on; EXPECT is needed here because gtest's ASSERT macros cannot
// be used in a function that returns a value.
std::string crypto_test_unhex(std::string_view hex) {
  auto bytes = crypto::hex_decode(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or("");
}

TEST(Sha256, KnownDigests) {
  // The lengths matter for the padding, which needs at least 9 bytes after the data in 64-byte
  // blocks. The 56-byte input comes to 65 and so spills into a second block; the million bytes are
  // exactly 15625 blocks, which leaves the padding a block of its own.
  struct Case { std::string input; const char* want; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // The length stands for the input in a failure message, as one input is a million characters
  // long.
  for (const auto& c : cases) EXPECT_EQ(crypto::sha256_hex(c.input), c.want) << c.input.size() << " bytes";
}

TEST(Sha256, PiecesGiveTheSameDigestAndFinishStartsOver) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  crypto::Sha256 h;
  // The cuts exercise the buffering of partial blocks: 1 byte is held back, an empty piece must
  // change nothing, 63 bytes complete the first 64-byte block exactly, and the remaining 936 bytes
  // are 14 whole blocks and 40 bytes over.
  h.update(std::string_view(data).substr(0, 1));
  h.update(std::string_view(data).substr(1, 0));
  h.update(std::string_view(data).substr(1, 63));
  h.update(std::string_view(data).substr(64));
  EXPECT_EQ(h.finish_hex(), crypto::sha256_hex(data));
  // No reset is called in between: finishing must itself leave the hasher as new, or the earlier
  // 1000 bytes would still count in this digest.
  h.update("abc");
  EXPECT_EQ(h.finish(), crypto::sha256("abc"));
}

TEST(Sha256, FileDigestAndErrors) {
  oxv::testing::TempHome home;
  // Crosses the 64 KiB read blocks, with a short last block.
  std::string data(3 * 64 * 1024 + 17, '\0');
  // The shifted term keeps neighbouring 64 KiB blocks apart: the byte at offset 65536 is 128 where
  // the one at offset 0 is 0. Without it the pattern would repeat every 256 bytes, and a block
  // hashed in place of its neighbour would go unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  auto file = home.tmp_dir() / "blob.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // whole file is there before it is hashed.
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  auto empty = home.tmp_dir() / "empty.bin";
  std::ofstream(empty, std::ios::binary).flush();

  EXPECT_EQ(crypto::sha256_file_hex(file).value(), crypto::sha256_hex(data));
  EXPECT_EQ(crypto::sha256_file_hex(empty).value(), crypto::sha256_hex(""));

  auto missing = home.tmp_dir() / "missing.bin";
  EXPECT_EQ(crypto::sha256_file_hex(missing).error(),
            "failed to open " + missing.string() + ": No such file or directory");
  // Linux lets a folder be opened for reading and fails only at the read, hence "failed to read"
  // here and "failed to open" for the missing file.
  EXPECT_EQ(crypto::sha256_file_hex(home.tmp_dir()).error(),
            "failed to read " + home.tmp_dir().string() + ": Is a directory");
}

TEST(Sha256, RegularFilesOnly) {
  oxv::testing::TempHome home;
  const auto dir = home.tmp_dir();
  const auto abc = dir / "abc.txt";
  std::ofstream(abc, std::ios::binary) << "abc";
  const auto empty = dir / "empty.txt";
  std::ofstream(empty, std::ios::binary).flush();
  // No writer ever comes: an open that waited for one would hang here.
  const auto fifo = dir / "pipe";
  // Fatal when it fails, as the cases below rely on the FIFO being there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link = dir / "link.txt";
  std::filesystem::create_symlink(abc, link);
  const auto fifo_link = dir / "pipe-link";
  std::filesystem::create_symlink(fifo, fifo_link);

  using F = crypto::FileHashFailure;
  const std::string abc_digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // One path with its options and the expected outcome. The two limits on abc.txt show that
  // max_bytes is inclusive: its 3 bytes pass a limit of 3 and are too large for 2. With no_follow
  // the link itself is refused, while otherwise the type that counts is that of the link's target.
  struct Case {
    std::filesystem::path path;
    crypto::FileHashOptions options;
    std::string digest;  // empty: the failure below is expected
    // Compared only when digest is empty, as is the error below it.
    F failure;
    // The errno value expected with the failure; 0 where the refusal comes from the file's type
    // and not from a failed system call.
    int error;
  } cases[] = {
      {abc, {}, abc_digest, {}, 0},
      {empty, {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}, 0},
      {link, {}, abc_digest, {}, 0},
      {link, {.no_follow = true, .max_bytes = {}}, "", F::open, ELOOP},
      {fifo, {}, "", F::not_regular, 0},
      {fifo_link, {}, "", F::not_regular, 0},
      {"/dev/null", {}, "", F::not_regular, 0},
      {dir, {}, "", F::folder, EISDIR},
      {dir / "missing", {}, "", F::open, ENOENT},
      // Cut at the NUL it would name abc.txt.
      {dir / std::string("abc.txt\0x", 9), {}, "", F::open, EINVAL},
      {abc, {.max_bytes = 3}, abc_digest, {}, 0},
      {abc, {.max_bytes = 2}, "", F::too_large, EFBIG},
      // Files under /proc report a size of 0 and hold more: the limit holds on the bytes read as well.
      {"/proc/self/status", {.max_bytes = 16}, "", F::grew, EFBIG},
  };
  for (const auto& c : cases) {
    auto got = crypto::sha256_regular_file_hex(c.path, c.options);
    if (!c.digest.empty()) {
      // A failure turns into an empty string here, which cannot equal a digest, so it shows as a
      // mismatch.
      EXPECT_EQ(got.value_or(""), c.digest) << c.path;
      continue;
    }
    EXPECT_FALSE(got.has_value()) << c.path;
    // EXPECT does not leave the loop, and error() may not be asked of a result that holds a value.
    if (got.has_value()) continue;
    EXPECT_EQ(got.error().failure, c.failure) << c.path;
    EXPECT_EQ(got.error().error, c.error) << c.path;
  }
  // The function that reports in text must refuse the FIFO as well, without waiting for a writer.
  EXPECT_EQ(crypto::sha256_file_hex(fifo).error(), "failed to open " + fifo.string() + ": not a regular file");
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  struct Case { const char* bytes; const char* text; } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.bytes), c.text);
    EXPECT_EQ(crypto::base64_decode(c.text).value(), c.bytes) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // These lengths leave 2, 0 and 1 bytes over after groups of three, so every form of the ending
  // is met, and the 256-byte one holds every byte value.
  for (size_t len : {254u, 255u, 256u}) {
    std::string bytes = all.substr(0, len);
    EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)).value(), bytes);
    EXPECT_EQ(crypto::base64url_decode(crypto::base64url_encode(bytes)).value(), bytes);
  }
  // The bits of FB FF split into the symbols 62, 63 and 60. The first two are the ones on which
  // the alphabets differ: + and / here, - and _ in the URL form, which also leaves out the
  // padding.
  EXPECT_EQ(crypto::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(crypto::base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(crypto::base64url_encode("f"), "Zg");
}

TEST(Base64, StrictDecodingRefuses) {
  // Symbols are reported as decimal byte values and offsets count from 0, so 61 is a "=" standing
  // where data should. The "last symbol" rows have leftover bits that are not zero: "Zg==" needs
  // only 8 of its 12 bits, and h (33) sets one of the four spare ones where g (32) sets none.
  // Refusing them keeps two texts from decoding to the same bytes. The text is a std::string so
  // that a row can hold a NUL.
  struct Case { std::string text; const char* error; } standard[] = {
      {"Zg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zg===", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY===", "Invalid input length: 8"},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v-_8=", "Invalid symbol 45, offset 4."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"Zm9\xc3\xa9", "Invalid symbol 195, offset 3."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : standard) {
    auto got = crypto::base64_decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
  // In the URL form padding is not optional but refused, as any symbol outside its alphabet is.
  Case url[] = {
      {"Zg==", "Invalid symbol 61, offset 2."},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Zm9vY", "Invalid input length: 5"},
  };
  for (const auto& c : url) {
    auto got = crypto::base64url_decode(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(Hex, RoundTripsAndRefuses) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string text = crypto::hex_encode(all);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(crypto::hex_decode(text).value(), all);
  // Upper-case digits are accepted when decoding, though encoding writes lower-case ones.
  EXPECT_EQ(crypto::hex_decode("DEADbeef").value(), "\xde\xad\xbe\xef");
  EXPECT_EQ(crypto::hex_decode("").value(), "");

  // The rows with a bad character all have an even length, so the odd-length refusal cannot hide
  // them. Positions count from 0, and a control character is written out as an escape in the
  // message.
  struct Case { std::string text; const char* error; } cases[] = {
      {"abc", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0\n", "Invalid character '\\x0a' at position 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hex_decode(c.text).error(), c.error) << c.text;
}

TEST(Ed25519, VerifiesKnownSignaturesAndRefusesChanges) {
  struct Case { const char* key; const char* message; const char* signature; } vectors[] = {
      // Test vectors 1 to 3 of RFC 8032, section 7.1.
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    std::string key = crypto_test_unhex(v.key), message = crypto_test_unhex(v.message),
                signature = crypto_test_unhex(v.signature);
    EXPECT_TRUE(crypto::ed25519_verify(key, message, signature)) << v.key;
    EXPECT_TRUE(crypto::ed25519_public_key_is_point(key)) << v.key;
    std::string other_message = message + "x";
    EXPECT_FALSE(crypto::ed25519_verify(key, other_message, signature)) << v.key;
    std::string bent = signature;
    // A signature is two halves of 32 bytes. Byte 10 lies in the first and byte 40, changed below,
    // in the second, so a check that ignored either half would be caught.
    bent[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(key, message, bent)) << v.key;
    bent = signature;
    bent[40] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(key, message, bent)) << v.key;
    // Keys must be exactly 32 bytes and signatures exactly 64: one byte fewer or one more is
    // refused, even when the right bytes come first.
    EXPECT_FALSE(crypto::ed25519_verify(key.substr(0, 31), message, signature));
    EXPECT_FALSE(crypto::ed25519_verify(key + std::string(1, '\0'), message, signature));
    EXPECT_FALSE(crypto::ed25519_verify(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(crypto::ed25519_verify(key, message, signature + std::string(1, '\0')));
  }
}

TEST(Ed25519, VerifiesAManifestSignedWithTheOpensslTool) {
  // Key pair made with `openssl genpkey -algorithm ed25519`, message signed with `openssl pkeyutl -sign
  // -rawin`, both carried as standard Base64 the way signed manifests carry them.
  std::string key = crypto::base64_decode("Qae0tqUeihPf4HPRvCb2Kktl+gRaFF2060qklaAmus0=").value();
  std::string signature = crypto::base64_decode(
      "OZzNDymBj28LovaX1KbiphrJ7c4Fz0kLLNqL3IDwS984It84tGyQZKEXmASlNOlObg22nYJv0BMMmzElgU9TBA==").value();
  std::string manifest = R"({"id":"com.oxvantis.demo","version":"1.0.0"})";
  EXPECT_TRUE(crypto::ed25519_verify(key, manifest, signature));
  // The signature covers the manifest's exact bytes, so one changed digit in the version is enough
  // to refuse it.
  EXPECT_FALSE(crypto::ed25519_verify(key, R"({"id":"com.oxvantis.demo","version":"1.0.1"})", signature));
  EXPECT_FALSE(crypto::ed25519_verify(std::string(32, '\0'), manifest, signature));
}

TEST(Ed25519, TellsKeysOffTheCurve) {
  // y = 1 is the neutral point and y = 0 has x^2 = -1, a square modulo p; y = 2 has no x.
  EXPECT_TRUE(crypto::ed25519_public_key_is_point(std::string("\x01") + std::string(31, '\0')));
  EXPECT_TRUE(crypto::ed25519_public_key_is_point(std::string(32, '\0')));
  EXPECT_FALSE(crypto::ed25519_public_key_is_point(std::string("\x02") + std::string(31, '\0')));
  EXPECT_FALSE(crypto::ed25519_public_key_is_point(std::string(31, '\0')));
}

TEST(SipHash13, MatchesTheReferenceHasher) {
  // Values printed by Rust's std DefaultHasher (keys 0, 0) and SipHasher13 keyed with bytes 00..0f,
  // each fed the bytes 0, 1, 2, ... n-1 through write().
  struct Case { size_t n; uint64_t zero_keys; uint64_t keyed; } cases[] = {
      {0, 0xd1fba762150c532cull, 0xabac0158050fc4dcull},  {1, 0x68a914128e01e473ull, 0xc9f49bf37d57ca93ull},
      {3, 0x4d4c9a4a8ef6e0adull, 0x8bf80ab8e7ddf7fbull},  {7, 0x2f098ab0c751325aull, 0xd3927d989bb11140ull},
      {8, 0xead411e67ebe2eeaull, 0x369095118d299a8eull},  {9, 0x75927f9d95124362ull, 0x25a48eb36c063de4ull},
      {15, 0xf30eb725bb91c9eaull, 0xd320d86d2a519956ull}, {16, 0x8972188433a5c5b7ull, 0xcc4fdd1a7d908b66ull},
      {17, 0x4883c49a2c009c1dull, 0x9cf2689063dbd80cull}, {63, 0x385d3e39e5f37359ull, 0x9d199062b7bbb3a8ull},
      {64, 0x75e05fd5bbc870c6ull, 0xf17997ec4b4a6065ull}, {65, 0x9551550c825974c6ull, 0x5e1e6109660f720eull},
  };
  for (const auto& c : cases) {
    std::string bytes;
    for (size_t i = 0; i < c.n; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(crypto::siphash13(bytes), c.zero_keys) << c.n;
    // The key bytes 00 to 0f are read as two little-endian words, which is why the digits appear
    // reversed: 00..07 become 0x0706050403020100.
    EXPECT_EQ(crypto::siphash13(bytes, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull), c.keyed) << c.n;
  }
  // A string hashed the way the standard library hashes a str: its bytes, then 0xFF.
  EXPECT_EQ(crypto::siphash13("ses_0loyw3v28_0000\xff"), 0xaed102edddc4c0cbull);
  // No closing 0xFF here: the hasher takes the bytes as given and adds no end mark of its own.
  EXPECT_EQ(crypto::siphash13("hello world"), 0xb1b1f2e707e4ac8aull);
}

TEST(SipHash13, PiecesAndRepeatedFinish) {
  std::string bytes;
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i));
  std::string_view view(bytes);
  crypto::SipHasher13 h;
  h.write(view.substr(0, 5));
  // Crosses a word boundary: 3 of these 8 bytes fill the word the first 5 began, and 5 are left
  // waiting.
  h.write(view.substr(5, 8));
  EXPECT_EQ(h.finish(), crypto::siphash13(view.substr(0, 13)));
  // Asking again gives the same value, since finish here leaves the state alone, unlike that of
  // Sha256, which starts over.
  EXPECT_EQ(h.finish(), crypto::siphash13(view.substr(0, 13)));
  h.write(view.substr(13, 2));
  h.write(view.substr(15, 0));
  h.write(view.substr(15));
  // The value for 64 bytes with zero keys from the table above: neither the two earlier calls of
  // finish nor the empty piece left a trace.
  EXPECT_EQ(h.finish(), 0x75e05fd5bbc870c6ull);
}

}  // namespace
