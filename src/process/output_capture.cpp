/*
 * Moves a child's output from its pipes into bounded buffers, and queued input into its standard
 * input, on threads of their own. A reader thread appends blocks to a ProcessOutputBuffer that
 * other threads query by byte cursor under its mutex. Input goes from InputSender through an
 * InputQueue, shared by sender, writer and PipeStop, whose flags say which side has ended.
 * PipeStop reaches threads blocked in poll() through its event descriptor and a writer waiting for
 * messages through the queue's condition variable.
 */
#include "process/output_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/text.h"

namespace process_task {

// The queue between `input` and the writer thread.
class InputQueue {
 public:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<InputMessage> items;
  // Lets the writer finish the queued messages first, whereas stopped makes it leave them.
  bool sender_gone = false;
  bool writer_gone = false;
  bool stopped = false;
};

namespace {

// Adds without wrapping: the maximum less 3, plus 5, gives the maximum, so cursors never run
// backwards.
uint64_t capture_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

std::string capture_os_error(int err) { return std::system_category().message(err); }

// Without this a large write could block inside write(), out of reach of the stop, and a draining
// read would wait for more data instead of returning EAGAIN.
void capture_set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Waits until `fd` is ready for `events` or the stop fires; false when it was the stop.
bool capture_wait(int fd, short events, const PipeStop& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // Hang-up and error bits count as ready too, so the read or write that follows finds out what
    // happened.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0 || ready < 0) return false;
  }
}

void capture_read_loop(int fd, ProcessOutputBuffer& buffer, const PipeStop& stop) {
  capture_set_nonblocking(fd);
  char block[kReadBlockBytes];
  std::optional<std::string> read_error;
  // Once stopped, what the pipe still holds is kept, but no more than a buffer's worth: a writer that
  // left the group could otherwise keep the reader busy for ever.
  std::size_t drain_left = kRetainedOutputBytes;
  bool draining = false;
  for (;;) {
    // Once draining, the wait is skipped for good: the stop descriptor stays readable, and EAGAIN
    // now marks the pipe as empty.
    if (!draining && !capture_wait(fd, POLLIN, stop)) draining = true;
    ssize_t n = ::read(fd, block, sizeof(block));
    if (n > 0) {
      buffer.append(std::string_view(block, static_cast<std::size_t>(n)));
      if (draining) {
        // With full blocks of 8192 bytes the drain ends after the 128th, when 1048576 bytes have
        // been kept.
        if (drain_left <= static_cast<std::size_t>(n)) break;
        drain_left -= static_cast<std::size_t>(n);
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (draining) break;
      continue;
    }
    read_error = capture_os_error(errno);
    break;
  }
  buffer.close(std::move(read_error));
}

std::optional<InputMessage> capture_next_message(InputQueue& queue) {
  std::unique_lock lock(queue.mutex);
  queue.ready.wait(lock, [&] { return queue.stopped || !queue.items.empty() || queue.sender_gone; });
  // An empty queue here means the sender is gone, since the wait ends for no other reason without
  // a message or a stop.
  if (queue.stopped || queue.items.empty()) return std::nullopt;
  InputMessage message = std::move(queue.items.front());
  queue.items.pop_front();
  return message;
}

// False when the stop fired first or the write failed (the failure is stored in the slot).
bool capture_write_all(int fd, std::string_view bytes, const PipeStop& stop, InputErrorSlot& input_error) {
  while (!bytes.empty()) {
    if (!capture_wait(fd, POLLOUT, stop)) return false;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      // A pipe may take only part of the bytes; the rest goes round again after another wait.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    input_error.set("stdin write failed: " + capture_os_error(n < 0 ? errno : EIO));
    return false;
  }
  return true;
}

void capture_write_loop(int fd, InputQueue& queue, const PipeStop& stop, InputErrorSlot& input_error) {
  // A child that closed its standard input must give this thread an error, not the process a SIGPIPE.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // The mask belongs to this thread alone; write() then fails with EPIPE, which lands in the error
  // slot.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  capture_set_nonblocking(fd);
  while (auto message = capture_next_message(queue)) {
    // The bytes of an eof message are written before the loop ends, so one message can carry both
    // the last input and the close.
    if (!capture_write_all(fd, message->bytes, stop, input_error) || message->eof) break;
  }
  std::lock_guard lock(queue.mutex);
  // Set under the queue's lock, so a later try_send() reports writer_gone rather than queueing a
  // message nobody will take.
  queue.writer_gone = true;
  queue.items.clear();
}

}  // namespace

void ProcessOutputBuffer::append(std::string_view block) {
  std::lock_guard lock(mutex_);
  end_cursor_ = capture_add(end_cursor_, block.size());
  if (block.size() >= kRetainedOutputBytes) {
    // Everything held goes, plus the front of the block: with 100 bytes held and a block of
    // 1048586, 110 are dropped and the newest 1048576 stay.
    const uint64_t dropped = bytes_.size() + (block.size() - kRetainedOutputBytes);
    bytes_.assign(block.end() - kRetainedOutputBytes, block.end());
    head_ = 0;
    start_cursor_ = capture_add(start_cursor_, dropped);
    return;
  }
  if (bytes_.size() < kRetainedOutputBytes) {
    const std::size_t take = std::min(kRetainedOutputBytes - bytes_.size(), block.size());
    // Appending at the end is right because head_ stays 0 until the ring is full. With 1048570
    // bytes held, a block of 10 puts 6 here and leaves 4 to overwrite indexes 0 to 3, moving
    // start_cursor_ and head_ on by 4.
    bytes_.insert(bytes_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    block.remove_prefix(take);
    if (block.empty()) return;
  }
  // Full: the new bytes overwrite the oldest ones.
  start_cursor_ = capture_add(start_cursor_, block.size());
  while (!block.empty()) {
    const std::size_t n = std::min(block.size(), kRetainedOutputBytes - head_);
    std::memcpy(bytes_.data() + head_, block.data(), n);
    head_ = (head_ + n) % kRetainedOutputBytes;
    block.remove_prefix(n);
  }
}

void ProcessOutputBuffer::close(std::optional<std::string> read_error) {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The first error is kept, so the supervisor's later close without one does not erase it.
  if (read_error && !read_error_) read_error_ = std::move(read_error);
}

Expected<ProcessOutputChunk> ProcessOutputBuffer::read_chunk(uint64_t cursor, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  // A cursor equal to the end is valid and yields an empty chunk.
  if (cursor > end_cursor_)
    return task_error("process_cursor_ahead", fmt::format("输出游标 {} 超过当前末尾游标 {}", cursor, end_cursor_));
  ProcessOutputChunk chunk;
  // If the oldest retained byte is at 4, a request from 1 starts at 4 and reports 3 dropped bytes.
  const uint64_t effective = std::max(cursor, start_cursor_);
  const std::size_t offset = static_cast<std::size_t>(std::min<uint64_t>(effective - start_cursor_, bytes_.size()));
  const std::size_t take = std::min(limit, bytes_.size() - offset);
  std::string raw(take, '\0');
  // At most two copies, split where the ring wraps. With nothing to take the body is skipped,
  // which also avoids a modulo by zero on an empty buffer.
  for (std::size_t done = 0; done < take;) {
    const std::size_t at = (head_ + offset + done) % bytes_.size();
    const std::size_t n = std::min(take - done, bytes_.size() - at);
    std::memcpy(raw.data() + done, bytes_.data() + at, n);
    done += n;
  }
  chunk.cursor = effective;
  chunk.dropped_before_cursor = effective - cursor;
  // Counts raw stream bytes, not the length of the decoded text, which may differ.
  chunk.next_cursor = effective + take;
  chunk.end_cursor = end_cursor_;
  chunk.data = oxv::text::to_valid_utf8(raw);
  // Needs both conditions: a reader that has caught up with an open stream must ask again.
  chunk.eof = chunk.next_cursor == end_cursor_ && closed_;
  return chunk;
}

ProcessOutputView ProcessOutputBuffer::view() const {
  std::lock_guard lock(mutex_);
  return ProcessOutputView{start_cursor_, end_cursor_, bytes_.size(), start_cursor_ != 0, closed_, read_error_};
}

std::string ProcessOutputBuffer::retained() const {
  std::lock_guard lock(mutex_);
  std::string bytes(bytes_.begin() + static_cast<std::ptrdiff_t>(head_), bytes_.end());
  bytes.append(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
  return bytes;
}

void InputErrorSlot::set(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

std::optional<std::string> InputErrorSlot::get() const {
  std::lock_guard lock(mutex_);
  return error_;
}

InputSender& InputSender::operator=(InputSender&& other) noexcept {
  if (this != &other) {
    // The old queue moves into a local whose destructor marks its sender gone; otherwise that
    // queue's writer would go on waiting for messages.
    InputSender dropped(std::move(*this));
    queue_ = std::move(other.queue_);
  }
  return *this;
}

InputSender::~InputSender() {
  // A moved-from sender holds no queue and has nothing to close.
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  queue_->ready.notify_all();
}

// The sender must still own its queue. The message is taken by value, so a caller that wants to
// retry after full needs its own copy.
InputSender::SendResult InputSender::try_send(InputMessage message) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->writer_gone || queue_->stopped) return SendResult::writer_gone;
    if (queue_->items.size() >= kInputQueueMessages) return SendResult::full;
    queue_->items.push_back(std::move(message));
  }
  queue_->ready.notify_all();
  return SendResult::queued;
}

// Nonblocking, so clear() returns at once when nothing was raised; one read resets the counter
// however many raises came before.
WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() const {
  uint64_t one = 1;
  ssize_t ignored = ::write(fd_, &one, sizeof(one));
  (void)ignored;
}

void WakeSignal::clear() const {
  uint64_t count = 0;
  ssize_t ignored = ::read(fd_, &count, sizeof(count));
  (void)ignored;
}

void PipeStop::stop() {
  std::shared_ptr<InputQueue> queue;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Copied out so that the queue's mutex is not taken while mutex_ is held.
    queue = queue_;
  }
  signal_.raise();
  if (queue) {
    {
      std::lock_guard lock(queue->mutex);
      // Changed under the queue's mutex, so a writer between testing its condition and sleeping
      // cannot miss the notification.
      queue->stopped = true;
    }
    queue->ready.notify_all();
  }
}

