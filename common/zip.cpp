/*
 * Reads and writes ZIP archives, ZIP64 included, and replaces archive files atomically. Opening
 * finds the end record, checks the central directory against the archive's bounds and the caller's
 * limits, and indexes its entries; an entry's local header is checked only when its data is
 * wanted. Entry streams share the byte source with their reader and verify size and CRC at the end
 * of the data. Writing goes entry by entry: a header with zero sizes, the data, then a patch of
 * that header, and finish() adds the directory last. After a failure a stream or writer keeps
 * repeating its first error.
 */
#include "common/zip.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/text.h"

namespace oxv::zip {

// Where an archive's bytes come from: a file read with pread, or bytes in memory. Shared by a reader
// and the entry streams it opened, so a stream stays valid after its reader has gone.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  uint64_t size() const { return size_; }
  // The archive's bytes when they are in memory: a whole entry is then inflated in place.
  virtual const char* bytes() const { return nullptr; }
  // Exactly out.size() bytes at `offset`.
  Status read_at(uint64_t offset, std::span<char> out) const {
    // The length is compared with what remains after the offset, because a sum of the two could
    // wrap for an offset near 2^64. Subclasses can rely on the range lying inside size_.
    if (offset > size_ || out.size() > size_ - offset) return fail("zip archive is truncated");
    return read_in_range(offset, out);
  }

 protected:
  virtual Status read_in_range(uint64_t offset, std::span<char> out) const = 0;
  // Set by the constructors of the subclasses and constant afterwards, so the bounds check needs
  // no locking.
  uint64_t size_ = 0;
};

namespace {

constexpr uint32_t kZipLocalSig = 0x04034b50;
constexpr uint32_t kZipCentralSig = 0x02014b50;
constexpr uint32_t kZipEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kZipLocalSize = 30;
constexpr size_t kZipCentralSize = 46;
constexpr size_t kZipEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr uint32_t kZipMax32 = 0xFFFFFFFFu;
constexpr uint16_t kZipMax16 = 0xFFFFu;
constexpr uint16_t kZipFlagUtf8 = 0x0800;
constexpr uint16_t kZipFlagDescriptor = 0x0008;
// The working unit for directory reads, inflate input, streamed deflate output and raw copies.
constexpr size_t kZipChunk = 64 * 1024;
// A longer extra field is no error; it costs zip_data_start a second read.
constexpr size_t kZipLocalExtraGuess = 64;
// Entries whose compressed data is at most this long are read in the same read as their local header.
constexpr size_t kZipReadAheadData = 16 * 1024;
constexpr uint16_t kZipHostUnix = 3;
constexpr uint16_t kZipHostDarwin = 19;

// The bytes go through uint8_t because a plain char may be signed, and a byte such as 0x80 would
// then spread its sign into the upper bits. The bytes 34 12 give 0x1234. Working by bytes also
// needs no alignment and does not depend on the machine's byte order.
uint16_t zip_load16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t zip_load32(const char* p) {
  return static_cast<uint32_t>(zip_load16(p)) | static_cast<uint32_t>(zip_load16(p + 2)) << 16;
}
uint64_t zip_load64(const char* p) {
  return static_cast<uint64_t>(zip_load32(p)) | static_cast<uint64_t>(zip_load32(p + 4)) << 32;
}
void zip_put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void zip_put32(std::string& out, uint32_t v) {
  zip_put16(out, static_cast<uint16_t>(v & 0xFFFF));
  zip_put16(out, static_cast<uint16_t>(v >> 16));
}
void zip_put64(std::string& out, uint64_t v) {
  zip_put32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  zip_put32(out, static_cast<uint32_t>(v >> 32));
}
// A value of 0xFFFFFFFF or more becomes the marker 0xFFFFFFFF, which sends a reader to the ZIP64
// field. The test must agree with the ones in zip_central_header that decide which values go into
// that field.
uint32_t zip_clamp32(uint64_t v) {
  return v >= kZipMax32 ? kZipMax32 : static_cast<uint32_t>(v);
}

std::string zip_os_error(int err) {
  return std::system_category().message(err);
}

// Names are raw bytes; messages are UTF-8.
std::string zip_display(std::string_view name) {
  return oxv::text::to_valid_utf8(name);
}

// A caller's error text with its first "{}" replaced by the entry name.
std::string zip_fill_name(const std::string& text, std::string_view name) {
  // A plain search rather than a format call, so other braces in the caller's text do no harm.
  // Text without the placeholder is returned unchanged.
  const size_t at = text.find("{}");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + zip_display(name) + text.substr(at + 2);
}

uint32_t zip_crc(uint32_t crc, const char* data, size_t size) { return libdeflate_crc32(crc, data, size); }

// One whole-buffer inflater per thread, made on first use: a reader's const members may run on several
// threads at once. Null when it cannot be made, and then zlib inflates.
libdeflate_decompressor* zip_whole_inflater() {
  // The initialiser runs once per thread, so a failed allocation stays null for the rest of that
  // thread's life. The unique_ptr frees the inflater when the thread ends.
  thread_local const std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return inflater.get();
}

// One whole-buffer compressor per thread at level 6, the level of the streamed entries. Null when it
// cannot be made, and then zlib compresses.
libdeflate_compressor* zip_whole_deflater() {
  thread_local const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> deflater(
      libdeflate_alloc_compressor(6), libdeflate_free_compressor);
  return deflater.get();
}

// Entries up to this size given whole are compressed in one call; larger ones stream through zlib, so
// the compressed copy held at once stays bounded.
constexpr size_t kZipWholeDeflateMax = size_t{256} << 20;

class ZipFdSource final : public ZipSource {
 public:
  // Takes ownership of the descriptor, which the destructor closes. The size is a snapshot from
  // opening time, and a file that shrinks later shows up as a read of zero bytes.
  ZipFdSource(int fd, uint64_t size) : fd_(fd) { size_ = size; }
  ~ZipFdSource() override { ::close(fd_); }
  ZipFdSource(const ZipFdSource&) = delete;
  ZipFdSource& operator=(const ZipFdSource&) = delete;

 protected:
  Status read_in_range(uint64_t offset, std::span<char> out) const override {
    size_t done = 0;
    while (done < out.size()) {
      const size_t want = std::min<size_t>(out.size() - done, size_t{1} << 30);
      // pread leaves the descriptor's file position alone, so streams that share this source do
      // not disturb each other. A call may deliver fewer bytes than asked, hence the loop; one
      // interrupted by a signal is repeated.
      const ssize_t n = ::pread(fd_, out.data() + done, want, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot read zip archive: " + zip_os_error(errno));
      }
      // The file shrank after it was opened.
      if (n == 0) return fail("zip archive is truncated");
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

class ZipMemorySource final : public ZipSource {
 public:
  explicit ZipMemorySource(std::string owned) : owned_(std::move(owned)), view_(owned_) { size_ = view_.size(); }
  // The bytes are not copied, so the caller must keep them alive and unchanged as long as a reader
  // or entry stream uses this source.
  explicit ZipMemorySource(std::string_view view) : view_(view) { size_ = view_.size(); }
  ZipMemorySource(const ZipMemorySource&) = delete;
  ZipMemorySource& operator=(const ZipMemorySource&) = delete;
  const char* bytes() const override { return view_.data(); }

 protected:
  Status read_in_range(uint64_t offset, std::span<char> out) const override {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), view_.data() + offset, out.size());
    return {};
  }

 private:
  // Must stay declared before view_: members are initialised in declaration order, and the owning
  // constructor points view_ into this string. This is also why the class cannot be copied, since
  // a copied view would still refer to the other object's string.
  std::string owned_;
  std::string_view view_;
};

// Reads the central directory front to back through a bounded buffer, so a directory that claims to be
// huge costs memory only for the entries actually parsed.
class ZipCdCursor {
 public:
  ZipCdCursor(const ZipSource& source, uint64_t begin, uint64_t end) : source_(source), next_(begin), end_(end) {}

