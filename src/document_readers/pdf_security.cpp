#include "document_readers/pdf_security.h"

#include <algorithm>
#include <array>
#include <optional>

#include "common/crypto.h"
#include "common/text.h"

namespace document_readers {
namespace {

// The 32 bytes every password is padded with (an empty password is this string alone).
constexpr std::array<unsigned char, 32> kPdfsPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

std::string_view pdfs_padding() {
  return {reinterpret_cast<const char*>(kPdfsPadding.data()), kPdfsPadding.size()};
}

std::string pdfs_md5(std::string_view bytes) { return oxv::crypto::digest("MD5", bytes).value_or(std::string()); }

double pdfs_number(const PdfValue& dictionary, std::string_view key, double fallback) {
  const PdfValue* value = dictionary.find(key);
  return value && value->is(PdfValue::Kind::number) ? value->number : fallback;
}

std::string_view pdfs_string(const PdfValue& dictionary, std::string_view key) {
  const PdfValue* value = dictionary.find(key);
  return value && value->is(PdfValue::Kind::string) ? std::string_view(value->text) : std::string_view();
}

// The password hash of revision 6 over `salt` and, for the owner password, the user key; revision 5
// hashes once with SHA-256.
std::optional<std::string> pdfs_hash_r6(std::string_view password, std::string_view salt, std::string_view user) {
  auto k = oxv::crypto::digest("SHA256", std::string(password) + std::string(salt) + std::string(user));
  if (!k) return std::nullopt;
  std::string e;
  // At least 64 rounds; then until the last byte of the round's output is at most the round count
  // minus 32. The count is bounded anyway: that byte is below 256, so round 288 always ends it.
  for (int round = 0; round < 64 || static_cast<unsigned char>(e.back()) > round - 32; ++round) {
    std::string block = std::string(password) + *k + std::string(user);
    std::string k1;
    k1.reserve(block.size() * 64);
    for (int i = 0; i < 64; ++i) k1 += block;
    auto encrypted = oxv::crypto::aes_cbc(true, std::string_view(*k).substr(0, 16), std::string_view(*k).substr(16, 16),
                                          k1, false);
    if (!encrypted || encrypted->size() < 16) return std::nullopt;
    e = std::move(*encrypted);
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += static_cast<unsigned char>(e[static_cast<std::size_t>(i)]);
    static constexpr const char* kDigests[] = {"SHA256", "SHA384", "SHA512"};
    k = oxv::crypto::digest(kDigests[sum % 3], e);
    if (!k || k->size() < 32) return std::nullopt;
  }
  return k->substr(0, 32);
}

}  // namespace

std::string pdf_rc4(std::string_view key, std::string_view data) {
  if (key.empty()) return std::string(data);
  std::array<unsigned char, 256> s;
  for (int i = 0; i < 256; ++i) s[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i);
  unsigned char j = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    j = static_cast<unsigned char>(j + s[i] + static_cast<unsigned char>(key[i % key.size()]));
    std::swap(s[i], s[j]);
  }
  std::string out(data.size(), '\0');
  unsigned char a = 0;
  unsigned char b = 0;
  for (std::size_t n = 0; n < data.size(); ++n) {
    a = static_cast<unsigned char>(a + 1);
    b = static_cast<unsigned char>(b + s[a]);
    std::swap(s[a], s[b]);
    out[n] = static_cast<char>(static_cast<unsigned char>(data[n]) ^ s[static_cast<unsigned char>(s[a] + s[b])]);
  }
  return out;
}

PdfSecurity::Method PdfSecurity::method_of(const PdfValue& encrypt, std::string_view filter_name) const {
  if (filter_name.empty() || filter_name == "Identity") return Method::identity;
  const PdfValue* filters = encrypt.find("CF");
  const PdfValue* filter = filters ? filters->find(filter_name) : nullptr;
  if (!filter) return Method::identity;
  const std::string_view cfm = filter->name_of("CFM");
  if (cfm == "V2") return Method::rc4;
  if (cfm == "AESV2") return Method::aes128;
  if (cfm == "AESV3") return Method::aes256;
  return Method::identity;
}

