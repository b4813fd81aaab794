// Sessions the workbench opened after pairing. Each is kept as a record in the state folder (its id,
// the SHA-256 of its resume token, when it was made), so a restarted converter still lets the workbench
// resume it; the token itself is never stored.
#pragma once
#include <filesystem>
#include <string>

#include "common/result.h"

namespace converter {

struct OpenedSession {
  std::string session_id;
  std::string resume_token;
};

class SessionStore {
 public:
  explicit SessionStore(std::filesystem::path dir);

  oxv::Result<OpenedSession> create();
  // Refused for an unknown session or a wrong token.
  oxv::Status resume(const std::string& session_id, const std::string& resume_token) const;
  // Ends the session for good: it can no longer be resumed.
  void close(const std::string& session_id);

 private:
  std::filesystem::path dir_;
};

}  // namespace converter
