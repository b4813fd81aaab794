/*
 * Keeps one event stream per session in a map, with a single mutex guarding all of it. Writers
 * change the map under the lock and then notify; a waiting reader wakes, looks everything up again
 * and either answers or sleeps on. A subscription stores only its topics, so the reader holds its
 * own position and passes the returned next_sequence as after_sequence in its next call.
 */
#include "converter/events.h"

#include <algorithm>

#include "converter/secrets.h"

namespace converter {

void EventLog::append(const std::string& session_id, const std::string& topic, const oxv::Json& body) {
  {
    std::lock_guard lock(mutex_);
    Stream& stream = streams_[session_id];
    // Numbers start at 1, so a reader starting from 0 gets everything still in the ring. The
    // body's members are written afterwards and would replace these two, so a body must not use
    // their names.
    oxv::Json event = {{"sequence", ++stream.last_sequence}, {"topic", topic}};
    for (const auto& [key, value] : body.items()) event[key] = value;
    stream.ring.push_back(std::move(event));
    while (stream.ring.size() > kRingSize) stream.ring.pop_front();
  }
  changed_.notify_all();
}

oxv::Json EventLog::subscribe(const std::string& session_id, std::set<std::string> topics, std::uint64_t after_sequence) {
  std::lock_guard lock(mutex_);
  const std::string id = "sub_" + secrets::random_alnum(24);
  streams_[session_id].subscriptions[id] = std::move(topics);
  return {{"subscription_id", id}, {"after_sequence", after_sequence}};
}

oxv::Result<oxv::Json> EventLog::next(const std::string& session_id, const std::string& subscription_id,
                                      std::uint64_t after_sequence, std::uint64_t wait_ms, std::size_t limit) {
  limit = std::clamp<std::size_t>(limit, 1, kMaxBatch);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(wait_ms, kMaxWaitMs));
  std::unique_lock lock(mutex_);
  for (;;) {
    // Looked up afresh each round, because the wait releases the lock and the session or
    // subscription may be gone by then.
    auto stream = streams_.find(session_id);
    if (stream == streams_.end() || !stream->second.subscriptions.contains(subscription_id))
      return oxv::fail("this event subscription is unknown or was closed");
    const std::set<std::string>& topics = stream->second.subscriptions[subscription_id];
    oxv::Json items = oxv::Json::array();
    std::uint64_t next_sequence = after_sequence;
    for (const auto& event : stream->second.ring) {
      const std::uint64_t sequence = event["sequence"].get<std::uint64_t>();
      if (sequence <= after_sequence) continue;
      // Events on other topics are passed over, and the reader's cursor moves past them too.
      next_sequence = sequence;
      if (!topics.empty() && !topics.contains(event["topic"].get<std::string>())) continue;
      items.push_back(event);
      // Stopping here leaves the cursor on the last event delivered. After 5, with events 6 to 8
      // all matching and a limit of 2, the reader gets 6 and 7 and continues from 7.
      if (items.size() >= limit) break;
    }
    if (!items.empty() || stopping_ || std::chrono::steady_clock::now() >= deadline)
      return oxv::Json{{"next_sequence", next_sequence}, {"items", std::move(items)}};
    changed_.wait_until(lock, deadline);
  }
}

oxv::Status EventLog::unsubscribe(const std::string& session_id, const std::string& subscription_id) {
  std::lock_guard lock(mutex_);
  auto stream = streams_.find(session_id);
  if (stream == streams_.end() || stream->second.subscriptions.erase(subscription_id) == 0)
    return oxv::fail("this event subscription is unknown or was closed");
  // Wakes a reader waiting on this subscription, which then ends with the error for an unknown
  // one.
  changed_.notify_all();
  return {};
}

void EventLog::drop_session(const std::string& session_id) {
  {
    std::lock_guard lock(mutex_);
    streams_.erase(session_id);
  }
  changed_.notify_all();
}

void EventLog::wake_all() {
  {
    std::lock_guard lock(mutex_);
    // Nothing in this class resets the flag, so later calls of next do not wait either.
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace converter