PdfSecurity::PdfSecurity(const PdfValue& encrypt, std::string_view first_id) {
  if (!encrypt.is(PdfValue::Kind::dictionary) || encrypt.name_of("Filter") != "Standard") return;
  const int version = static_cast<int>(pdfs_number(encrypt, "V", 0));
  revision_ = static_cast<int>(pdfs_number(encrypt, "R", 0));
  if (const PdfValue* flag = encrypt.find("EncryptMetadata"); flag && flag->is(PdfValue::Kind::boolean)) {
    encrypt_metadata_ = flag->number != 0;
  }
  const std::string_view owner = pdfs_string(encrypt, "O");
  const std::string_view user = pdfs_string(encrypt, "U");

  if (version == 5 || revision_ == 5 || revision_ == 6) {
    // AES-256: the user key's hash checks the password; its key salt unwraps the file key.
    if (user.size() < 48) return;
    const std::string_view ue = pdfs_string(encrypt, "UE");
    if (ue.size() < 32) return;
    auto hash = [&](std::string_view salt) -> std::optional<std::string> {
      if (revision_ >= 6) return pdfs_hash_r6("", salt, "");
      return oxv::crypto::digest("SHA256", salt);
    };
    const auto check = hash(user.substr(32, 8));
    if (!check || *check != user.substr(0, 32)) return;
    const auto intermediate = hash(user.substr(40, 8));
    if (!intermediate) return;
    const auto key = oxv::crypto::aes_cbc(false, *intermediate, std::string(16, '\0'), ue.substr(0, 32), false);
    if (!key || key->size() != 32) return;
    key_ = *key;
    strings_ = method_of(encrypt, encrypt.name_of("StrF"));
    streams_ = method_of(encrypt, encrypt.name_of("StmF"));
    if (const PdfValue* filters = encrypt.find("CF")) {
      for (const std::string& name : filters->keys) filters_.emplace_back(name, method_of(encrypt, name));
    }
    locked_ = false;
    return;
  }

  if (version < 1 || version > 4 || revision_ < 2 || revision_ > 4 || owner.size() < 32 || user.size() < 32) return;
  std::size_t length = 5;
  if (version == 2 || version == 4) {
    const double bits = pdfs_number(encrypt, "Length", version == 4 ? 128 : 40);
    length = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(bits, 40.0)) / 8, 5, 16);
  }
  if (revision_ == 2) length = 5;
  // The file key: MD5 of the padded password, the owner key, the permissions (4 bytes, low first) and
  // the first file identifier, stirred 50 more times from revision 3 on.
  const auto permissions = static_cast<uint32_t>(static_cast<int64_t>(pdfs_number(encrypt, "P", 0)));
  std::string input(pdfs_padding());
  input.append(owner.substr(0, 32));
  for (int i = 0; i < 4; ++i) input += static_cast<char>((permissions >> (8 * i)) & 0xFF);
  input.append(first_id);
  if (revision_ >= 4 && !encrypt_metadata_) input.append("\xFF\xFF\xFF\xFF");
  std::string key = pdfs_md5(input);
  if (key.size() != 16) return;
  if (revision_ >= 3) {
    for (int i = 0; i < 50; ++i) key = pdfs_md5(std::string_view(key).substr(0, length));
  }
  key.resize(length);
  // The empty user password opens the file when the user key is what it encrypts to.
  if (revision_ == 2) {
    if (pdf_rc4(key, pdfs_padding()) != user.substr(0, 32)) return;
  } else {
    std::string check = pdf_rc4(key, pdfs_md5(std::string(pdfs_padding()) + std::string(first_id)));
    for (int i = 1; i <= 19; ++i) {
      std::string round_key = key;
      for (char& c : round_key) c = static_cast<char>(static_cast<unsigned char>(c) ^ i);
      check = pdf_rc4(round_key, check);
    }
    if (check != user.substr(0, 16)) return;
  }
  key_ = std::move(key);
  if (version == 4) {
    strings_ = method_of(encrypt, encrypt.name_of("StrF"));
    streams_ = method_of(encrypt, encrypt.name_of("StmF"));
    if (const PdfValue* filters = encrypt.find("CF")) {
      for (const std::string& name : filters->keys) filters_.emplace_back(name, method_of(encrypt, name));
    }
  } else {
    strings_ = streams_ = Method::rc4;
  }
  locked_ = false;
}

std::string PdfSecurity::decrypt(Method method, uint32_t number, uint32_t generation, std::string_view data) const {
  if (locked_ || method == Method::identity) return std::string(data);
  std::string key = key_;
  if (method != Method::aes256) {
    // Each object's key: the file key with the object's number (3 bytes) and generation (2 bytes),
    // low bytes first, and "sAlT" for AES.
    std::string input = key_;
    for (int i = 0; i < 3; ++i) input += static_cast<char>((number >> (8 * i)) & 0xFF);
    for (int i = 0; i < 2; ++i) input += static_cast<char>((generation >> (8 * i)) & 0xFF);
    if (method == Method::aes128) input += "sAlT";
    key = pdfs_md5(input);
    key.resize(std::min<std::size_t>(key_.size() + 5, 16));
  }
  if (method == Method::rc4) return pdf_rc4(key, data);
  if (key.size() != (method == Method::aes256 ? 32u : 16u)) return {};
  // AES: the first block is the initialisation vector; the rest is padded to whole blocks.
  if (data.size() < 32) return {};
  std::string_view cipher = data.substr(16);
  cipher = cipher.substr(0, cipher.size() / 16 * 16);
  if (auto plain = oxv::crypto::aes_cbc(false, key, data.substr(0, 16), cipher, true)) return *plain;
  // Padding that is not valid: the blocks as they decrypt.
  return oxv::crypto::aes_cbc(false, key, data.substr(0, 16), cipher, false).value_or(std::string());
}

std::string PdfSecurity::decrypt_string(uint32_t number, uint32_t generation, std::string_view data) const {
  return decrypt(strings_, number, generation, data);
}

std::string PdfSecurity::decrypt_stream(uint32_t number, uint32_t generation, std::string_view data,
                                        std::string_view crypt_filter) const {
  Method method = streams_;
  if (!crypt_filter.empty()) {
    method = Method::identity;
    for (const auto& [name, named] : filters_) {
      if (name == crypt_filter) method = named;
    }
  }
  return decrypt(method, number, generation, data);
}

}  // namespace document_readers