  // The next n bytes, valid until the next call; an error when the directory ends first.
  Result<const char*> take(size_t n) {
    // When too little is buffered, the used bytes are dropped and the rest is topped up from the
    // source. With 32 bytes left and 46 asked for, 14 are missing, but the refill reads up to 64
    // KiB as far as the directory reaches, so most calls need no read. Erasing and resizing move
    // the buffer, which ends the life of a pointer returned earlier.
    if (buffer_.size() - pos_ < n) {
      buffer_.erase(0, pos_);
      pos_ = 0;
      const uint64_t room = end_ - next_;
      const size_t missing = n - buffer_.size();
      if (room < missing) return fail("zip central directory is truncated");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(room, std::max(missing, kZipChunk)));
      const size_t old = buffer_.size();
      buffer_.resize(old + want);
      OXV_TRY_VOID(source_.read_at(next_, std::span<char>(buffer_.data() + old, want)));
      next_ += want;
    }
    const char* p = buffer_.data() + pos_;
    pos_ += n;
    return p;
  }
  // Both parts count: nothing left to fetch from the source and nothing fetched but unused.
  bool at_end() const { return next_ == end_ && pos_ == buffer_.size(); }

 private:
  const ZipSource& source_;
  uint64_t next_;
  uint64_t end_;
  std::string buffer_;
  size_t pos_ = 0;
};

// Applies the ZIP64 extended information field of `extra` to the values that are saturated in the
// fixed header; the field holds only those, in this order.
Status zip_apply_zip64(std::string_view extra, std::string_view name, uint64_t* uncompressed, uint64_t* compressed,
                       uint64_t* offset) {
  // The needs are recorded before any value is changed, because next() overwrites the very values
  // tested here. A null pointer means the caller has no such value; the local header check passes
  // null for the offset.
  const bool need_u = uncompressed && *uncompressed == kZipMax32;
  const bool need_c = compressed && *compressed == kZipMax32;
  const bool need_o = offset && *offset == kZipMax32;
  if (!need_u && !need_c && !need_o) return {};
  while (extra.size() >= 4) {
    const uint16_t id = zip_load16(extra.data());
    const uint16_t len = zip_load16(extra.data() + 2);
    // A field that claims more bytes than remain ends the search, and the missing information is
    // reported below.
    if (len > extra.size() - 4) break;
    if (id == 0x0001) {
      std::string_view data = extra.substr(4, len);
      auto next = [&](uint64_t* value) {
        if (data.size() < 8) return false;
        *value = zip_load64(data.data());
        data.remove_prefix(8);
        return true;
      };
      // Values are taken in the fixed order, with the ones that are not needed left out
      // altogether. If just the offset is saturated, the first eight bytes are the offset; if both
      // sizes are as well, it is found at byte 16. A field too short for what is needed fails the
      // entry.
      if ((need_u && !next(uncompressed)) || (need_c && !next(compressed)) || (need_o && !next(offset))) break;
      return {};
    }
    extra.remove_prefix(4 + static_cast<size_t>(len));
  }
  return fail(fmt::format("zip64 information of zip entry {} is missing", zip_display(name)));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Entry streams

struct EntryStream::State {
  State() = default;
  // zlib's internal state keeps a pointer back to z, so this struct must stay at one address.
  // Moving an EntryStream moves the pointer to it instead.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    // inflateEnd may run only on a stream that inflateInit2 has set up; stored entries and a
    // failed start leave z_ready false.
    if (z_ready) inflateEnd(&z);
  }

  std::shared_ptr<const ZipSource> source;
  Entry entry;
  uint64_t next_in = 0;  // source offset of the next compressed byte
  // Bytes not yet fetched from the source. Those already in the input buffer are counted by
  // z.avail_in instead, so the compressed data is used up only when both are zero.
  uint64_t compressed_left = 0;
  uint64_t produced = 0;
  uint32_t crc = 0;
  bool deflated = false;
  z_stream z{};
  bool z_ready = false;
  // Set when the deflate data has reached its end marker. finished goes further: the declared size
  // and the CRC have been checked too.
  bool z_ended = false;
  std::string input;
  std::string ahead;  // archive bytes already read from ahead_at on, served before reading again
  uint64_t ahead_at = 0;
  bool finished = false;
  StreamFault fault = StreamFault::none;
  std::string error;

  // Records the fault so that every later read() gives the same error again instead of going on
  // from a broken state.
  std::unexpected<std::string> stop(StreamFault why, std::string text) {
    fault = why;
    error = std::move(text);
    return std::unexpected(error);
  }
  std::string name() const { return zip_display(entry.name); }

  Status read_source(uint64_t offset, std::span<char> out) const {
    // Served from memory only when the whole range is there; a range that is partly covered is
    // read from the source in full. With 200 bytes held from offset 1000, 40 bytes at 1150 are
    // copied, but 60 bytes at 1150 are read. The earlier conditions keep the later subtractions
    // from wrapping.
    if (offset >= ahead_at && offset - ahead_at <= ahead.size() && out.size() <= ahead.size() - (offset - ahead_at)) {
      std::memcpy(out.data(), ahead.data() + (offset - ahead_at), out.size());
      return {};
    }
    return source->read_at(offset, out);
  }

  // Overwrites the input buffer, so it may run only when z.avail_in is 0 and compressed_left is
  // above 0. Its callers check both first.
  Status refill() {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(input.size(), compressed_left));
    if (auto read = read_source(next_in, std::span<char>(input.data(), n)); !read)
      return stop(StreamFault::io, fmt::format("cannot read zip entry {}: {}", name(), read.error()));
    next_in += n;
    compressed_left -= n;
    z.next_in = reinterpret_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(n);
    return {};
  }

  // Inflates the whole entry into `out` (room for exactly its declared size) in one call, when nothing has
  // been read yet and its compressed bytes lie in memory. True only when the data inflates to exactly
  // the declared size, ends there and matches its CRC; otherwise nothing is changed and the streaming
  // inflater, which reads the entry anew, says what is wrong in its usual words.
  bool inflate_whole(std::span<char> out) {
    // The caller's buffer must take the whole entry at once. read_all() offers at most 1 MiB per
    // read, so larger entries stream there; read() itself caps a request at 1 GiB.
    if (produced != 0 || compressed_left != entry.compressed_size || out.size() != entry.uncompressed_size)
      return false;
    const char* in = nullptr;
    const char* all = source->bytes();
    // The bytes read along with the local header are tried first, which covers small entries of a
    // file. Otherwise the data must lie in an in-memory archive. If neither holds it, in stays
    // null and the entry streams.
    if (next_in >= ahead_at && next_in - ahead_at <= ahead.size() &&
        compressed_left <= ahead.size() - (next_in - ahead_at)) {
      in = ahead.data() + (next_in - ahead_at);
    } else if (all && next_in <= source->size() && compressed_left <= source->size() - next_in) {
      in = all + next_in;
    }
    libdeflate_decompressor* inflater = in ? zip_whole_inflater() : nullptr;
    if (!inflater) return false;
    // Without a place for the size produced, anything but exactly out.size() bytes is a failure.
    if (libdeflate_deflate_decompress(inflater, in, static_cast<size_t>(compressed_left), out.data(), out.size(),
                                      nullptr) != LIBDEFLATE_SUCCESS)
      return false;
    const uint32_t whole_crc = libdeflate_crc32(0, out.data(), out.size());
    if (whole_crc != entry.crc32) return false;
    crc = whole_crc;
    // Leaves the state as a completed streaming read would. With z_ended set, finish() does not
    // try to inflate further and goes straight to the CRC.
    next_in += compressed_left;
    compressed_left = 0;
    produced = out.size();
    z_ended = true;
    return true;
  }

  // inflate() made no progress: more input, or the data is cut off or invalid.
  Status stalled(int ret) {
    // Z_BUF_ERROR is not fatal in zlib: it says that no progress was possible. With no input left
    // it means more is wanted, so it is an error only if the entry has no compressed bytes left.
    if (ret == Z_BUF_ERROR && z.avail_in == 0) {
      if (compressed_left > 0) return refill();
      return stop(StreamFault::corrupt, fmt::format("compressed data of zip entry {} ends early", name()));
    }
    return stop(StreamFault::corrupt, fmt::format("zip entry {} holds invalid deflate data", name()));
  }

