// Each session's event stream: a bounded ring of numbered events (job changes) and the subscriptions
// that read it. "events.next" waits here until an event after the reader's sequence exists.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace converter {

class EventLog {
 public:
  static constexpr std::size_t kRingSize = 1000;
  static constexpr std::uint64_t kMaxWaitMs = 10'000;
  static constexpr std::size_t kMaxBatch = 500;

  // Appends {"sequence", "topic", <body members>} to the session's ring.
  void append(const std::string& session_id, const std::string& topic, const oxv::Json& body);

  // {"subscription_id", "after_sequence"}; an empty topic list means every topic.
  oxv::Json subscribe(const std::string& session_id, std::set<std::string> topics, std::uint64_t after_sequence);
  // {"next_sequence", "items"}: the events after `after_sequence` on the subscription's topics, waiting up
  // to `wait_ms` (capped) for a first one; at most `limit` (capped) items.
  oxv::Result<oxv::Json> next(const std::string& session_id, const std::string& subscription_id,
                              std::uint64_t after_sequence, std::uint64_t wait_ms, std::size_t limit);
  oxv::Status unsubscribe(const std::string& session_id, const std::string& subscription_id);
  // A closed session's subscriptions and events.
  void drop_session(const std::string& session_id);
  // Ends every wait at once (quitting).
  void wake_all();

 private:
  struct Stream {
    std::uint64_t last_sequence = 0;
    std::deque<oxv::Json> ring;
    std::map<std::string, std::set<std::string>> subscriptions;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Stream> streams_;
};

}  // namespace converter
