// The pipe side of a process task: the bounded buffer each output stream is copied into (the newest
// 1 MiB kept, byte cursors over the whole stream), the reader threads that fill them, and the bounded
// standard-input queue with the writer thread that feeds the child. A task's pipe threads share one
// PipeStop, with which the supervisor ends them once the child's group is gone even when a process that
// left the group still holds the other ends.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/runtime.h"
#include "process/launch.h"
#include "process/task_records.h"

namespace process_task {

inline constexpr std::size_t kRetainedOutputBytes = 1'048'576;
inline constexpr std::size_t kReadBlockBytes = 8'192;
inline constexpr std::size_t kInputQueueMessages = 16;

class ProcessOutputBuffer {
 public:
  // Adds one block read from the stream; the oldest bytes beyond 1 MiB are dropped.
  void append(std::string_view block);
  // The stream has ended (with the error that stopped reading, if any) or the task has finished.
  void close(std::optional<std::string> read_error = std::nullopt);

  // Up to `limit` retained bytes from `cursor` (moved up past dropped bytes), decoded lossily.
  Expected<ProcessOutputChunk> read_chunk(uint64_t cursor, std::size_t limit) const;
  ProcessOutputView view() const;
  // The retained bytes, oldest first.
  std::string retained() const;

 private:
  mutable std::mutex mutex_;
  // A ring once it holds 1 MiB: `head_` is the oldest byte.
  std::vector<char> bytes_;
  std::size_t head_ = 0;
  uint64_t start_cursor_ = 0;
  uint64_t end_cursor_ = 0;
  bool closed_ = false;
  std::optional<std::string> read_error_;
};

// The input-error slot of a task: the writer's failure, shown in its views.
class InputErrorSlot {
 public:
  void set(std::string error);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

struct InputMessage {
  std::string bytes;
  bool eof = false;
};

class InputQueue;

// The one sending side of a task's standard-input queue. Dropping it closes the queue: the writer
// ends after the messages already queued.
class InputSender {
 public:
  enum class SendResult { queued, full, writer_gone };

  explicit InputSender(std::shared_ptr<InputQueue> queue) : queue_(std::move(queue)) {}
  InputSender(InputSender&&) noexcept = default;
  InputSender& operator=(InputSender&&) noexcept;
  InputSender(const InputSender&) = delete;
  InputSender& operator=(const InputSender&) = delete;
  ~InputSender();

  // Never waits: a full queue is reported at once.
  SendResult try_send(InputMessage message) const;

 private:
  std::shared_ptr<InputQueue> queue_;
};

// An event descriptor that poll() sees readable once raised, until it is cleared.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void raise() const;
  void clear() const;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Ends the pipe threads of a task that are still running: readers keep what the pipe still holds,
// the writer drops what is queued. Safe to call more than once and from any thread.
class PipeStop {
 public:
  PipeStop() = default;
  PipeStop(const PipeStop&) = delete;
  PipeStop& operator=(const PipeStop&) = delete;

  void stop();
  bool stopped() const;
  // Readable once stop() was called; for poll().
  int fd() const { return signal_.fd(); }
  // Wakes a writer waiting on this queue too.
  void watch(std::shared_ptr<InputQueue> queue);

 private:
  WakeSignal signal_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::shared_ptr<InputQueue> queue_;
};

// Starts the reader thread `name` on `pipe`; it appends every block to `buffer` and closes it at the
// end of the stream, on a read error or when `stop` fires.
oxv::Result<oxv::runtime::JoinHandle<void>> spawn_output_reader(const std::string& name, OwnedFd pipe,
                                                             std::shared_ptr<ProcessOutputBuffer> buffer,
                                                             std::shared_ptr<PipeStop> stop);

struct InputWriter {
  InputSender sender;
  oxv::runtime::JoinHandle<void> handle;
};

// Starts "oxvantis-process-stdin": it writes each queued message to `pipe`; a failed write goes to
// `input_error` and ends it. Its end closes the child's standard input.
oxv::Result<InputWriter> spawn_input_writer(OwnedFd pipe, std::shared_ptr<InputErrorSlot> input_error,
                                         std::shared_ptr<PipeStop> stop);

}  // namespace process_task