  // Runs once the declared size has been produced: the data must end here and match its CRC.
  Status finish() {
    // An empty entry may come without any deflate data at all.
    const bool no_data = entry.uncompressed_size == 0 && entry.compressed_size == 0;
    if (deflated && !z_ended && !no_data) {
      // One byte more than declared is all a lying entry ever gets to inflate.
      char extra = 0;
      // The last declared byte can be out while the end marker is still unread, so inflate runs on
      // with one byte of room. For an entry declared as 10 bytes, either the stream ends with that
      // byte untouched, or an 11th byte arrives and the entry is refused.
      for (;;) {
        if (z.avail_in == 0 && compressed_left > 0) OXV_TRY_VOID(refill());
        z.next_out = reinterpret_cast<Bytef*>(&extra);
        z.avail_out = 1;
        const int ret = inflate(&z, Z_NO_FLUSH);
        if (z.avail_out == 0)
          return stop(StreamFault::longer_than_declared,
                      fmt::format("zip entry {} is longer than its declared size", name()));
        if (ret == Z_STREAM_END) break;
        if (ret != Z_OK) OXV_TRY_VOID(stalled(ret));
      }
      z_ended = true;
    }
    // Comes after the length check, so an entry that is too long is reported as such and not as a
    // CRC mismatch. For a stored entry this is the sole check here, since open_entry() has already
    // required equal sizes.
    if (crc != entry.crc32) return stop(StreamFault::crc_mismatch, fmt::format("CRC mismatch in zip entry {}", name()));
    finished = true;
    return {};
  }
};

// These members are defined after State because unique_ptr needs the complete type to delete it. A
// moved-from stream holds no state and may only be destroyed or assigned to.
EntryStream::EntryStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
EntryStream::EntryStream(EntryStream&& other) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&& other) noexcept = default;
EntryStream::~EntryStream() = default;

const Entry& EntryStream::entry() const {
  return state_->entry;
}
uint64_t EntryStream::bytes_read() const {
  return state_->produced;
}
StreamFault EntryStream::fault() const {
  return state_->fault;
}

// Returns up to buffer.size() uncompressed bytes, and 0 once the entry has ended and passed its
// checks. A call with an empty buffer can also return 0, so a caller that loops until 0 must offer
// room each time.
Result<std::size_t> EntryStream::read(std::span<char> buffer) {
  State& s = *state_;
  if (s.fault != StreamFault::none) return fail(s.error);
  if (s.finished) return 0;
  const uint64_t left = s.entry.uncompressed_size - s.produced;
  // Reached by an entry declared empty: with other entries, the read that delivers the last byte
  // runs finish() itself. An empty entry still has its end marker and CRC checked here.
  if (left == 0) {
    OXV_TRY_VOID(s.finish());
    return 0;
  }
  // The 1 GiB cap keeps the count within zlib's 32-bit avail_out.
  const size_t want = static_cast<size_t>(std::min<uint64_t>({left, buffer.size(), uint64_t{1} << 30}));
  if (want == 0) return 0;
  size_t got = 0;
  if (!s.deflated) {
    // Stored data goes straight into the caller's buffer. Both sizes are equal, so compressed_left
    // falls in step with what is still to be produced.
    if (auto read = s.read_source(s.next_in, buffer.first(want)); !read)
      return s.stop(StreamFault::io, fmt::format("cannot read zip entry {}: {}", s.name(), read.error()));
    s.next_in += want;
    s.compressed_left -= want;
    got = want;
  } else if (s.inflate_whole(buffer.first(want))) {
    // Returns without reaching the shared bookkeeping below, because inflate_whole() has already
    // set the CRC and the byte count and they would be counted twice.
    OXV_TRY_VOID(s.finish());
    return want;
  } else {
    s.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    s.z.avail_out = static_cast<uInt>(want);
    // Runs until the buffer is full or the deflate data ends, so a count below want means that the
    // end marker was reached.
    while (s.z.avail_out > 0) {
      if (s.z.avail_in == 0 && s.compressed_left > 0) OXV_TRY_VOID(s.refill());
      const int ret = inflate(&s.z, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        s.z_ended = true;
        break;
      }
      if (ret != Z_OK) OXV_TRY_VOID(s.stalled(ret));
    }
    got = want - s.z.avail_out;
  }
  // The CRC covers uncompressed bytes and is carried from read to read, so the buffer sizes a
  // caller chooses do not affect the result.
  s.crc = zip_crc(s.crc, buffer.data(), got);
  s.produced += got;
  // The read that brings the last byte also runs the end checks, so a bad CRC fails that read and
  // its bytes are not reported as delivered. An end marker before the declared size is reached is
  // an error as well.
  if (s.produced == s.entry.uncompressed_size) {
    OXV_TRY_VOID(s.finish());
  } else if (s.z_ended) {
    return s.stop(StreamFault::shorter_than_declared,
                  fmt::format("zip entry {} is shorter than its declared size", s.name()));
  }
  return got;
}

Result<std::string> EntryStream::read_all() {
  std::string out;
  try {
    for (;;) {
      // When nothing is left the chunk is still 1, because read() must be called once more with
      // room to return the 0 that ends the loop. An entry of 2.5 MiB is read as 1 MiB, 1 MiB and
      // 0.5 MiB, followed by that last call.
      const uint64_t left = state_->entry.uncompressed_size - state_->produced;
      // Grown as data arrives rather than reserved from the declared size, which is only a claim.
      const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(left, 1, uint64_t{1} << 20));
      const size_t old = out.size();
      // The room is written by the read, never cleared first.
      Result<size_t> n = 0;
      // The callback returns the new length, so after a short or failed read the string is cut
      // back to the bytes really delivered and no uninitialised room shows.
      out.resize_and_overwrite(old + chunk, [&](char* data, size_t) {
        n = read(std::span<char>(data + old, chunk));
        return old + (n ? *n : 0);
      });
      if (!n) return std::unexpected(std::move(n).error());
      if (*n == 0) break;
    }
  } catch (const std::bad_alloc&) {
    return fail(fmt::format("out of memory reading zip entry {}", state_->name()));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Reader

Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::open(const std::filesystem::path& path, const ReadOptions& options) {
  // Non-blocking, so a FIFO put in the archive's place cannot hang the open; reads of regular files are
  // unaffected.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", zip_display(path.native()), zip_os_error(errno)));
  // The descriptor now belongs to from_fd, which closes it on failure too.
  return from_fd(fd, options);
}

namespace {

Result<Reader> zip_open_text_only(std::expected<Reader, OpenError> reader) {
  // Keeps the message and drops the fault kind; a caller that must tell the kinds apart uses
  // from_fd_checked().
  if (!reader) return fail(std::move(reader.error().text));
  return std::move(*reader);
}

}  // namespace

Result<Reader> Reader::from_fd(int fd, const ReadOptions& options) {
  return zip_open_text_only(from_fd_checked(fd, options));
}

// Takes over the descriptor in every case: the early failures close it here, and later it is
// closed when the last reader or stream sharing the source goes.
std::expected<Reader, OpenError> Reader::from_fd_checked(int fd, const ReadOptions& options) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    return fail("cannot read zip archive: " + zip_os_error(err));
  }
  // Offsets and st_size mean what this reader needs only for a regular file; a pipe has neither a
  // usable size nor positions to read from.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("zip archive is not a regular file");
  }
  return load(std::make_shared<ZipFdSource>(fd, static_cast<uint64_t>(st.st_size)), options);
}

Result<Reader> Reader::from_bytes(std::string bytes, const ReadOptions& options) {
  return zip_open_text_only(load(std::make_shared<ZipMemorySource>(std::move(bytes)), options));
}

// Copies nothing: the bytes must outlive the reader and the streams opened from it.
Result<Reader> Reader::from_view(std::string_view bytes, const ReadOptions& options) {
  return zip_open_text_only(load(std::make_shared<ZipMemorySource>(bytes), options));
}

