// Digests, encodings and signature checks whose exact bytes other systems rely on: SHA-256 of downloads
// and content, strict Base64 and hex, Ed25519 verification of signed manifests, and the SipHash-1-3
// hash behind stable ids and lock stripes. Byte strings travel as std::string / std::string_view.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace oxv::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(std::span<const uint8_t> bytes);
  // The digest of everything written since construction or the last finish; the hasher starts over.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hex, 64 characters.
std::string sha256_hex(std::string_view bytes);
// A digest by its OpenSSL name ("MD5", "SHA256", "SHA384", "SHA512"); none when the algorithm or
// libcrypto is not available.
std::optional<std::string> digest(std::string_view algorithm, std::string_view bytes);

// AES in CBC mode with a 16- or 32-byte key and a 16-byte initialisation vector, with or without PKCS#7
// padding. None for another key size, or when decrypting padded data whose padding is not valid.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data,
                                   bool padding);

// Why a file could not be hashed.
enum class FileHashFailure {
  open,         // the path could not be opened: missing, not allowed, or a link refused under no_follow
  inspect,      // the opened file could not be examined
  folder,       // a folder
  not_regular,  // a FIFO, socket or device
  too_large,    // larger than max_bytes when opened
  grew,         // grew past max_bytes while it was read
  read,         // a read failed part way
};

struct FileHashError {
  FileHashFailure failure = FileHashFailure::open;
  int error = 0;  // the system's error number: EISDIR for a folder, EFBIG past max_bytes, 0 for not_regular

  // The system's text of `error`; "not a regular file" for a FIFO, socket or device.
  std::string cause() const;
};

struct FileHashOptions {
  // A link at the path itself is refused (ELOOP); links among the folders above it are still followed.
  // For callers that listed the file without following links and must not hash a link swapped in since.
  bool no_follow = false;
  // Checked on the size when the file is opened and again on the bytes read, which bounds the time spent
  // on a file that keeps growing.
  std::optional<uint64_t> max_bytes;
};

// The digest of a regular file's content in lower-case hex, read in 64 KiB blocks. The path is opened
// without blocking and its type checked on the descriptor, so a FIFO or device put in a file's place is
// refused at once instead of waiting for a writer or never ending. A path holding a NUL byte is refused
// with EINVAL rather than cut short.
std::expected<std::string, FileHashError> sha256_regular_file_hex(const std::filesystem::path& path,
                                                                  const FileHashOptions& options = {});

// The same check and digest, handing over the descriptor that was read (close-on-exec, the caller closes
// it): a caller that then runs or copies the file uses exactly the bytes it hashed, whatever the path
// names by then.
struct OpenedFileDigest {
  int fd = -1;
  std::string hex;
};
std::expected<OpenedFileDigest, FileHashError> sha256_regular_file_open(const std::filesystem::path& path,
                                                                        const FileHashOptions& options = {});

// sha256_regular_file_hex with general texts: "failed to open <path>: <cause>", or
// "failed to read <path>: <cause>" for a failed read and for a folder.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), always padded with "=".
std::string base64_encode(std::string_view bytes);
// Strict: the padding must be exactly what the encoder writes, and white space, any character outside
// the alphabet and non-zero unused bits of the last character are refused. Errors:
// "Invalid symbol <byte>, offset <i>.", "Invalid last symbol <byte>, offset <i>.", "Invalid padding",
// "Invalid input length: <n>".
Result<std::string> base64_decode(std::string_view text);
// URL-safe alphabet ("-" and "_") without padding; decoding is as strict and refuses "=".
std::string base64url_encode(std::string_view bytes);
Result<std::string> base64url_decode(std::string_view text);

// Lower-case hex.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const uint8_t> bytes);
// Accepts either case. Errors: "Odd number of digits", "Invalid character '<c>' at position <i>".
Result<std::string> hex_decode(std::string_view text);

// Ed25519 over the whole message (no prehash). A key that is not 32 bytes or a signature that is not
// 64 bytes is simply not valid.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

// Whether 32 bytes decode to a point of the curve (the y coordinate taken modulo p, as verifiers read
// it). Verifying already refuses such keys; this lets a caller say which part was wrong.
bool ed25519_public_key_is_point(std::string_view public_key);

// SipHash-1-3 with 128-bit key (k0, k1), streamed: writing the bytes in pieces gives the same hash as
// writing them at once. With both keys 0 it is the standard hasher of Rust's collections.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);
  void write(std::string_view bytes);
  // Does not change the state: more bytes may follow.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;    // pending bytes, little-endian
  size_t tail_len_ = 0;  // 0 to 7
  uint64_t length_ = 0;  // bytes written in total
};

uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// SipHash-1-3 under a key drawn at random when the object is made: a process's memo of contents it has
// already seen, keyed so that no input can be made to meet another's entry.
class KeyedHash {
 public:
  KeyedHash();
  uint64_t operator()(std::string_view bytes) const { return siphash13(bytes, k0_, k1_); }

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

}  // namespace oxv::crypto
