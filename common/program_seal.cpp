#include "common/program_seal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto.h"

namespace oxv::program_seal {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyFileBytes = 2 * kKeyBytes;  // the key in lower-case hex, nothing else

// Where the key is to come from, as the program configured it before the key was taken.
struct KeySource {
  std::mutex mutex;
  bool taken = false;  // the key exists: a later configuration comes too late
  bool withdrawn = false;  // the key file was removed as one the commands could read
  std::optional<std::filesystem::path> file;
  KeyFileExposure exposed;
  std::function<void(std::string_view)> note;
};

KeySource& key_source() {
  static auto* source = new KeySource;  // never destroyed: a seal may be asked for while the program ends
  return *source;
}

std::string errno_text(int error) { return std::system_category().message(error); }

void fill_random(uint8_t* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::getrandom(bytes + filled, size - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    // Without randomness no seal could be trusted; this never happens on a working system.
    if (got <= 0) std::abort();
    filled += static_cast<std::size_t>(got);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The key of an opened key file, read into `key`; why the file is not a key file otherwise.
std::optional<std::string> read_key_file(int fd, uint8_t* key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "it cannot be examined: " + errno_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (st.st_uid != ::geteuid()) return fmt::format("it belongs to user {}, not {}", st.st_uid, ::geteuid());
  if ((st.st_mode & 07777) != 0600) return fmt::format("its mode is {:04o}, not 0600", st.st_mode & 07777);
  if (st.st_size != static_cast<off_t>(kKeyFileBytes))
    return fmt::format("it holds {} bytes, not {}", st.st_size, kKeyFileBytes);
  // One byte more than a key: a file that grew since it was examined is no key file either.
  std::array<char, kKeyFileBytes + 1> text{};
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "it cannot be read: " + errno_text(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::optional<std::string> refused;
  if (got != kKeyFileBytes) refused = fmt::format("it holds {} bytes, not {}", got, kKeyFileBytes);
  for (std::size_t i = 0; !refused && i < kKeyBytes; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) refused = "it does not hold a key in lower-case hex digits";
    else key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  ::explicit_bzero(text.data(), text.size());
  return refused;
}

// Reads the key kept in `path` into `key`, making the file first when there is none: a new key written
// under a name of its own, then linked to the key file's name, which never replaces a file that is
// there. Of two processes making it at once, the one whose link fails reads the other's key. Why no key
// could be had from the file otherwise.
std::optional<std::string> load_key_file(const std::filesystem::path& path, uint8_t* key) {
  const std::filesystem::path folder = path.parent_path();
  const std::string name = path.filename().string();
  if (folder.empty() || name.empty() || name == "." || name == "..") return std::string("it does not name a file");
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return "its folder cannot be made: " + errno_text(errno);
  const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    const int error = errno;
    return error == ELOOP || error == ENOTDIR ? std::string("its folder is a link or not a folder")
                                              : "its folder cannot be opened: " + errno_text(error);
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return "its folder cannot be examined: " + errno_text(errno);
  if (st.st_uid != ::geteuid()) return fmt::format("its folder belongs to user {}, not {}", st.st_uid, ::geteuid());
  // The folder is this user's alone, whoever made it first.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
    return "its folder cannot be made private: " + errno_text(errno);

  for (int attempt = 0; attempt < 2; ++attempt) {
    const Descriptor existing(
        ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (existing.get() >= 0) return read_key_file(existing.get(), key);
    if (errno == ELOOP) return std::string("it is a link");
    if (errno != ENOENT) return "it cannot be opened: " + errno_text(errno);

    fill_random(key, kKeyBytes);
    std::array<char, kKeyFileBytes> text{};
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
      text[2 * i] = kDigits[key[i] >> 4];
      text[2 * i + 1] = kDigits[key[i] & 0xf];
    }
    std::array<uint8_t, 8> tag{};
    fill_random(tag.data(), tag.size());
    const std::string staged =
        "." + name + "." + crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())) + ".new";
    std::optional<std::string> failed;
    {
      const Descriptor out(
          ::openat(dir.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
      if (out.get() < 0) {
        failed = "it cannot be made: " + errno_text(errno);
      } else {
        std::size_t written = 0;
        // The mode as asked, whatever the umask took away.
        if (::fchmod(out.get(), 0600) != 0) failed = "it cannot be made: " + errno_text(errno);
        while (!failed && written < text.size()) {
          const ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) failed = "it cannot be written: " + errno_text(n < 0 ? errno : EIO);
          else written += static_cast<std::size_t>(n);
        }
        if (!failed && ::fsync(out.get()) != 0) failed = "it cannot be written: " + errno_text(errno);
      }
    }
    ::explicit_bzero(text.data(), text.size());
    if (failed) {
      (void)::unlinkat(dir.get(), staged.c_str(), 0);
      return failed;
    }
    const int linked = ::linkat(dir.get(), staged.c_str(), dir.get(), name.c_str(), 0);
    const int link_error = errno;
    (void)::unlinkat(dir.get(), staged.c_str(), 0);
    if (linked == 0) {
      (void)::fsync(dir.get());
      return std::nullopt;
    }
    // Another process made the key first: its key is the home's.
    if (link_error != EEXIST) return "it cannot be made: " + errno_text(link_error);
  }
  return std::string("it was made and removed again while it was read");
}

// Removes the key file `path` names (whatever is at that name, a link itself and not what it leads to):
// whether nothing is left there.
bool remove_key_file(const std::filesystem::path& path) {
  const Descriptor dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT;
  return ::unlinkat(dir.get(), path.filename().c_str(), 0) == 0 || errno == ENOENT;
}

// The key, on an anonymous page of its own: no symbol of the program names it, it is locked in memory
// (never written to swap) and left out of core files.
const uint8_t* seal_key() {
  static const uint8_t* const key = [] {
    // Before the key exists in memory, so there is never a moment in which it could be read.
    (void)harden_process();
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t size = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    void* page = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without memory no seal could be made; this never happens on a working system.
    if (page == MAP_FAILED) std::abort();
    // Both are best effort: a kernel that refuses still keeps the page from every other process.
    (void)::madvise(page, size, MADV_DONTDUMP);
    (void)::mlock(page, size);
    auto* bytes = static_cast<uint8_t*>(page);

    KeySource& source = key_source();
    KeyFileExposure exposed;
    {
      std::lock_guard lock(source.mutex);
      if (source.file) exposed = source.exposed;
    }
    // Asked before the key is taken: finding the commands unshielded may withdraw the key file meanwhile.
    const std::optional<std::string> reason = exposed ? exposed() : std::nullopt;
    std::optional<std::filesystem::path> file;
    std::function<void(std::string_view)> note;
    {
      std::lock_guard lock(source.mutex);
      source.taken = true;
      file = source.file;
      note = source.note;
    }
    std::optional<std::string> per_process;
    if (file) {
      if (reason) {
        // A key a command could have read is never used again, by this process or a later one.
        per_process = fmt::format("the commands could read the seal key file {} ({}): {}; records are sealed with a "
                                  "key of this process alone, and what it seals does not verify after a restart",
                                  file->string(), *reason,
                                  remove_key_file(*file) ? "it is removed" : "it could not be removed");
      } else if (auto refused = load_key_file(*file, bytes)) {
        per_process = fmt::format("the seal key file {} is not used ({}): records are sealed with a key of this "
                                  "process alone, and what it seals does not verify after a restart",
                                  file->string(), *refused);
      }
    }
    if (!file || per_process) fill_random(bytes, kKeyBytes);
    (void)::mprotect(page, size, PROT_READ);
    if (per_process && note) note(*per_process);
    return bytes;
  }();
  return key;
}

std::string seal_bytes(std::string_view purpose, std::string_view message) {
  const uint8_t* key = seal_key();
  std::array<uint8_t, kBlock> inner_pad{};
  std::array<uint8_t, kBlock> outer_pad{};
  for (std::size_t i = 0; i < kBlock; ++i) {
    const uint8_t k = i < kKeyBytes ? key[i] : 0;
    inner_pad[i] = k ^ 0x36;
    outer_pad[i] = k ^ 0x5c;
  }
  // The purpose and the message are framed by the purpose's length, so no pair can pass for another.
  const uint64_t purpose_size = purpose.size();
  std::array<uint8_t, 8> frame{};
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(purpose_size >> (8 * i));
  crypto::Sha256 inner;
  inner.update(std::span<const uint8_t>(inner_pad));
  inner.update(std::span<const uint8_t>(frame));
  inner.update(purpose);
  inner.update(message);
  const crypto::Sha256Digest inner_digest = inner.finish();
  crypto::Sha256 outer;
  outer.update(std::span<const uint8_t>(outer_pad));
  outer.update(std::span<const uint8_t>(inner_digest));
  const crypto::Sha256Digest mac = outer.finish();
  // The pads are the key in another form: they do not stay behind on the stack.
  ::explicit_bzero(inner_pad.data(), inner_pad.size());
  ::explicit_bzero(outer_pad.data(), outer_pad.size());
  return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

}  // namespace

bool harden_process() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

void withdraw_key_file(std::string_view reason) {
  std::optional<std::filesystem::path> file;
  std::function<void(std::string_view)> note;
  bool taken = false;
  {
    KeySource& source = key_source();
    std::lock_guard lock(source.mutex);
    if (!source.file || source.withdrawn) return;
    source.withdrawn = true;
    file = source.file;
    note = source.note;
    taken = source.taken;
    // Not sealed with yet: the key will be this process's own.
    if (!taken) source.file.reset();
  }
  const bool removed = remove_key_file(*file);
  if (note)
    note(fmt::format("the commands can read the seal key file {} ({}): {}; {}", file->string(), reason,
                     removed ? "it is removed" : "it could not be removed",
                     taken ? "this process goes on sealing with the key it holds, which no later process has"
                           : "records are sealed with a key of this process alone, and what it seals does not "
                             "verify after a restart"));
}

bool use_key_file(std::filesystem::path path, KeyFileExposure exposed, std::function<void(std::string_view)> note) {
  KeySource& source = key_source();
  std::lock_guard lock(source.mutex);
  if (source.taken) return false;
  source.file = std::move(path);
  source.exposed = std::move(exposed);
  source.note = std::move(note);
  return true;
}

std::string seal(std::string_view purpose, std::string_view message) {
  return crypto::hex_encode(seal_bytes(purpose, message));
}

bool verifies(std::string_view purpose, std::string_view message, std::string_view seal_hex) {
  auto given = crypto::hex_decode(seal_hex);
  if (!given) return false;
  const std::string expected = seal_bytes(purpose, message);
  if (given->size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    difference |= static_cast<unsigned char>((*given)[i] ^ expected[i]);
  return difference == 0;
}

}  // namespace oxv::program_seal