// Works from the back of the archive: the end record, then a ZIP64 record if there is one, then
// the directory they point to. The totals are checked before memory is reserved for entries, and
// each entry before it is stored. A caller gets a complete reader or an error, never a partly
// filled one.
std::expected<Reader, OpenError> Reader::load(std::shared_ptr<const ZipSource> source, const ReadOptions& options) try {
  const uint64_t size = source->size();
  if (size < kZipEndSize) return fail("not a zip archive: end of central directory not found");

  // The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kZipEndSize + kZipMax16));
  const uint64_t tail_start = size - tail_size;
  std::string tail(tail_size, '\0');
  OXV_TRY_VOID(source->read_at(tail_start, tail));
  std::optional<size_t> end_at;
  // Searches from the last possible position backwards, so the record nearest the end wins. In a
  // 100-byte archive the first position tried is 78. A signature counts only if the comment length
  // after it stays inside the file; bytes after the comment are tolerated.
  for (size_t i = tail_size - kZipEndSize + 1; i-- > 0;) {
    if (zip_load32(tail.data() + i) == kZipEndSig && i + kZipEndSize + zip_load16(tail.data() + i + 20) <= tail_size) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return fail("not a zip archive: end of central directory not found");
  const char* end = tail.data() + *end_at;
  const uint64_t end_pos = tail_start + *end_at;
  uint64_t disk = zip_load16(end + 4);
  uint64_t cd_disk = zip_load16(end + 6);
  uint64_t disk_entries = zip_load16(end + 8);
  uint64_t total = zip_load16(end + 10);
  uint64_t cd_size = zip_load32(end + 12);
  uint64_t cd_offset = zip_load32(end + 16);
  // The directory must end here at the latest: at the end record, or at the ZIP64 record when
  // there is one.
  uint64_t cd_limit = end_pos;

  // A ZIP64 locator has its place directly before the end record. An archive too small to hold one
  // is read as a plain archive.
  if (end_pos >= kZip64LocatorSize) {
    char locator[kZip64LocatorSize];
    OXV_TRY_VOID(source->read_at(end_pos - kZip64LocatorSize, locator));
    if (zip_load32(locator) == kZip64LocatorSig) {
      const uint64_t record_pos = zip_load64(locator + 8);
      const uint64_t locator_pos = end_pos - kZip64LocatorSize;
      // The whole 56-byte record must come before the locator: with the locator at 1000, the
      // record may start at 944 at the latest. The first comparison keeps the subtraction from
      // wrapping.
      if (record_pos > locator_pos || locator_pos - record_pos < kZip64EndSize)
        return fail("zip64 end of central directory lies outside the archive");
      char record[kZip64EndSize];
      OXV_TRY_VOID(source->read_at(record_pos, record));
      if (zip_load32(record) != kZip64EndSig) return fail("zip64 end of central directory is missing");
      // All values are taken from the ZIP64 record, not only those saturated in the end record.
      disk = zip_load32(record + 16);
      cd_disk = zip_load32(record + 20);
      disk_entries = zip_load64(record + 24);
      total = zip_load64(record + 32);
      cd_size = zip_load64(record + 40);
      cd_offset = zip_load64(record + 48);
      cd_limit = record_pos;
    }
  }
  if (disk != 0 || cd_disk != 0 || disk_entries != total) return fail("multi-volume zip archives are not supported");
  // Written as a subtraction because both numbers come from the archive and their sum could
  // overflow.
  if (cd_offset > cd_limit || cd_size > cd_limit - cd_offset)
    return fail("zip central directory lies outside the archive");
  // Counted before a single entry is parsed, so an archive of millions of entries costs nothing.
  if (options.max_entries && total > *options.max_entries)
    return std::unexpected(
        OpenError(zip_fill_name(options.too_many_entries_text, std::to_string(total)), OpenFault::too_many_entries));
  // An entry takes at least 46 bytes of directory, so a directory of 460 bytes can hold no more
  // than 10. This ties the reserve() below to bytes that exist and not to a claimed count.
  if (total > cd_size / kZipCentralSize) return fail("zip central directory is truncated");

  Reader reader;
  reader.source_ = std::move(source);
  // Kept as the upper bound for entry data, which zip_data_start() checks again with the local
  // header's own lengths.
  reader.central_directory_offset_ = cd_offset;
  {
    // The search above has already shown that the comment lies inside the tail buffer.
    const size_t comment_size = zip_load16(end + 20);
    reader.comment_.assign(end + kZipEndSize, comment_size);
  }
  reader.entries_.reserve(static_cast<size_t>(total));
  ZipCdCursor cursor(*reader.source_, cd_offset, cd_offset + cd_size);
  uint64_t expanded = 0;
  for (uint64_t i = 0; i < total; ++i) {
    OXV_TRY(const char* h, cursor.take(kZipCentralSize));
    if (zip_load32(h) != kZipCentralSig) return fail(fmt::format("zip central directory is malformed at entry {}", i));
    Entry e;
    e.index = static_cast<size_t>(i);
    e.version_made_by = zip_load16(h + 4);
    e.flags = zip_load16(h + 8);
    e.method = zip_load16(h + 10);
    e.dos_time = zip_load16(h + 12);
    e.dos_date = zip_load16(h + 14);
    e.crc32 = zip_load32(h + 16);
    e.compressed_size = zip_load32(h + 20);
    e.uncompressed_size = zip_load32(h + 24);
    const size_t name_len = zip_load16(h + 28);
    const size_t extra_len = zip_load16(h + 30);
    const size_t comment_len = zip_load16(h + 32);
    e.external_attributes = zip_load32(h + 38);
    e.local_header_offset = zip_load32(h + 42);
    // This call may move the cursor's buffer and so invalidates h. Every fixed field has to be
    // read from h before it.
    OXV_TRY(const char* rest, cursor.take(name_len + extra_len + comment_len));
    e.name.assign(rest, name_len);
    // Must precede the range and size checks below, which need the true 64-bit values and not the
    // 0xFFFFFFFF markers.
    OXV_TRY_VOID(zip_apply_zip64(std::string_view(rest + name_len, extra_len), e.name, &e.uncompressed_size,
                                 &e.compressed_size, &e.local_header_offset));
    // The upper byte names the system that wrote the entry. For the two Unix-like hosts the upper
    // half of the external attributes is the file mode: 0x81A40000 gives 0x81A4, octal 100644, a
    // regular file with permissions 0644. A zero mode is left unset.
    const uint16_t host = e.version_made_by >> 8;
    if ((host == kZipHostUnix || host == kZipHostDarwin) && (e.external_attributes >> 16) != 0)
      e.unix_mode = e.external_attributes >> 16;
    // Every entry's header and data precede the central directory.
    if (e.local_header_offset > cd_offset || cd_offset - e.local_header_offset < kZipLocalSize ||
        e.compressed_size > cd_offset - e.local_header_offset - kZipLocalSize)
      return fail(fmt::format("zip entry {} lies outside the archive", zip_display(e.name)));

    // Asked before the name is inserted below, or each entry would count as its own duplicate.
    if (options.refuse_duplicate_names && reader.by_name_.contains(e.name))
      return fail(zip_fill_name(options.duplicate_name_text, e.name));
    // Held at kNoLimit instead of wrapping, so huge claimed sizes cannot add up to a small total.
    // The total is checked before the single entry, so an entry that breaks both limits gets the
    // text for the total.
    expanded = e.uncompressed_size > kNoLimit - expanded ? kNoLimit : expanded + e.uncompressed_size;
    if (options.max_total_size && expanded > *options.max_total_size)
      return fail(zip_fill_name(options.total_too_large_text, e.name));
    if (options.max_entry_size && e.uncompressed_size > *options.max_entry_size)
      return fail(zip_fill_name(options.entry_too_large_text, e.name));
    // If duplicates are allowed, find() gives the last entry of a name; the earlier ones can still
    // be reached by index.
    reader.by_name_.insert_or_assign(e.name, e.index);
    reader.entries_.push_back(std::move(e));
  }
  // Bytes left over mean that the entry count and the directory size contradict each other.
  if (!cursor.at_end()) return fail("zip central directory size does not match its entries");
  return reader;
} catch (const std::bad_alloc&) {
  return fail("out of memory reading the zip central directory");
}

std::optional<std::size_t> Reader::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Where an entry's data starts, after checking its local header against the central directory. The
// header is read together with what usually follows it: the name (its length is known from the central
// directory), an extra field that is rarely long and, for a small entry, the data itself, so a small
// entry costs one read. `head` keeps those bytes, read from the local header's offset.
Result<uint64_t> zip_data_start(const ZipSource& source, uint64_t central_directory_offset, const Entry& entry,
                                std::string& head) {
  const std::string name = zip_display(entry.name);
  head.assign(kZipLocalSize, '\0');
  // With no more than a bare header's worth of bytes after the offset, the plain 30-byte read is
  // kept, and read_at() reports the archive as truncated if even that does not fit.
  if (entry.local_header_offset < source.size() && source.size() - entry.local_header_offset > kZipLocalSize) {
    const uint64_t data = entry.compressed_size <= kZipReadAheadData ? entry.compressed_size : 0;
    // For a 10-byte name and 500 bytes of data this asks for 30 + 10 + 64 + 500 = 604 bytes, cut
    // at the end of the archive. Data over 16 KiB is left out and read later.
    head.resize(static_cast<size_t>(std::min<uint64_t>(kZipLocalSize + entry.name.size() + kZipLocalExtraGuess + data,
                                                        source.size() - entry.local_header_offset)));
  }
  if (auto read = source.read_at(entry.local_header_offset, head); !read)
    return fail(fmt::format("cannot read zip entry {}: {}", name, read.error()));
  const char* h = head.data();
  if (zip_load32(h) != kZipLocalSig) return fail(fmt::format("local header of zip entry {} is missing", name));
  const uint16_t flags = zip_load16(h + 6);
  const uint16_t method = zip_load16(h + 8);
  const uint32_t crc = zip_load32(h + 14);
  uint64_t compressed = zip_load32(h + 18);
  uint64_t uncompressed = zip_load32(h + 22);
  const size_t name_len = zip_load16(h + 26);
  const size_t extra_len = zip_load16(h + 28);
  // The local header's own lengths are used here, because its extra field may differ in length
  // from the one in the directory. That is why the bounds must be checked again even though load()
  // has checked the entry.
  const uint64_t data_start = entry.local_header_offset + kZipLocalSize + name_len + extra_len;
  if (data_start > central_directory_offset || entry.compressed_size > central_directory_offset - data_start)
    return fail(fmt::format("zip entry {} lies outside the archive", name));
  std::string tail;
  // A long extra field can reach past the bytes read ahead; name and extra field are then read
  // again as a whole.
  if (head.size() >= kZipLocalSize + name_len + extra_len) {
    tail = head.substr(kZipLocalSize, name_len + extra_len);
  } else {
    tail.assign(name_len + extra_len, '\0');
    if (auto read = source.read_at(entry.local_header_offset + kZipLocalSize, tail); !read)
      return fail(fmt::format("cannot read zip entry {}: {}", name, read.error()));
  }
  // The headers must agree on name, method and flag bits 0 and 6; other flag bits may differ.
  bool same = std::string_view(tail).substr(0, name_len) == entry.name && method == entry.method &&
              (flags & 0x0041) == (entry.flags & 0x0041);
  // With a data descriptor the local sizes and CRC may be zero; the central directory's hold.
  if (same && !(flags & kZipFlagDescriptor)) {
    // The directory's sizes are already expanded, so the local ones must be expanded too before
    // they can be compared.
    OXV_TRY_VOID(
        zip_apply_zip64(std::string_view(tail).substr(name_len), entry.name, &uncompressed, &compressed, nullptr));
    same = crc == entry.crc32 && compressed == entry.compressed_size && uncompressed == entry.uncompressed_size;
  }
  if (!same) return fail(fmt::format("local header of zip entry {} does not match the central directory", name));
  return data_start;
}

}  // namespace

