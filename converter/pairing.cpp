/*
 * Issues one-time pairing requests and redeems them. Issuing writes a JSON file with the code and
 * then records the same code in memory under the challenge id. Redeeming looks only at that
 * in-memory map, so a file whose entry is gone opens nothing. The mutex guards the map, and
 * redeeming and clearing also hold it while they delete files.
 */
#include "converter/pairing.h"

#include <system_error>

#include "common/clock.h"
#include "common/fs.h"
#include "common/json.h"
#include "converter/secrets.h"

namespace converter {

namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() { return static_cast<std::int64_t>(oxv::clock::now_ms() / 1000); }

}  // namespace

std::string deep_link(const std::string& request_id) { return "oxvantis://converter/connect?request=" + request_id; }

PairingBook::PairingBook(fs::path pairing_dir, fs::path socket_path, std::chrono::seconds ttl)
    : dir_(std::move(pairing_dir)), socket_path_(std::move(socket_path)), ttl_(ttl) {}

PairingBook::~PairingBook() = default;

oxv::Result<IssuedPairing> PairingBook::issue() {
  IssuedPairing issued;
  issued.request_id = secrets::random_alnum(32);
  issued.deep_link = deep_link(issued.request_id);
  // With a ttl of 600 and a clock at 1000 this gives 1600. redeem() refuses only when the expiry
  // is less than the present second, so 1600 itself still counts.
  issued.expires_at = now_seconds() + ttl_.count();
  const std::string challenge_id = "chl_" + secrets::random_alnum(32);
  // 128 bits: the code is all that stands between another program of this user and a session.
  const std::string code = secrets::random_hex(16);
  const oxv::Json file = {{"request_id", issued.request_id},
                          {"challenge_id", challenge_id},
                          {"code", code},
                          {"expires_at", issued.expires_at},
                          {"socket_path", socket_path_.string()},
                          {"protocol_version", kProtocolVersion},
                          {"server_product_id", kServerProductId}};
  oxv::fs::WriteOptions options;
  options.owner_only = true;
  // The file goes first: if the write fails, the macro returns its error and no challenge is left
  // waiting without a file.
  OXV_TRY_VOID(oxv::fs::write_file_atomic(dir_ / (issued.request_id + ".json"), oxv::json::compact(file), options));
  std::lock_guard lock(mutex_);
  pending_[challenge_id] = Pending{issued.request_id, code, issued.expires_at};
  return issued;
}

oxv::Status PairingBook::redeem(const std::string& challenge_id, const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(challenge_id);
  if (it == pending_.end())
    return oxv::fail("this pairing request is unknown or was already used; start a new pairing from the converter");
  std::error_code ec;
  if (it->second.expires_at < now_seconds()) {
    fs::remove(dir_ / (it->second.request_id + ".json"), ec);
    pending_.erase(it);
    return oxv::fail("this pairing request has expired; start a new pairing from the converter");
  }
  // A mismatch returns before the removal below, so a mistaken answer does not use up the
  // challenge.
  if (!secrets::same_secret(it->second.code, code)) return oxv::fail("the pairing code is wrong");
  // A failed delete is ignored, because erasing the entry is what ends the challenge.
  fs::remove(dir_ / (it->second.request_id + ".json"), ec);
  pending_.erase(it);
  return {};
}

void PairingBook::remove_all() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop then just
  // ends.
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->path().extension() == ".json" || it->path().extension() == ".tmp") fs::remove(it->path(), ignored);
  }
}

}  // namespace converter
