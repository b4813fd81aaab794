// Our own ZIP container over zlib raw deflate: a reader that checks the central directory against the
// caller's limits before anything is inflated and hands out size-bounded entry streams, and a streaming
// writer whose bytes depend only on its inputs. PPTX packages, the workspace archive tools and template
// import are built on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oxv::zip {

// Compression methods as stored in the archive. Only these two can be read and written.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflated = 8;

enum class Method : uint16_t { stored = kMethodStored, deflated = kMethodDeflated };

// 1980-01-01 00:00:00, the earliest MS-DOS time: every entry we write carries it unless told otherwise,
// so equal inputs give equal archives.
inline constexpr uint16_t kDosDate1980 = 0x0021;
inline constexpr uint16_t kDosTime0 = 0;

inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// One entry of the central directory, with ZIP64 values already applied.
struct Entry {
  std::size_t index = 0;  // position in the central directory, from 0
  std::string name;       // the bytes as stored (UTF-8 in archives we write)
  uint16_t method = 0;
  uint16_t flags = 0;  // general purpose bits
  uint16_t version_made_by = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  uint32_t external_attributes = 0;
  // The Unix mode (file type and permission bits) when a Unix system made the entry and recorded one.
  std::optional<uint32_t> unix_mode;

  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  bool is_symlink() const { return unix_mode && (*unix_mode & 0170000u) == 0120000u; }
  bool is_encrypted() const { return (flags & 0x0041u) != 0; }  // traditional or strong encryption
  bool has_utf8_name() const { return (flags & 0x0800u) != 0; }
};

// Checks made on the central directory when an archive is opened, before any entry is inflated.
// An error text may hold "{}", which is replaced by the entry's name (in the entry-count text: by the
// number of entries the archive declares).
struct ReadOptions {
  std::optional<uint64_t> max_entries;     // most entries the archive may hold
  std::optional<uint64_t> max_entry_size;  // most declared uncompressed bytes of one entry
  std::optional<uint64_t> max_total_size;  // most declared uncompressed bytes of all entries together
  bool refuse_duplicate_names = false;     // byte-exact comparison

  std::string too_many_entries_text = "zip archive has too many entries";
  std::string entry_too_large_text = "zip entry is too large: {}";
  std::string total_too_large_text = "zip archive expands beyond the size limit";
  std::string duplicate_name_text = "duplicate zip entry: {}";
};

// Why an entry stream failed, for callers that report some failures in their own words.
enum class StreamFault {
  none,
  longer_than_declared,   // the data inflates to more bytes than the central directory declares
  shorter_than_declared,  // the data ends before the declared size
  crc_mismatch,
  corrupt,  // invalid or cut-off compressed data
  io,       // the archive could not be read
};

// Why an archive could not be opened, for callers that report some refusals in their own words.
enum class OpenFault {
  other,
  too_many_entries,  // more entries than ReadOptions::max_entries (the text is too_many_entries_text)
};

struct OpenError {
  OpenError(std::string text, OpenFault fault = OpenFault::other) : text(std::move(text)), fault(fault) {}
  std::string text;
  OpenFault fault = OpenFault::other;
};

class ZipSource;

// The decompressed bytes of one entry. It never yields more than the entry's declared size: an entry
// whose data goes on beyond it fails (longer_than_declared) before the extra bytes are delivered, so a
// zip bomb that lies about its size costs at most its declared size. The size and the CRC are checked
// as soon as the last declared byte has been produced, so a read that would hand over the end of a bad
// entry fails instead. Errors are sticky. Independent of the Reader it came from, which may go away.
class EntryStream {
 public:
  EntryStream(EntryStream&& other) noexcept;
  EntryStream& operator=(EntryStream&& other) noexcept;
  EntryStream(const EntryStream&) = delete;
  EntryStream& operator=(const EntryStream&) = delete;
  ~EntryStream();

  const Entry& entry() const;
  // Up to buffer.size() bytes; 0 at the end, once everything is checked (and for an empty buffer).
  Result<std::size_t> read(std::span<char> buffer);
  // Everything not read yet.
  Result<std::string> read_all();
  // Bytes delivered so far.
  uint64_t bytes_read() const;
  StreamFault fault() const;