// Makes the same checks as opening the entry, but gives just the position, for callers such as
// copy_raw() that want the compressed bytes.
Result<uint64_t> Reader::data_offset(const Entry& entry) const {
  std::string head;
  return zip_data_start(*source_, central_directory_offset_, entry, head);
}

// Refuses what it cannot read before anything is allocated for the stream. The entry is copied and
// the source shared, so the stream does not depend on the reader's lifetime.
Result<EntryStream> Reader::open_entry(std::size_t index, uint64_t max_bytes) const {
  if (index >= entries_.size()) return fail(fmt::format("no zip entry with index {}", index));
  const Entry& entry = entries_[index];
  const std::string name = zip_display(entry.name);
  if (entry.is_encrypted()) return fail(fmt::format("zip entry {} is encrypted", name));
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return fail(fmt::format("zip entry {} uses unsupported compression method {}", name, entry.method));
  // Testing the declared size is enough to bound the output, because a stream never delivers more
  // than that size.
  if (entry.uncompressed_size > max_bytes)
    return fail(fmt::format("zip entry {} is larger than {} bytes", name, max_bytes));
  if (entry.method == kMethodStored && entry.compressed_size != entry.uncompressed_size)
    return fail(fmt::format("stored zip entry {} has different compressed and uncompressed sizes", name));
  std::string head;
  OXV_TRY(const uint64_t start, zip_data_start(*source_, central_directory_offset_, entry, head));

  auto state = std::make_unique<EntryStream::State>();
  state->source = source_;
  // Hands the bytes read with the header to the stream, so a small entry needs no second read.
  state->ahead = std::move(head);
  state->ahead_at = entry.local_header_offset;
  state->entry = entry;
  state->next_in = start;
  state->compressed_left = entry.compressed_size;
  state->deflated = entry.method == kMethodDeflated;
  if (state->deflated) {
    state->input.resize(static_cast<size_t>(std::min<uint64_t>(entry.compressed_size, kZipChunk)));
    // Negative window bits select raw deflate: ZIP entries carry no zlib header or checksum. If
    // this fails, z_ready is still false and the destructor leaves z alone.
    if (inflateInit2(&state->z, -MAX_WBITS) != Z_OK) return fail("cannot start zlib inflate");
    state->z_ready = true;
  }
  return EntryStream(std::move(state));
}

Result<std::string> Reader::read(std::size_t index, uint64_t max_bytes) const {
  OXV_TRY(auto stream, open_entry(index, max_bytes));
  return stream.read_all();
}

// ---------------------------------------------------------------------------------------------------
// Writer

// Where a writer's bytes go. Headers are patched once an entry's data is complete.
class ZipOutput {
 public:
  virtual ~ZipOutput() = default;
  virtual Status append(std::string_view bytes) = 0;
  // Overwrites bytes already appended and leaves position() as it is. The range must lie wholly
  // within what was appended.
  virtual Status patch(uint64_t pos, std::string_view bytes) = 0;
  virtual Status flush() = 0;
  virtual std::string take() { return {}; }
  // Counts every byte appended, buffered ones included, so it serves as the archive offset of the
  // next header.
  uint64_t position() const { return pos_; }

 protected:
  uint64_t pos_ = 0;
};

class ZipMemoryOutput final : public ZipOutput {
 public:
  Status append(std::string_view bytes) override {
    try {
      data_.append(bytes);
    } catch (const std::bad_alloc&) {
      return fail("out of memory writing zip archive");
    }
    pos_ += bytes.size();
    return {};
  }
  Status patch(uint64_t pos, std::string_view bytes) override {
    std::memcpy(data_.data() + pos, bytes.data(), bytes.size());
    return {};
  }
  Status flush() override { return {}; }
  std::string take() override { return std::move(data_); }

 private:
  std::string data_;
};

class ZipFdOutput final : public ZipOutput {
 public:
  // The archive may start in the middle of a file, so positions are relative to the offset found
  // here. On a pipe lseek gives -1, which matters only once a patch has to reach bytes already
  // written out.
  explicit ZipFdOutput(int fd) : fd_(fd), base_(::lseek(fd, 0, SEEK_CUR)) {}

  Status append(std::string_view bytes) override {
    // The buffer is emptied before a piece that would not fit, so the bytes reach the file in
    // order even when a piece of 256 KiB or more bypasses the buffer.
    if (buffer_.size() + bytes.size() > kCapacity) OXV_TRY_VOID(flush());
    if (bytes.size() >= kCapacity) {
      OXV_TRY_VOID(write_all(bytes));
      flushed_ += bytes.size();
    } else {
      buffer_.append(bytes);
    }
    pos_ += bytes.size();
    return {};
  }
  Status patch(uint64_t pos, std::string_view bytes) override {
    // A header still in the buffer is patched in memory, which small entries usually allow and
    // which works on a pipe too. With 262144 bytes flushed, archive position 262158 is byte 14 of
    // the buffer.
    if (pos >= flushed_) {
      std::memcpy(buffer_.data() + (pos - flushed_), bytes.data(), bytes.size());
      return {};
    }
    if (base_ < 0) return fail("cannot write zip archive: the output is not seekable");
    OXV_TRY_VOID(flush());
    size_t done = 0;
    while (done < bytes.size()) {
      // pwrite does not move the descriptor's position, so the following appends continue at the
      // end of the archive.
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, base_ + static_cast<off_t>(pos + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write zip archive: " + zip_os_error(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  Status flush() override {
    // The count and the buffer change only after the write has succeeded.
    OXV_TRY_VOID(write_all(buffer_));
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
  }

 private:
  static constexpr size_t kCapacity = 256 * 1024;

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), std::min<size_t>(bytes.size(), size_t{1} << 30));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write zip archive: " + zip_os_error(errno));
      }
      // write() may take only part of the bytes; the rest is offered again.
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  int fd_;
  off_t base_;
  uint64_t flushed_ = 0;  // archive position of buffer_[0]
  std::string buffer_;
};