bool PipeStop::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void PipeStop::watch(std::shared_ptr<InputQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

oxv::Result<oxv::runtime::JoinHandle<void>> spawn_output_reader(const std::string& name, OwnedFd pipe,
                                                             std::shared_ptr<ProcessOutputBuffer> buffer,
                                                             std::shared_ptr<PipeStop> stop) {
  // Held through a pointer so that the lambda, whose captures are const, can still move the
  // descriptor out.
  auto shared_pipe = std::make_shared<OwnedFd>(std::move(pipe));
  auto handle = oxv::runtime::try_spawn_named(name, [shared_pipe, buffer, stop] {
    // The pipe end goes with the thread, whatever ends it.
    OwnedFd own = std::move(*shared_pipe);
    capture_read_loop(own.get(), *buffer, *stop);
  });
  if (!handle) return oxv::fail(handle.error());
  return std::move(*handle);
}

oxv::Result<InputWriter> spawn_input_writer(OwnedFd pipe, std::shared_ptr<InputErrorSlot> input_error,
                                         std::shared_ptr<PipeStop> stop) {
  auto queue = std::make_shared<InputQueue>();
  // Registered before the thread starts, so the stop can already reach the queue when the writer
  // first waits on it.
  stop->watch(queue);
  auto shared_pipe = std::make_shared<OwnedFd>(std::move(pipe));
  auto handle = oxv::runtime::try_spawn_named("oxvantis-process-stdin", [shared_pipe, queue, input_error, stop] {
    OwnedFd own = std::move(*shared_pipe);
    capture_write_loop(own.get(), *queue, *stop, *input_error);
  });
  if (!handle) {
    std::lock_guard lock(queue->mutex);
    queue->writer_gone = true;
    return oxv::fail(handle.error());
  }
  return InputWriter{InputSender(queue), std::move(*handle)};
}

}  // namespace process_task
