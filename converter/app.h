// One running converter: its folders and the lock that keeps it the only one of this user, the session
// and job stores, the pairing requests, and the socket server, started in that order and stopped in
// reverse. main() runs one; tests run several in turn over the same folders.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/file_lock.h"
#include "common/result.h"
#include "converter/engines.h"
#include "converter/events.h"
#include "converter/folders.h"
#include "converter/jobs.h"
#include "converter/pairing.h"
#include "converter/server.h"
#include "converter/service.h"
#include "converter/sessions.h"

namespace converter {

struct AppOptions {
  std::optional<std::filesystem::path> state_dir;
  std::chrono::seconds pairing_ttl{600};
  std::chrono::seconds job_timeout{600};
  std::size_t workers = 2;
  ServerLimits limits;
};

// Makes the engines, given the folder for LibreOffice's profile.
using EngineFactory = std::function<std::unique_ptr<engines::EngineSet>(const std::filesystem::path& profile_dir)>;

class App {
 public:
  // A started converter, or nullptr when another converter of this user holds the lock.
  static oxv::Result<std::unique_ptr<App>> start(const AppOptions& options, const EngineFactory& make_engines);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  oxv::Result<IssuedPairing> new_pairing() { return pairing_->issue(); }
  const folders::Folders& folders() const { return folders_; }

  // Cancels running jobs (they end "interrupted"), ends waits and connections, removes the pairing
  // files. Idempotent.
  void stop();

 private:
  App() = default;
  folders::Folders folders_;
  std::optional<oxv::fs::FileLock> lock_;
  std::unique_ptr<engines::EngineSet> engines_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<JobBoard> jobs_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<PairingBook> pairing_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Server> server_;
  bool stopped_ = false;
};

// For a second start while a converter runs: asks it over its socket for a new pairing and returns the
// deep link.
oxv::Result<std::string> request_pairing_from_running(const std::filesystem::path& socket_path);

}  // namespace converter