// What the central directory needs to know of one written entry.
struct ZipRecord {
  std::string name;
  std::optional<uint16_t> made_by;  // kept from the source of a raw copy
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t uncompressed = 0;
  // Filled in by Impl::start() from the output position, just before the local header goes out.
  uint64_t offset = 0;
  uint32_t external = 0;
  // The local header carries a ZIP64 field. This is fixed when the header is written, because the
  // header cannot grow later.
  bool local_zip64 = false;
};

namespace {

// Has the same length whatever the sizes are, so it can be written with zeros first and patched by
// close_entry(). That method relies on this layout: the CRC at byte 14, the two sizes at byte 18,
// and the ZIP64 values 4 bytes after the name.
std::string zip_local_header(const ZipRecord& r) {
  std::string h;
  h.reserve(kZipLocalSize + r.name.size() + 20);
  zip_put32(h, kZipLocalSig);
  zip_put16(h, r.local_zip64 ? 45 : 20);
  zip_put16(h, r.flags);
  zip_put16(h, r.method);
  zip_put16(h, r.dos_time);
  zip_put16(h, r.dos_date);
  zip_put32(h, r.crc);
  zip_put32(h, r.local_zip64 ? kZipMax32 : static_cast<uint32_t>(r.compressed));
  zip_put32(h, r.local_zip64 ? kZipMax32 : static_cast<uint32_t>(r.uncompressed));
  zip_put16(h, static_cast<uint16_t>(r.name.size()));
  zip_put16(h, r.local_zip64 ? 20 : 0);
  h += r.name;
  if (r.local_zip64) {
    zip_put16(h, 0x0001);
    zip_put16(h, 16);
    // The ZIP64 field holds the uncompressed size first, the reverse of the fixed fields above.
    zip_put64(h, r.uncompressed);
    zip_put64(h, r.compressed);
  }
  return h;
}

void zip_central_header(std::string& out, const ZipRecord& r) {
  std::string extra;
  // Only values too large for their fixed field go in here, in the order zip_apply_zip64() reads
  // them. An entry of 5 GiB compressed to 1 GiB near the start of the archive gets 8 bytes here, a
  // field of 12 with its id and length, and the marker as its fixed uncompressed size.
  if (r.uncompressed >= kZipMax32) zip_put64(extra, r.uncompressed);
  if (r.compressed >= kZipMax32) zip_put64(extra, r.compressed);
  if (r.offset >= kZipMax32) zip_put64(extra, r.offset);
  const bool zip64 = !extra.empty();
  const uint16_t needed = zip64 || r.local_zip64 ? 45 : 20;
  zip_put32(out, kZipCentralSig);
  // A raw copy keeps its source's value, since the host in it decides how the external attributes
  // are read. New entries name Unix: 3 << 8 | 20 is 0x0314.
  zip_put16(out, r.made_by.value_or(static_cast<uint16_t>(kZipHostUnix << 8 | needed)));
  zip_put16(out, needed);
  zip_put16(out, r.flags);
  zip_put16(out, r.method);
  zip_put16(out, r.dos_time);
  zip_put16(out, r.dos_date);
  zip_put32(out, r.crc);
  zip_put32(out, zip_clamp32(r.compressed));
  zip_put32(out, zip_clamp32(r.uncompressed));
  zip_put16(out, static_cast<uint16_t>(r.name.size()));
  zip_put16(out, zip64 ? static_cast<uint16_t>(4 + extra.size()) : 0);
  zip_put16(out, 0);  // comment
  zip_put16(out, 0);  // disk
  zip_put16(out, 0);  // internal attributes
  zip_put32(out, r.external);
  zip_put32(out, zip_clamp32(r.offset));
  out += r.name;
  if (zip64) {
    zip_put16(out, 0x0001);
    zip_put16(out, static_cast<uint16_t>(extra.size()));
    out += extra;
  }
}

bool zip_is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Holds the writer's state between calls. At most one file entry is open, described by current,
// and a call that starts another entry or finishes the archive ends the open one first. The
// records collected here become the central directory.
struct Writer::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (z_ready) deflateEnd(&z);
  }

  std::unique_ptr<ZipOutput> out;
  std::vector<ZipRecord> records;
  std::string error;  // set by the first failure; the writer refuses work from then on
  bool finished = false;
  std::string comment;

  bool open = false;  // a file entry is taking data
  // Also the place where start() leaves the record of a directory or raw copy, which the caller
  // then moves to records without opening an entry.
  ZipRecord current;
  bool large_file = false;
  z_stream z{};
  bool z_ready = false;
  bool z_started = false;  // the open deflated entry's data goes through zlib
  // Output buffer of both compressors; write_whole() may make it larger than a chunk.
  std::string zbuf;

  std::unexpected<std::string> stop(std::string text) {
    error = std::move(text);
    return std::unexpected(error);
  }
  // Every public step that writes asks this first, so nothing is appended after a failure or after
  // the closing records.
  Status usable() {
    if (!error.empty()) return fail(error);
    if (finished) return fail("zip archive is already finished");
    return {};
  }
  Status check_name(std::string_view name) {
    if (name.empty()) return stop("zip entry name is empty");
    // The headers store the name's length in 16 bits.
    if (name.size() > kZipMax16) return stop("zip entry name is too long");
    if (!oxv::text::is_valid_utf8(name)) return stop("zip entry name is not valid UTF-8");
    return {};
  }
  Status check_size() {
    // Without ZIP64 fields in the local header its 32-bit sizes cannot hold the entry.
    if (!large_file && (current.uncompressed >= kZipMax32 || current.compressed >= kZipMax32))
      return stop("Large file option has not been set");
    return {};
  }
  Status emit(std::string_view bytes) {
    if (auto done = out->append(bytes); !done) return stop(done.error());
    return {};
  }
  // Runs deflate over what it was given and writes its output.
  Status pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(zbuf.data());
      z.avail_out = static_cast<uInt>(zbuf.size());
      const int ret = deflate(&z, flush);
      // Z_BUF_ERROR is harmless here: it comes up when the previous round filled the buffer
      // exactly and nothing remained to be done.
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return stop("zlib deflate failed");
      const size_t produced = zbuf.size() - z.avail_out;
      current.compressed += produced;
      OXV_TRY_VOID(emit(std::string_view(zbuf.data(), produced)));
      OXV_TRY_VOID(check_size());
      // When finishing, the loop goes on until zlib reports the end of the stream. Otherwise it
      // stops once the input is used up and output room is left over; a full buffer means that
      // zlib may hold more output.
      if (flush == Z_FINISH ? ret == Z_STREAM_END : (z.avail_out != 0 && z.avail_in == 0)) return {};
    }
  }
  Status start(ZipRecord record) {
    // Taken before the header is appended, because the directory and the later patches refer to
    // the header's first byte.
    record.offset = out->position();
    OXV_TRY_VOID(emit(zip_local_header(record)));
    current = std::move(record);
    return {};
  }
  // Starts zlib on the open deflated entry before its first streamed byte.
  Status start_stream() {
    // Put off until data really streams, so an entry compressed by write_whole() in one call never
    // sets up zlib. Later entries reset the same stream and reuse its memory.
    if (z_started) return {};
    if (!z_ready) {
      if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return stop("cannot start zlib deflate");
      z_ready = true;
      zbuf.resize(kZipChunk);
    } else if (deflateReset(&z) != Z_OK) {
      return stop("cannot start zlib deflate");
    }
    z_started = true;
    return {};
  }
  Status end_open_entry() {
    if (!open) return {};
    if (current.method == kMethodDeflated) {
      // A deflated entry that received no data has not started zlib yet. It still needs a
      // complete, empty deflate stream, which the finishing pump() then writes.
      OXV_TRY_VOID(start_stream());
      OXV_TRY_VOID(pump(Z_FINISH));
    }
    return close_entry();
  }
  // Patches the open entry's CRC and sizes into its local header and records it.
  Status close_entry() {
    // Cleared before the patches, so the entry does not count as open even if one of them fails.
    open = false;
    z_started = false;
    OXV_TRY_VOID(check_size());
    std::string fields;
    zip_put32(fields, current.crc);
    if (auto done = out->patch(current.offset + 14, fields); !done) return stop(done.error());
    fields.clear();
    if (current.local_zip64) {
      // The values sit after the fixed header, the name and the field's 4-byte id and length: with
      // the header at 100 and an 8-byte name, at 100 + 30 + 8 + 4 = 142. The fixed 32-bit sizes
      // keep their 0xFFFFFFFF markers.
      zip_put64(fields, current.uncompressed);
      zip_put64(fields, current.compressed);
      if (auto done = out->patch(current.offset + kZipLocalSize + current.name.size() + 4, fields); !done)
        return stop(done.error());
    } else {
      zip_put32(fields, static_cast<uint32_t>(current.compressed));
      zip_put32(fields, static_cast<uint32_t>(current.uncompressed));
      if (auto done = out->patch(current.offset + 18, fields); !done) return stop(done.error());
    }
    records.push_back(std::move(current));
    return {};
  }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

