// Pairing: each request is a file in the private pairing folder that the workbench reads (its id comes
// to the workbench through the deep link) and a one-time challenge the workbench answers with the file's
// code in "session.open". A challenge is used once and lapses at its expiry.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "common/result.h"

namespace converter {

inline constexpr std::string_view kProtocolVersion = "1.0";
inline constexpr std::string_view kServerProductId = "com.talq.converter";

struct IssuedPairing {
  std::string request_id;
  std::string deep_link;  // oxvantis://converter/connect?request=<request_id>
  std::int64_t expires_at = 0;  // seconds since the epoch
};

class PairingBook {
 public:
  PairingBook(std::filesystem::path pairing_dir, std::filesystem::path socket_path, std::chrono::seconds ttl);
  ~PairingBook();
  PairingBook(const PairingBook&) = delete;
  PairingBook& operator=(const PairingBook&) = delete;

  // Writes a new pairing file (0600, atomic) and remembers its challenge.
  oxv::Result<IssuedPairing> issue();

  // Uses the challenge: the right code before the expiry consumes it and deletes its file. An unknown or
  // used challenge, a wrong code or an expired challenge is refused (an expired one is dropped too).
  oxv::Status redeem(const std::string& challenge_id, const std::string& code);

  // Removes every pairing file in the folder, this run's and any a crashed run left.
  void remove_all();

 private:
  struct Pending {
    std::string request_id;
    std::string code;
    std::int64_t expires_at = 0;
  };
  std::filesystem::path dir_;
  std::filesystem::path socket_path_;
  std::chrono::seconds ttl_;
  std::mutex mutex_;
  std::map<std::string, Pending> pending_;  // by challenge id
};

// The pairing deep link for a request id.
std::string deep_link(const std::string& request_id);

}  // namespace converter
