// The standard security handler of encrypted PDF files, opened with the empty user password as viewers
// open a file that only restricts what may be done with it (printing, copying) and asks no password to
// read it: RC4 (revisions 2 and 3), crypt filters (revision 4: RC4 or AES-128) and AES-256 (revisions 5
// and 6). The object table asks it for the plain bytes of every string and stream of an object; a file
// whose user password is not empty, or whose handler is not the standard one, stays locked.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document_readers/pdf_objects.h"

namespace document_readers {

class PdfSecurity {
 public:
  // The handler the encryption dictionary describes, with the first string of the trailer's "/ID".
  PdfSecurity(const PdfValue& encrypt, std::string_view first_id);

  // Whether the empty user password did not open the file (or its handler is not one read here).
  bool locked() const { return locked_; }
  // Whether metadata streams are encrypted too ("/EncryptMetadata", true unless written false).
  bool encrypts_metadata() const { return encrypt_metadata_; }

  // The plain bytes of a string, or of a stream's data, of object `number` with generation
  // `generation`. `crypt_filter` names the stream's own crypt filter when its filter chain starts with
  // one ("Identity" leaves it as stored). Data that cannot be decrypted (AES data of the wrong size)
  // gives what can be read of it.
  std::string decrypt_string(uint32_t number, uint32_t generation, std::string_view data) const;
  std::string decrypt_stream(uint32_t number, uint32_t generation, std::string_view data,
                             std::string_view crypt_filter = {}) const;

 private:
  enum class Method { identity, rc4, aes128, aes256 };
  Method method_of(const PdfValue& encrypt, std::string_view filter_name) const;
  std::string decrypt(Method method, uint32_t number, uint32_t generation, std::string_view data) const;

  bool locked_ = true;
  bool encrypt_metadata_ = true;
  int revision_ = 0;
  std::string key_;
  Method strings_ = Method::identity;
  Method streams_ = Method::identity;
  // Methods of the crypt filters the dictionary names, for streams that pick their own.
  std::vector<std::pair<std::string, Method>> filters_;
};

// RC4 over `data` with `key` (1 to 256 bytes). OpenSSL keeps RC4 only in its legacy provider, so it is
// written here; it is a few lines.
std::string pdf_rc4(std::string_view key, std::string_view data);

}  // namespace document_readers