// Does not take ownership: the caller closes the descriptor, after finish(), since bytes may wait
// in the buffer until then.
Writer Writer::to_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->out = std::make_unique<ZipFdOutput>(fd);
  return Writer(std::move(impl));
}

Writer Writer::to_memory() {
  auto impl = std::make_unique<Impl>();
  impl->out = std::make_unique<ZipMemoryOutput>();
  return Writer(std::move(impl));
}

Status Writer::add_directory(std::string_view name, const EntryOptions& options) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  // The open entry must be ended before a new header is appended, or its remaining compressed
  // bytes would land behind that header.
  OXV_TRY_VOID(w.end_open_entry());
  std::string full(name);
  if (full.empty() || full.back() != '/') full += '/';
  OXV_TRY_VOID(w.check_name(full));
  const uint32_t permissions = options.permissions.value_or(0755);
  if (permissions > 07777) return w.stop("invalid zip entry permissions");
  ZipRecord record;
  // The flag tells readers that the name is UTF-8. An ASCII name reads the same in either case and
  // goes without it.
  record.flags = zip_is_ascii(full) ? 0 : kZipFlagUtf8;
  record.method = kMethodStored;
  record.dos_time = options.dos_time;
  record.dos_date = options.dos_date;
  // The Unix mode fills the upper half: permissions 0755 give 0x41ED0010.
  record.external = (S_IFDIR | permissions) << 16 | 0x10;  // 0x10: the MS-DOS directory attribute
  record.name = std::move(full);
  OXV_TRY_VOID(w.start(std::move(record)));
  // A directory has no data, so the zero CRC and sizes in its header are already final and need no
  // patch.
  w.records.push_back(std::move(w.current));
  return {};
}

Status Writer::begin_file(std::string_view name, const EntryOptions& options) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  OXV_TRY_VOID(w.end_open_entry());
  OXV_TRY_VOID(w.check_name(name));
  // A name ending in "/" would read back as a directory.
  if (name.back() == '/') return w.stop(fmt::format("zip file entry name ends with a slash: {}", name));
  const uint32_t permissions = options.permissions.value_or(0644);
  if (permissions > 07777) return w.stop("invalid zip entry permissions");
  ZipRecord record;
  record.name = std::string(name);
  record.flags = zip_is_ascii(name) ? 0 : kZipFlagUtf8;
  record.method = static_cast<uint16_t>(options.method);
  record.dos_time = options.dos_time;
  record.dos_date = options.dos_date;
  record.external = (S_IFREG | permissions) << 16;
  // Room for 64-bit sizes must be reserved now, before the size is known. Without the option an
  // entry that reaches 0xFFFFFFFF bytes, compressed or not, fails.
  record.local_zip64 = options.large_file;
  w.large_file = options.large_file;
  OXV_TRY_VOID(w.start(std::move(record)));
  w.open = true;
  return {};
}

Status Writer::write(std::string_view data) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  if (!w.open) return w.stop("no zip file entry is open");
  while (!data.empty()) {
    // Pieces of at most 1 GiB fit zlib's 32-bit avail_in, and the size limit is tested for each
    // before its bytes go out.
    const std::string_view piece = data.substr(0, size_t{1} << 30);
    data.remove_prefix(piece.size());
    w.current.crc = zip_crc(w.current.crc, piece.data(), piece.size());
    w.current.uncompressed += piece.size();
    OXV_TRY_VOID(w.check_size());
    if (w.current.method == kMethodStored) {
      w.current.compressed += piece.size();
      OXV_TRY_VOID(w.emit(piece));
    } else {
      OXV_TRY_VOID(w.start_stream());
      // zlib declares next_in without const in its default build; deflate only reads from it.
      w.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
      w.z.avail_in = static_cast<uInt>(piece.size());
      OXV_TRY_VOID(w.pump(Z_NO_FLUSH));
    }
  }
  return {};
}

Status Writer::write_whole(std::string_view data) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  if (!w.open) return w.stop("no zip file entry is open");
  libdeflate_compressor* deflater = zip_whole_deflater();
  // One-call compression needs a deflated entry that has no data yet, because its result is a
  // complete deflate stream. In the other cases the data goes through write(), which continues
  // whatever was started. Either way the entry is closed on success.
  if (w.current.method != kMethodDeflated || w.z_started || w.current.uncompressed != 0 || !deflater ||
      data.size() > kZipWholeDeflateMax) {
    OXV_TRY_VOID(write(data));
    return w.end_open_entry();
  }
  w.current.crc = zip_crc(0, data.data(), data.size());
  w.current.uncompressed = data.size();
  OXV_TRY_VOID(w.check_size());
  // With room for the compressor's stated bound the call cannot run out of space, so a result of 0
  // is treated as a failure.
  w.zbuf.resize(std::max(w.zbuf.size(), libdeflate_deflate_compress_bound(deflater, data.size())));
  const size_t produced = libdeflate_deflate_compress(deflater, data.data(), data.size(), w.zbuf.data(), w.zbuf.size());
  if (produced == 0) return w.stop("deflate failed");
  w.current.compressed = produced;
  OXV_TRY_VOID(w.check_size());
  OXV_TRY_VOID(w.emit(std::string_view(w.zbuf.data(), produced)));
  // Calls close_entry() directly: end_open_entry() would start zlib and append a second, empty
  // deflate stream.
  return w.close_entry();
}

Status Writer::end_file() {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  return w.end_open_entry();
}

Status Writer::add_file(std::string_view name, std::string_view data, const EntryOptions& options) {
  OXV_TRY_VOID(begin_file(name, options));
  return write_whole(data);
}

// Copies the compressed bytes as they are, without inflating them, so the CRC and sizes are those
// of the source's directory. The source reader is needed only during the call.
Status Writer::copy_raw(const Reader& source, std::size_t index) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  OXV_TRY_VOID(w.end_open_entry());
  if (index >= source.entries_.size()) return w.stop(fmt::format("no zip entry with index {}", index));
  const Entry& entry = source.entries_[index];
  const std::string shown = zip_display(entry.name);
  if (entry.is_encrypted()) return w.stop(fmt::format("zip entry {} is encrypted", shown));
  if (entry.method != kMethodStored && entry.method != kMethodDeflated)
    return w.stop(fmt::format("zip entry {} uses unsupported compression method {}", shown, entry.method));
  // Checks the local header against the directory before anything is written for this entry.
  auto start = source.data_offset(entry);
  if (!start) return w.stop(start.error());

  ZipRecord record;
  record.name = entry.name;
  record.made_by = entry.version_made_by;
  // The name's encoding and the deflate options stay; the sizes now sit in the local header.
  record.flags = entry.flags & (kZipFlagUtf8 | 0x0006);
  record.method = entry.method;
  record.dos_time = entry.dos_time;
  record.dos_date = entry.dos_date;
  record.crc = entry.crc32;
  record.compressed = entry.compressed_size;
  record.uncompressed = entry.uncompressed_size;
  record.external = entry.external_attributes;
  // The sizes are known in advance, so this follows from them and not from a large_file option.
  // The header is final when written and is never patched.
  record.local_zip64 = entry.compressed_size >= kZipMax32 || entry.uncompressed_size >= kZipMax32;
  OXV_TRY_VOID(w.start(std::move(record)));

  std::string chunk;
  uint64_t at = *start;
  uint64_t left = entry.compressed_size;
  while (left > 0) {
    chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, kZipChunk)));
    if (auto read = source.source_->read_at(at, chunk); !read)
      return w.stop(fmt::format("cannot read zip entry {}: {}", shown, read.error()));
    OXV_TRY_VOID(w.emit(chunk));
    at += chunk.size();
    left -= chunk.size();
  }
  w.records.push_back(std::move(w.current));
  return {};
}