 private:
  friend class Reader;
  struct State;
  explicit EntryStream(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A ZIP archive opened for reading: the central directory is read and checked once, entries are read
// on demand. The file stays open for the life of the reader. Every const member may be called from
// several threads at once.
class Reader {
 public:
  // Errors: "cannot open <path>: <cause>" and the reader's own texts.
  static Result<Reader> open(const std::filesystem::path& path, const ReadOptions& options = {});
  // Takes ownership of an open file descriptor of a regular file (closed on failure too), for callers
  // that report failures to open the file in their own words.
  static Result<Reader> from_fd(int fd, const ReadOptions& options = {});
  // The same, telling the refusal of too many entries from the other failures.
  static std::expected<Reader, OpenError> from_fd_checked(int fd, const ReadOptions& options = {});
  static Result<Reader> from_bytes(std::string bytes, const ReadOptions& options = {});
  // The bytes must outlive the reader and every stream opened from it.
  static Result<Reader> from_view(std::string_view bytes, const ReadOptions& options = {});

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // In central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  // The index of the entry with exactly this name; the last one when a name repeats.
  std::optional<std::size_t> find(std::string_view name) const;
  // The archive comment of the end of central directory record (empty when there is none).
  const std::string& comment() const { return comment_; }

  // Opens an entry for reading. Refused: an index out of range, encryption, a method other than stored
  // or deflate, a declared size above max_bytes, and a local header that does not match the central
  // directory.
  Result<EntryStream> open_entry(std::size_t index, uint64_t max_bytes = kNoLimit) const;
  // The whole entry, checked.
  Result<std::string> read(std::size_t index, uint64_t max_bytes = kNoLimit) const;

 private:
  friend class Writer;
  Reader() = default;
  static std::expected<Reader, OpenError> load(std::shared_ptr<const ZipSource> source, const ReadOptions& options);
  // Where the entry's compressed bytes start, after checking its local header.
  Result<uint64_t> data_offset(const Entry& entry) const;

  std::shared_ptr<const ZipSource> source_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  uint64_t central_directory_offset_ = 0;
  std::string comment_;
};

// How one entry is written.
struct EntryOptions {
  Method method = Method::deflated;  // deflate is always level 6; directories are always stored
  uint16_t dos_time = kDosTime0;
  uint16_t dos_date = kDosDate1980;
  // Permission bits (at most 07777); the writer adds the file type. Absent: 0644 for files and 0755
  // for directories.
  std::optional<uint32_t> permissions;
  // Reserve ZIP64 sizes in the local header, so the entry may grow to 4 GiB or more. Without it such
  // an entry fails with "Large file option has not been set".
  bool large_file = false;
};

// Writes an archive front to back: entries one after another, file data streamed in, the central
// directory at finish(). Sizes and CRC go into each local header once its data is complete (the output
// must be seekable), so no data descriptors are written. Names marked UTF-8 when they are not ASCII;
// version made by Unix with the mode in the external attributes; ZIP64 records only where sizes,
// offsets or the entry count need them. After any failure the writer refuses further work.
class Writer {
 public:
  // Writes to a seekable file descriptor from its current position on; the descriptor stays the
  // caller's, who also syncs and closes it after finish().
  static Writer to_fd(int fd);
  // Writes into memory; take_bytes() hands the archive over after finish().
  static Writer to_memory();

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) noexcept;
  ~Writer();

  // A "/" is appended to the name when missing.
  Status add_directory(std::string_view name, const EntryOptions& options = {});
  Status add_file(std::string_view name, std::string_view data, const EntryOptions& options = {});
  // A file entry whose data follows through write(); it ends with end_file() or with the next entry.
  Status begin_file(std::string_view name, const EntryOptions& options = {});
  Status write(std::string_view data);
  // The open entry's whole data in one call, after which the entry is complete (end_file() then has
  // nothing to do). A deflated entry given whole is compressed in one pass, faster than streaming it.
  Status write_whole(std::string_view data);
  Status end_file();
  // Copies an entry of another archive without inflating it: name, method, compressed bytes, CRC,
  // sizes, time, version made by and attributes stay as they were; extra fields and comments go.
  Status copy_raw(const Reader& source, std::size_t index);
  // The archive comment written into the end record by finish() (at most 65535 bytes).
  Status set_comment(std::string_view comment);
  // Writes the central directory and the end records.
  Status finish();

  uint64_t entry_count() const;
  std::string take_bytes();

 private:
  struct Impl;
  explicit Writer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes an archive through `fill` into a new hidden sibling of `target`, finishes and syncs it, and
// renames it over `target`: readers see the old file or the complete new one, and on any failure the
// temporary file is removed and the target left alone. Errors of `fill` come back unchanged, those of
// the file system as "failed to replace <target>: <cause>".
Status write_atomic(const std::filesystem::path& target, const std::function<Status(Writer&)>& fill);

// Whether an entry name may be extracted below a folder: not empty, no NUL, no backslash, not starting
// with "/", and no component that is ".." or holds ":" (drive letters, alternate data streams). Empty
// and "." components are harmless and allowed.
bool is_safe_name(std::string_view name);

// The path of an entry below `root`: its components joined onto `root` (empty and "." components
// dropped), refused with "unsafe zip entry name: <name>" when the name is not safe or nothing of it
// remains, so the result always lies strictly below `root` component by component.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view name);

}  // namespace oxv::zip
