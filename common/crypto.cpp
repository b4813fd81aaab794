#include "common/crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "common/fs.h"
#include "common/lazy_library.h"
#include "common/text.h"

namespace oxv::crypto {

namespace {

// OpenSSL's libcrypto is opened when a digest or a signature is first needed, not when the program
// starts: loading it costs about a fifth of a start (hundreds of relocated pages) and most starts hash
// nothing before the first request; the HTTP client's TLS library brings the same copy in later anyway.
// The library the development package links against; its soname is the stable ABI.
constexpr const char* kCryptoLibraryName = "libcrypto.so.3";

// The entry points used here, named as OpenSSL names them, resolved once.
struct CryptoApi {
  decltype(&::EVP_MD_fetch) EVP_MD_fetch;
  decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
  decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
  decltype(&::EVP_DigestInit_ex2) EVP_DigestInit_ex2;
  decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
  decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
  decltype(&::EVP_PKEY_new_raw_public_key) EVP_PKEY_new_raw_public_key;
  decltype(&::EVP_PKEY_free) EVP_PKEY_free;
  decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit;
  decltype(&::EVP_DigestVerify) EVP_DigestVerify;
  decltype(&::ERR_clear_error) ERR_clear_error;
  decltype(&::EVP_MD_free) EVP_MD_free;
  decltype(&::EVP_CIPHER_fetch) EVP_CIPHER_fetch;
  decltype(&::EVP_CIPHER_free) EVP_CIPHER_free;
  decltype(&::EVP_CIPHER_CTX_new) EVP_CIPHER_CTX_new;
  decltype(&::EVP_CIPHER_CTX_free) EVP_CIPHER_CTX_free;
  decltype(&::EVP_CipherInit_ex2) EVP_CipherInit_ex2;
  decltype(&::EVP_CIPHER_CTX_set_padding) EVP_CIPHER_CTX_set_padding;
  decltype(&::EVP_CipherUpdate) EVP_CipherUpdate;
  decltype(&::EVP_CipherFinal_ex) EVP_CipherFinal_ex;
  decltype(&::OPENSSL_init_crypto) OPENSSL_init_crypto;
  decltype(&::BN_CTX_new) BN_CTX_new;
  decltype(&::BN_CTX_free) BN_CTX_free;
  decltype(&::BN_CTX_start) BN_CTX_start;
  decltype(&::BN_CTX_get) BN_CTX_get;
  decltype(&::BN_CTX_end) BN_CTX_end;
  decltype(&::BN_set_bit) BN_set_bit;
  decltype(&::BN_set_word) BN_set_word;
  decltype(&::BN_add_word) BN_add_word;
  decltype(&::BN_sub_word) BN_sub_word;
  decltype(&::BN_mul_word) BN_mul_word;
  decltype(&::BN_sub) BN_sub;
  decltype(&::BN_div) BN_div;
  decltype(&::BN_nnmod) BN_nnmod;
  decltype(&::BN_mod_inverse) BN_mod_inverse;
  decltype(&::BN_mod_mul) BN_mod_mul;
  decltype(&::BN_mod_sqr) BN_mod_sqr;
  decltype(&::BN_mod_exp) BN_mod_exp;
  decltype(&::BN_bin2bn) BN_bin2bn;
  decltype(&::BN_copy) BN_copy;
  decltype(&::BN_rshift1) BN_rshift1;
  decltype(&::BN_is_zero) BN_is_zero;
  decltype(&::BN_is_one) BN_is_one;
  // BN_mod is OpenSSL's macro over BN_div: `api.BN_mod(...)` calls this one's BN_div.
};

CryptoApi g_crypto{};

std::optional<std::string> crypto_open() {
  std::string why;
  void* library = lazy_library::open_private(kCryptoLibraryName, why);
  if (!library) return why;
  std::string missing;
  bool ok = true;
  auto& api = g_crypto;
#define OXV_CRYPTO_RESOLVE(name) ok &= lazy_library::resolve(library, #name, api.name, missing)
  OXV_CRYPTO_RESOLVE(EVP_MD_fetch);
  OXV_CRYPTO_RESOLVE(EVP_MD_CTX_new);
  OXV_CRYPTO_RESOLVE(EVP_MD_CTX_free);
  OXV_CRYPTO_RESOLVE(EVP_DigestInit_ex2);
  OXV_CRYPTO_RESOLVE(EVP_DigestUpdate);
  OXV_CRYPTO_RESOLVE(EVP_DigestFinal_ex);
  OXV_CRYPTO_RESOLVE(EVP_PKEY_new_raw_public_key);
  OXV_CRYPTO_RESOLVE(EVP_PKEY_free);
  OXV_CRYPTO_RESOLVE(EVP_DigestVerifyInit);
  OXV_CRYPTO_RESOLVE(EVP_DigestVerify);
  OXV_CRYPTO_RESOLVE(ERR_clear_error);
  OXV_CRYPTO_RESOLVE(EVP_MD_free);
  OXV_CRYPTO_RESOLVE(EVP_CIPHER_fetch);
  OXV_CRYPTO_RESOLVE(EVP_CIPHER_free);
  OXV_CRYPTO_RESOLVE(EVP_CIPHER_CTX_new);
  OXV_CRYPTO_RESOLVE(EVP_CIPHER_CTX_free);
  OXV_CRYPTO_RESOLVE(EVP_CipherInit_ex2);
  OXV_CRYPTO_RESOLVE(EVP_CIPHER_CTX_set_padding);
  OXV_CRYPTO_RESOLVE(EVP_CipherUpdate);
  OXV_CRYPTO_RESOLVE(EVP_CipherFinal_ex);
  OXV_CRYPTO_RESOLVE(BN_CTX_new);
  OXV_CRYPTO_RESOLVE(BN_CTX_free);
  OXV_CRYPTO_RESOLVE(BN_CTX_start);
  OXV_CRYPTO_RESOLVE(BN_CTX_get);
  OXV_CRYPTO_RESOLVE(BN_CTX_end);
  OXV_CRYPTO_RESOLVE(BN_set_bit);
  OXV_CRYPTO_RESOLVE(BN_set_word);
  OXV_CRYPTO_RESOLVE(BN_add_word);
  OXV_CRYPTO_RESOLVE(BN_sub_word);
  OXV_CRYPTO_RESOLVE(BN_mul_word);
  OXV_CRYPTO_RESOLVE(BN_sub);
  OXV_CRYPTO_RESOLVE(BN_div);
  OXV_CRYPTO_RESOLVE(BN_nnmod);
  OXV_CRYPTO_RESOLVE(BN_mod_inverse);
  OXV_CRYPTO_RESOLVE(BN_mod_mul);
  OXV_CRYPTO_RESOLVE(BN_mod_sqr);
  OXV_CRYPTO_RESOLVE(BN_mod_exp);
  OXV_CRYPTO_RESOLVE(BN_bin2bn);
  OXV_CRYPTO_RESOLVE(BN_copy);
  OXV_CRYPTO_RESOLVE(BN_rshift1);
  OXV_CRYPTO_RESOLVE(BN_is_zero);
  OXV_CRYPTO_RESOLVE(BN_is_one);
  OXV_CRYPTO_RESOLVE(OPENSSL_init_crypto);
#undef OXV_CRYPTO_RESOLVE
  // The library stays open for the life of the process.
  if (!ok) return std::string(kCryptoLibraryName) + " lacks " + missing;
  // Nor does it tear itself down at exit: a thread that hashed (a connection of the converter, say) may
  // still be running its own end when the process exits, and a clean-up of OpenSSL's thread state at
  // that moment leaves that thread's error queue unreachable, which the leak check reports. The process
  // ends with the library, so its memory goes back with it.
  if (api.OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1)
    return std::string(kCryptoLibraryName) + " could not be initialised";
  return std::nullopt;
}

// The entry points, or nullptr when libcrypto cannot be used (logged once).
const CryptoApi* crypto_api() {
  static lazy_library::Loader loader(crypto_open, [](const std::string& why) {
    spdlog::error("OpenSSL's libcrypto could not be loaded: {}", why);
  });
  return loader.load() ? &g_crypto : nullptr;
}

// The entry points where a failure can only be thrown.
const CryptoApi& crypto_api_or_throw() {
  const CryptoApi* api = crypto_api();
  if (api == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
  return *api;
}

// Fetched once: an implicit fetch on every init costs more than hashing a short text.
const EVP_MD* crypto_sha256_md() {
  static EVP_MD* md = crypto_api_or_throw().EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) throw std::runtime_error("SHA-256 is not available from OpenSSL");
  return md;
}

// Both are only ever made through a loaded library, so the deleters find it loaded.
struct CryptoMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { g_crypto.EVP_MD_CTX_free(ctx); }
};
struct CryptoPkeyFree {
  void operator()(EVP_PKEY* key) const { g_crypto.EVP_PKEY_free(key); }
};
using CryptoMdCtxPtr = std::unique_ptr<EVP_MD_CTX, CryptoMdCtxFree>;
using CryptoPkeyPtr = std::unique_ptr<EVP_PKEY, CryptoPkeyFree>;

std::string crypto_errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes on every path out of a file digest.
struct CryptoFd {
  int fd;
  ~CryptoFd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr char kCryptoHexDigits[] = "0123456789abcdef";
constexpr char kBase64Standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Base64DecodeTable {
  std::array<int8_t, 256> value;
  constexpr explicit Base64DecodeTable(const char* alphabet) : value() {
    for (auto& v : value) v = -1;
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr Base64DecodeTable kBase64StandardTable(kBase64Standard);
constexpr Base64DecodeTable kBase64UrlTable(kBase64Url);

std::string base64_encode_with(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    out.push_back(alphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = at(i) << 16;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[n >> 18 & 63]);
    out.push_back(alphabet[n >> 12 & 63]);
    out.push_back(alphabet[n >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// One decoder for both forms; they differ in alphabet and in whether padding is required or refused.
Result<std::string> base64_decode_with(std::string_view text, const Base64DecodeTable& table, bool padded) {
  size_t data_len = text.size();
  if (padded)
    while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  // Any "=" left inside the data is a misplaced pad and is reported as a foreign symbol.
  for (size_t i = 0; i < data_len; ++i) {
    auto b = static_cast<uint8_t>(text[i]);
    if (table.value[b] < 0) return fail(fmt::format("Invalid symbol {}, offset {}.", b, i));
  }
  size_t rem = data_len % 4;
  if (rem == 1) return fail(fmt::format("Invalid input length: {}", text.size()));
  if (padded) {
    size_t pads = text.size() - data_len;
    if (pads != (rem == 0 ? 0 : 4 - rem)) return fail("Invalid padding");
  }

  auto val = [&](size_t i) { return static_cast<uint32_t>(table.value[static_cast<uint8_t>(text[i])]); };
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    uint32_t n = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8 & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  }
  if (rem != 0) {
    // The bits of the last symbol that fall past the last byte must be zero, so every byte string has
    // exactly one accepted text.
    size_t last = data_len - 1;
    uint32_t unused_mask = rem == 2 ? 0x0f : 0x03;
    if ((val(last) & unused_mask) != 0)
      return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<uint8_t>(text[last]), last));
    uint32_t n = val(i) << 18 | val(i + 1) << 12;
    if (rem == 3) n |= val(i + 2) << 6;
    out.push_back(static_cast<char>(n >> 16));
    if (rem == 3) out.push_back(static_cast<char>(n >> 8 & 0xff));
  }
  return out;
}

int crypto_hex_value(char c) { return oxv::text::hex_digit_value(c); }

constexpr uint64_t sip_rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = sip_rotl(v1, 13); v1 ^= v0; v0 = sip_rotl(v0, 32);
  v2 += v3; v3 = sip_rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = sip_rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = sip_rotl(v1, 17); v1 ^= v2; v2 = sip_rotl(v2, 32);
}

}  // namespace

// ---- SHA-256

// A context exists only once the library is loaded, so its methods call the entry points directly.
struct Sha256::Context {
  EVP_MD_CTX* md_ctx = crypto_api_or_throw().EVP_MD_CTX_new();
  Context() { if (md_ctx == nullptr) throw std::bad_alloc(); }
  ~Context() { g_crypto.EVP_MD_CTX_free(md_ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (g_crypto.EVP_DigestInit_ex2(ctx_->md_ctx, crypto_sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  if (g_crypto.EVP_DigestUpdate(ctx_->md_ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 update failed");
}

void Sha256::update(std::span<const uint8_t> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int len = 0;
  if (g_crypto.EVP_DigestFinal_ex(ctx_->md_ctx, digest.data(), &len) != 1 || len != digest.size() ||
      g_crypto.EVP_DigestInit_ex2(ctx_->md_ctx, crypto_sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 final failed");
  return digest;
}

std::string Sha256::finish_hex() { return hex_encode(finish()); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

namespace {

struct CryptoCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { g_crypto.EVP_CIPHER_CTX_free(ctx); }
};
using CryptoCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CryptoCipherCtxFree>;

}  // namespace

std::optional<std::string> digest(std::string_view algorithm, std::string_view bytes) {
  const CryptoApi* api = crypto_api();
  if (api == nullptr) return std::nullopt;
  // Fetched on every call: the callers hash a few times per document, never in a tight loop of many
  // algorithms, and the few names in use stay cached by OpenSSL itself.
  EVP_MD* md = api->EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr);
  if (md == nullptr) {
    api->ERR_clear_error();
    return std::nullopt;
  }
  CryptoMdCtxPtr ctx(api->EVP_MD_CTX_new());
  std::string out(64, '\0');
  unsigned int size = 0;
  const bool ok = ctx && api->EVP_DigestInit_ex2(ctx.get(), md, nullptr) == 1 &&
                  api->EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
                  api->EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size) == 1;
  api->EVP_MD_free(md);
  if (!ok) {
    api->ERR_clear_error();
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view data,
                                   bool padding) {
  const CryptoApi* api = crypto_api();
  if (api == nullptr || iv.size() != 16 || data.size() > (std::size_t{1} << 30)) return std::nullopt;
  const char* name = key.size() == 16 ? "AES-128-CBC" : key.size() == 32 ? "AES-256-CBC" : nullptr;
  if (name == nullptr) return std::nullopt;
  EVP_CIPHER* cipher = api->EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) {
    api->ERR_clear_error();
    return std::nullopt;
  }
  CryptoCipherCtxPtr ctx(api->EVP_CIPHER_CTX_new());
  std::string out(data.size() + 32, '\0');
  int written = 0;
  int last = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  const bool ok =
      ctx &&
      api->EVP_CipherInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0, nullptr) == 1 &&
      api->EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1 &&
      (data.empty() || api->EVP_CipherUpdate(ctx.get(), to, &written, in, static_cast<int>(data.size())) == 1) &&
      api->EVP_CipherFinal_ex(ctx.get(), to + written, &last) == 1;
  api->EVP_CIPHER_free(cipher);
  if (!ok) {
    api->ERR_clear_error();
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

std::string FileHashError::cause() const {
  if (failure == FileHashFailure::not_regular) return std::string(oxv::fs::kNotRegularFile);
  return crypto_errno_text(error);
}

std::expected<OpenedFileDigest, FileHashError> sha256_regular_file_open(const std::filesystem::path& path,
                                                                        const FileHashOptions& options) {
  auto failed = [](FileHashFailure failure, int error) { return std::unexpected(FileHashError{failure, error}); };
  if (path.native().find('\0') != std::string::npos) return failed(FileHashFailure::open, EINVAL);
  // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check below refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.no_follow) flags |= O_NOFOLLOW;
  CryptoFd file{::open(path.c_str(), flags)};
  if (file.fd < 0) return failed(FileHashFailure::open, errno);
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return failed(FileHashFailure::inspect, errno);
  if (S_ISDIR(st.st_mode)) return failed(FileHashFailure::folder, EISDIR);
  if (!S_ISREG(st.st_mode)) return failed(FileHashFailure::not_regular, 0);
  if (options.max_bytes && static_cast<uint64_t>(st.st_size) > *options.max_bytes)
    return failed(FileHashFailure::too_large, EFBIG);
  // Some file systems (FUSE) honour O_NONBLOCK on regular files too; reads must not see EAGAIN.
  const int status = ::fcntl(file.fd, F_GETFL);
  if (status >= 0) ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK);

  constexpr size_t kBlock = 64 * 1024;
  auto buffer = std::make_unique<char[]>(kBlock);
  Sha256 h;
  uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(file.fd, buffer.get(), kBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(FileHashFailure::read, errno);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (options.max_bytes && total > *options.max_bytes) return failed(FileHashFailure::grew, EFBIG);
    h.update(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  OpenedFileDigest opened;
  opened.hex = h.finish_hex();
  opened.fd = std::exchange(file.fd, -1);
  return opened;
}

std::expected<std::string, FileHashError> sha256_regular_file_hex(const std::filesystem::path& path,
                                                                  const FileHashOptions& options) {
  auto opened = sha256_regular_file_open(path, options);
  if (!opened) return std::unexpected(opened.error());
  ::close(opened->fd);
  return std::move(opened->hex);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  auto digest = sha256_regular_file_hex(path);
  if (digest) return std::move(*digest);
  const FileHashError& error = digest.error();
  // A folder opens but cannot be read: its text is the read's.
  if (error.failure == FileHashFailure::read || error.failure == FileHashFailure::folder)
    return fail(fmt::format("failed to read {}: {}", path.string(), error.cause()));
  return fail(fmt::format("failed to open {}: {}", path.string(), error.cause()));
}

// ---- Base64 and hex

std::string base64_encode(std::string_view bytes) { return base64_encode_with(bytes, kBase64Standard, true); }
Result<std::string> base64_decode(std::string_view text) {
  return base64_decode_with(text, kBase64StandardTable, true);
}
std::string base64url_encode(std::string_view bytes) { return base64_encode_with(bytes, kBase64Url, false); }
Result<std::string> base64url_decode(std::string_view text) {
  return base64_decode_with(text, kBase64UrlTable, false);
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out.push_back(kCryptoHexDigits[b >> 4]);
    out.push_back(kCryptoHexDigits[b & 15]);
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::string> hex_decode(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (crypto_hex_value(text[i]) >= 0) continue;
    auto b = static_cast<uint8_t>(text[i]);
    std::string shown = b >= 0x20 && b < 0x7f ? std::string(1, text[i]) : fmt::format("\\x{:02x}", b);
    return fail(fmt::format("Invalid character '{}' at position {}", shown, i));
  }
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2)
    out.push_back(static_cast<char>(crypto_hex_value(text[i]) << 4 | crypto_hex_value(text[i + 1])));
  return out;
}

// ---- Ed25519

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  // Without the library no signature can be checked, so none is accepted.
  const CryptoApi* api = crypto_api();
  if (api == nullptr) return false;
  CryptoPkeyPtr key(api->EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(public_key.data()),
                                                public_key.size()));
  CryptoMdCtxPtr ctx(api->EVP_MD_CTX_new());
  bool ok = key && ctx && api->EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            api->EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.empty() ? "" : message.data()),
                             message.size()) == 1;
  // A refused signature leaves entries on this thread's OpenSSL error queue; later callers must not
  // mistake them for their own.
  api->ERR_clear_error();
  return ok;
}

bool ed25519_public_key_is_point(std::string_view public_key) {
  if (public_key.size() != 32) return false;
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root modulo p = 2^255 - 19 (Euler's criterion); the
  // denominator never vanishes because d is not a square.
  unsigned char y_bytes[32];
  for (size_t i = 0; i < 32; ++i) y_bytes[i] = static_cast<unsigned char>(public_key[31 - i]);
  y_bytes[0] &= 0x7F;
  const CryptoApi* api = crypto_api();
  if (api == nullptr) return false;
  const CryptoApi& c = *api;
  std::unique_ptr<BN_CTX, decltype(c.BN_CTX_free)> ctx(c.BN_CTX_new(), c.BN_CTX_free);
  if (!ctx) return false;
  c.BN_CTX_start(ctx.get());
  BIGNUM* p = c.BN_CTX_get(ctx.get());
  BIGNUM* d = c.BN_CTX_get(ctx.get());
  BIGNUM* y = c.BN_CTX_get(ctx.get());
  BIGNUM* y2 = c.BN_CTX_get(ctx.get());
  BIGNUM* u = c.BN_CTX_get(ctx.get());
  BIGNUM* v = c.BN_CTX_get(ctx.get());
  BIGNUM* w = c.BN_CTX_get(ctx.get());
  BIGNUM* e = c.BN_CTX_get(ctx.get());
  BIGNUM* t = c.BN_CTX_get(ctx.get());
  bool ok = t != nullptr && c.BN_set_bit(p, 255) && c.BN_sub_word(p, 19) &&
            // d = -121665 / 121666 mod p
            c.BN_set_word(t, 121666) && c.BN_mod_inverse(d, t, p, ctx.get()) != nullptr && c.BN_mul_word(d, 121665) &&
            c.BN_mod(d, d, p, ctx.get()) && c.BN_sub(d, p, d) &&
            c.BN_bin2bn(y_bytes, 32, y) != nullptr && c.BN_mod(y, y, p, ctx.get()) &&
            c.BN_mod_sqr(y2, y, p, ctx.get()) && c.BN_copy(u, y2) != nullptr && c.BN_sub_word(u, 1) &&
            c.BN_nnmod(u, u, p, ctx.get()) && c.BN_mod_mul(v, d, y2, p, ctx.get()) && c.BN_add_word(v, 1) &&
            c.BN_mod(v, v, p, ctx.get()) && c.BN_mod_inverse(t, v, p, ctx.get()) != nullptr &&
            c.BN_mod_mul(w, u, t, p, ctx.get());
  bool point = false;
  if (ok) {
    if (c.BN_is_zero(w)) {
      point = true;
    } else if (c.BN_copy(e, p) != nullptr && c.BN_sub_word(e, 1) && c.BN_rshift1(e, e) &&
               c.BN_mod_exp(t, w, e, p, ctx.get())) {
      point = c.BN_is_one(t);
    }
  }
  c.BN_CTX_end(ctx.get());
  c.ERR_clear_error();
  return point;
}

// ---- SipHash-1-3

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Fill the pending word first, then take whole little-endian words, then keep the rest pending.
  while (tail_len_ != 0 && tail_len_ < 8 && i < bytes.size()) {
    tail_ |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i++])) << (8 * tail_len_);
    ++tail_len_;
  }
  if (tail_len_ == 8) {
    v3_ ^= tail_;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= tail_;
    tail_ = 0;
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i + k])) << (8 * k);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * tail_len_);
    ++tail_len_;
  }
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  uint64_t b = (length_ & 0xff) << 56 | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

KeyedHash::KeyedHash() {
  std::random_device random;
  k0_ = (uint64_t{random()} << 32) ^ random();
  k1_ = (uint64_t{random()} << 32) ^ random();
}

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  SipHasher13 h(k0, k1);
  h.write(bytes);
  return h.finish();
}

}  // namespace oxv::crypto