Status Writer::finish() {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  OXV_TRY_VOID(w.end_open_entry());
  // Must be read after the open entry has ended, since ending it can still append compressed
  // bytes.
  const uint64_t cd_start = w.out->position();
  std::string block;
  for (const ZipRecord& record : w.records) {
    zip_central_header(block, record);
    // Written out in blocks, so the directory of an archive with many entries is not built up as
    // one large string.
    if (block.size() >= kZipChunk) {
      OXV_TRY_VOID(w.emit(block));
      block.clear();
    }
  }
  OXV_TRY_VOID(w.emit(block));
  block.clear();
  const uint64_t cd_end = w.out->position();
  const uint64_t cd_size = cd_end - cd_start;
  const uint64_t count = w.records.size();
  // Equality counts too, because the largest value is itself the marker for ZIP64: with exactly
  // 65535 entries the count field reads 0xFFFF and the true number has to be in the ZIP64 record.
  if (count >= kZipMax16 || cd_size >= kZipMax32 || cd_start >= kZipMax32) {
    zip_put32(block, kZip64EndSig);
    // This size leaves out the signature and the size field itself: 56 - 12 = 44.
    zip_put64(block, kZip64EndSize - 12);
    zip_put16(block, kZipHostUnix << 8 | 45);
    zip_put16(block, 45);
    zip_put32(block, 0);
    zip_put32(block, 0);
    zip_put64(block, count);
    zip_put64(block, count);
    zip_put64(block, cd_size);
    zip_put64(block, cd_start);
    zip_put32(block, kZip64LocatorSig);
    zip_put32(block, 0);
    // The ZIP64 record was placed directly after the directory, so the directory's end is the
    // record's position.
    zip_put64(block, cd_end);
    zip_put32(block, 1);
  }
  zip_put32(block, kZipEndSig);
  zip_put16(block, 0);
  zip_put16(block, 0);
  zip_put16(block, static_cast<uint16_t>(std::min<uint64_t>(count, kZipMax16)));
  zip_put16(block, static_cast<uint16_t>(std::min<uint64_t>(count, kZipMax16)));
  zip_put32(block, zip_clamp32(cd_size));
  zip_put32(block, zip_clamp32(cd_start));
  zip_put16(block, static_cast<uint16_t>(w.comment.size()));
  block += w.comment;
  OXV_TRY_VOID(w.emit(block));
  // The last bytes may still be in the output's buffer; the archive counts as finished only once
  // they are written.
  if (auto done = w.out->flush(); !done) return w.stop(done.error());
  w.finished = true;
  return {};
}

// The comment is kept until finish() writes it, so it can be set at any time before that, and a
// later call replaces an earlier one.
Status Writer::set_comment(std::string_view comment) {
  Impl& w = *impl_;
  OXV_TRY_VOID(w.usable());
  if (comment.size() > kZipMax16) return w.stop("zip archive comment is too long");
  w.comment.assign(comment);
  return {};
}

uint64_t Writer::entry_count() const {
  // An entry still open for writing is not counted until it has been closed.
  return impl_->records.size();
}

std::string Writer::take_bytes() {
  // Moves the bytes out, so it is meant to be called once, after finish(). A writer on a
  // descriptor returns an empty string.
  return impl_->out->take();
}

// ---------------------------------------------------------------------------------------------------
// Atomic archive files

namespace {

// Relaxed ordering is enough: the numbers must differ, but they order nothing else.
std::atomic<uint64_t> g_zip_temp_counter{0};

// ".<name>.<pid>.<counter>.<random>.tmp": hidden, unique to this write, and ending in ".tmp" like every
// other temporary file of ours.
std::string zip_temp_name(const std::string& name) {
  uint64_t random = 0;
  // Does not wait for the system's random pool; if it is not ready, the clock fills in. The
  // process id and counter still tell concurrent writes of this system apart.
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
    random = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string suffix =
      fmt::format(".{}.{}.{:016x}.tmp", ::getpid(), g_zip_temp_counter.fetch_add(1, std::memory_order_relaxed), random);
  // Shortens the name so that the whole stays within NAME_MAX. Where that is 255, a 28-byte suffix
  // leaves 226 bytes of the name after the leading dot.
  const size_t keep = std::min(name.size(), static_cast<size_t>(NAME_MAX) - suffix.size() - 1);
  return "." + name.substr(0, keep) + suffix;
}

}  // namespace

// Writes to a temporary file in the target's own folder and renames it over the target, so other
// processes see the old archive or the complete new one. The callback adds the entries; finish()
// is called here, so it must not do that itself.
Status write_atomic(const std::filesystem::path& target, const std::function<Status(Writer&)>& fill) {
  auto os_failure = [&](int err) {
    return fail(oxv::fs::WriteError{oxv::fs::WriteStage::write, target, zip_os_error(err), {}}.text());
  };
  // c_str() would end at the zero byte and name a different file.
  if (target.native().find('\0') != std::string::npos) return os_failure(EINVAL);
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return os_failure(EISDIR);
  const std::filesystem::path folder = target.parent_path();
  // The later steps work relative to this descriptor, so they stay in the same folder even if it
  // is renamed meanwhile.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return os_failure(errno);

  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = zip_temp_name(name.native());
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // O_EXCL refuses a name that already exists. That alone is retried with a new name, nine tries
    // in all; other errors end the call at once.
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) {
      const int err = errno;
      ::close(dir);
      return os_failure(err);
    }
  }
  auto abandon = [&](Status status) {
    // fd is -1 once it has been closed, so it is not closed a second time, when its number might
    // already belong to another file.
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);  // best effort: the write has failed either way
    ::close(dir);
    return status;
  };

  Writer writer = Writer::to_fd(fd);
  if (auto filled = fill(writer); !filled) return abandon(filled);
  if (auto finished = writer.finish(); !finished) return abandon(finished);
  // Must come before the rename: after a crash the new name could otherwise stand for a file whose
  // data never reached the disk.
  if (::fsync(fd) != 0) return abandon(os_failure(errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(os_failure(errno));
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return abandon(os_failure(errno));
  // The new name only survives a power loss once the folder is on disk; some file systems cannot
  // sync folders (EINVAL).
  const int synced = ::fsync(dir) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dir);
  // The target has already been replaced at this point; the error says only that the change may
  // not outlast a power loss.
  if (synced != 0) return os_failure(synced);
  return {};
}

// ---------------------------------------------------------------------------------------------------
// Names

bool is_safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos)
    return false;
  // Looks at one component at a time, so "a/../b" is refused while "a..b" passes. Empty components
  // and "." pass as well. For a name ending in a slash the last component is empty, and the loop
  // ends after it.
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == ".." || part.find(':') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view name) {
  auto refuse = [&] { return fail("unsafe zip entry name: " + zip_display(name)); };
  if (!is_safe_name(name)) return refuse();
  std::filesystem::path out = root;
  // Stays false for a name such as "./", which has no real component and would otherwise yield the
  // root folder itself.
  bool any = false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // Appended piece by piece without slashes, since appending an absolute path would replace
      // the root instead of extending it. This also drops doubled slashes: "a//b" becomes a/b
      // under the root.
      out /= std::string(part);
      any = true;
    }
    start = end + 1;
  }
  if (!any || !oxv::fs::is_within(out, root)) return refuse();
  return out;
}

}  // namespace oxv::zip
