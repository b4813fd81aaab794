#include "pptx_gen/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/usable_cores.h"
#include "common/zip.h"
#include "pptx_gen/opc.h"

namespace pptx_gen {
namespace {

constexpr std::string_view kDocPresentation = "ppt/presentation.xml";
constexpr std::string_view kDocPresentationRels = "ppt/_rels/presentation.xml.rels";
constexpr std::string_view kDocContentTypes = "[Content_Types].xml";
constexpr std::string_view kDocTooManyEntries = "pptx has too many entries";

// Gives every save in this process its own temporary name.
std::atomic<uint64_t> g_doc_save_counter{0};

std::string doc_os_error(int err) { return std::system_category().message(err); }

std::string doc_shown(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

bool doc_tag_boundary(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }

// A hostile archive may name entries outside any folder they could be written to; no real package does.
bool doc_unsafe_part_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return true;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string_view> doc_text(const std::unordered_map<std::string, std::string>& parts,
                                         std::string_view name) {
  auto it = parts.find(std::string(name));
  if (it == parts.end() || !oxv::text::is_valid_utf8(it->second)) return std::nullopt;
  return std::string_view(it->second);
}

constexpr std::string_view kDocPresentationNamespace = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kDocRelationshipNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kDocEntryNotClosed = "p:sldId entry is not closed";

// One p:sldId of the slide list: from its "<" to the end of its tag, or of its end tag when it has
// children; and its r:id.
struct DocSlideEntry {
  oxv::xml::Span span;
  std::optional<std::string> rel_id;
};

// The first p:sldIdLst of the presentation part as the XML reader finds it.
struct DocSlideList {
  std::optional<oxv::xml::Span> start_tag;  // none: the part has no list
  std::optional<oxv::xml::Span> end_tag;    // none: the part ends (or its markup breaks) inside the list
  std::vector<DocSlideEntry> entries;
};

// Decks from other programs bind the presentation namespace to prefixes of their own ("ns0:"), or make
// it the default one: an element is known by its namespace and local name, never by its prefix.
bool doc_is_presentation_element(const oxv::xml::Tokenizer& reader, const oxv::xml::Name& name,
                                 std::string_view local) {
  return name.local == local && reader.namespace_uri(name.prefix) == kDocPresentationNamespace;
}

std::optional<std::string> doc_entry_rel_id(const oxv::xml::Tokenizer& reader, const oxv::xml::Event& event) {
  for (const auto& attribute : event.attributes) {
    if (attribute.name.local == "id" && !attribute.name.prefix.empty() &&
        reader.namespace_uri(attribute.name.prefix) == kDocRelationshipNamespace)
      return std::string(attribute.value);
  }
  return std::nullopt;
}

// Whether the reader stopped in a slide entry's start tag that the part cuts off before its ">".
bool doc_cut_off_entry(const oxv::xml::Tokenizer& reader) {
  std::string_view rest = reader.input().substr(std::min(reader.position(), reader.input().size()));
  if (!rest.starts_with('<') || rest.find('>') != std::string_view::npos) return false;
  rest.remove_prefix(1);
  const std::string_view qualified = rest.substr(0, rest.find_first_of(" \t\r\n/"));
  const size_t colon = qualified.find(':');
  oxv::xml::Name name;
  name.prefix = colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
  name.local = colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
  return doc_is_presentation_element(reader, name, "sldId");
}

// Whether the fault only says that the list is not closed: the part ends inside it, or an ancestor's end
// tag comes first. Such a list runs to that point.
bool doc_list_left_open(const oxv::xml::Error& error, std::size_t size) {
  return error.kind == oxv::xml::ErrorKind::unclosed || error.kind == oxv::xml::ErrorKind::mismatched_end ||
         error.offset >= size;
}

// Reading stops at the end of the first list. A list left open ends where the part or its parent does; an
// entry left open is the entry's fault; any other broken markup is the part's, since no list can be
// trusted past it.
oxv::Result<DocSlideList> doc_read_slide_list(std::string_view presentation) {
  oxv::xml::Tokenizer reader(presentation);
  DocSlideList list;
  std::size_t list_depth = 0;
  for (;;) {
    auto next = reader.next();
    if (!next) {
      if (list.start_tag && doc_cut_off_entry(reader)) return oxv::fail(std::string(kDocEntryNotClosed));
      if (list.start_tag && doc_list_left_open(*reader.error(), presentation.size())) return list;
      return oxv::fail(fmt::format("invalid {}: {}", kDocPresentation, reader.error()->message));
    }
    const oxv::xml::Event& event = **next;
    if (event.kind == oxv::xml::EventKind::end_of_input) return list;
    const bool empty = event.kind == oxv::xml::EventKind::empty_element;
    const bool element = empty || event.kind == oxv::xml::EventKind::start_element;
    if (!list.start_tag) {
      if (!element || !doc_is_presentation_element(reader, event.name, "sldIdLst")) continue;
      list.start_tag = event.span;
      if (empty) {
        list.end_tag = oxv::xml::Span{event.span.end, event.span.end};
        return list;
      }
      list_depth = event.depth;
      continue;
    }
    if (event.kind == oxv::xml::EventKind::end_element && event.depth == list_depth) {
      list.end_tag = event.span;
      return list;
    }
    if (!element || event.depth != list_depth + 1 || !doc_is_presentation_element(reader, event.name, "sldId"))
      continue;
    DocSlideEntry entry{event.span, doc_entry_rel_id(reader, event)};
    if (!empty) {
      auto whole = reader.read_element();
      if (!whole) return oxv::fail(std::string(kDocEntryNotClosed));
      entry.span.end = whole->whole.end;
    }
    list.entries.push_back(std::move(entry));
  }
}

std::string doc_part_name_for_target(std::string_view target) {
  if (target.starts_with('/')) {
    while (target.starts_with('/')) target.remove_prefix(1);
    return std::string(target);
  }
  while (target.starts_with("../")) target.remove_prefix(3);
  return "ppt/" + std::string(target);
}

oxv::Result<std::vector<std::string>> doc_scan_slides(std::string_view presentation, std::string_view rels) {
  std::map<std::string, std::string> slide_targets;
  for (auto& rel : parse_rels(rels))
    if (rel.rel_type.ends_with("/relationships/slide")) slide_targets.insert_or_assign(rel.id, std::move(rel.target));

  OXV_TRY(const DocSlideList list, doc_read_slide_list(presentation));
  std::vector<std::string> slides;
  for (const auto& entry : list.entries) {
    if (!entry.rel_id) continue;
    auto it = slide_targets.find(*entry.rel_id);
    if (it == slide_targets.end()) continue;
    slides.push_back(doc_part_name_for_target(it->second));
  }
  return slides;
}

struct DocScanInput {
  std::string_view presentation;
  std::string_view rels;
};

oxv::Result<DocScanInput> doc_scan_input(const std::unordered_map<std::string, std::string>& parts) {
  auto presentation = doc_text(parts, kDocPresentation);
  if (!presentation) return oxv::fail("missing ppt/presentation.xml");
  auto rels = doc_text(parts, kDocPresentationRels);
  if (!rels) return oxv::fail("missing ppt/_rels/presentation.xml.rels");
  return DocScanInput{*presentation, *rels};
}

oxv::Result<std::vector<std::string>> doc_slide_scan(const std::unordered_map<std::string, std::string>& parts) {
  OXV_TRY(auto input, doc_scan_input(parts));
  return doc_scan_slides(input.presentation, input.rels);
}

oxv::Result<PptxDocument> doc_load(oxv::Result<oxv::zip::Reader> opened) {
  if (!opened) {
    if (opened.error() == kDocTooManyEntries) return oxv::fail(opened.error());
    return oxv::fail("read pptx: " + opened.error());
  }
  const oxv::zip::Reader& reader = *opened;
  for (const auto& entry : reader.entries())
    if (doc_unsafe_part_name(entry.name))
      return oxv::fail("unsafe part name in pptx: " + oxv::text::to_valid_utf8(entry.name));

  PptxDocument doc;
  uint64_t total = 0;
  for (std::size_t i = 0; i < reader.size(); ++i) {
    auto stream = reader.open_entry(i);
    if (!stream) return oxv::fail(fmt::format("read entry {}: {}", i, stream.error()));
    const std::string& name = reader.entries()[i].name;
    OXV_TRY(auto bytes, read_package_part(*stream, name, total));
    doc.parts.insert_or_assign(name, std::move(bytes));
  }
  OXV_TRY(doc.slides, doc_slide_scan(doc.parts));
  return doc;
}

struct DocTarget {
  std::filesystem::path dir;
  std::optional<std::string> file_name;
};

// The folder and file name of a save target: a trailing "/" names the folder itself as the file, and a
// last component of "." or ".." names no file.
DocTarget doc_split_target(const std::filesystem::path& path) {
  std::string_view s = path.native();
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view{} : s.substr(0, slash);
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (slash == 0) parent = "/";
  DocTarget out;
  out.dir = parent.empty() ? std::filesystem::path(".") : std::filesystem::path(std::string(parent));
  if (!last.empty() && last != "." && last != "..") out.file_name = oxv::text::to_valid_utf8(last);
  return out;
}

}  // namespace

bool is_unsafe_part_name(std::string_view name) { return doc_unsafe_part_name(name); }

oxv::Result<std::string> read_package_part(oxv::zip::EntryStream& entry, std::string_view name,
                                           uint64_t& total_expanded) {
  // One byte past the limit tells an oversized part from one exactly at it without reading it whole.
  constexpr uint64_t kReadLimit = kMaxPackagePartBytes + 1;
  std::string bytes;
  try {
    bytes.reserve(static_cast<size_t>(std::min(entry.entry().uncompressed_size, kReadLimit)));
  } catch (const std::bad_alloc&) {
    return oxv::fail(fmt::format("read {}: out of memory", name));
  }
  char buffer[1 << 16];
  while (bytes.size() < kReadLimit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, kReadLimit - bytes.size()));
    auto got = entry.read(std::span<char>(buffer, want));
    if (!got) return oxv::fail(fmt::format("read {}: {}", name, got.error()));
    if (*got == 0) break;
    bytes.append(buffer, *got);
  }
  if (bytes.size() > kMaxPackagePartBytes) return oxv::fail(fmt::format("package part too large: {}", name));
  const uint64_t size = bytes.size();
  total_expanded = size > UINT64_MAX - total_expanded ? UINT64_MAX : total_expanded + size;
  if (total_expanded > kMaxPackageExpandedBytes) return oxv::fail("package expanded size exceeds limit");
  return bytes;
}

std::optional<oxv::xml::Span> find_start_tag(std::string_view text, std::string_view name) {
  const std::string needle = "<" + std::string(name);
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) return std::nullopt;
    const size_t after = at + needle.size();
    if (after < text.size() && doc_tag_boundary(text[after])) {
      const size_t gt = text.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      return oxv::xml::Span{at, gt + 1};
    }
    pos = at + 1;
  }
}

bool is_hidden_slide(std::string_view slide_xml) {
  oxv::xml::Tokenizer reader(slide_xml);
  for (;;) {
    auto event = reader.next();
    if (!event) return false;
    const oxv::xml::Event& e = **event;
    if (e.kind == oxv::xml::EventKind::end_of_input) return false;
    if (e.kind != oxv::xml::EventKind::start_element && e.kind != oxv::xml::EventKind::empty_element) continue;
    if (e.name.local != "sld") return false;
    const oxv::xml::Attribute* show = e.attribute("show");
    if (show == nullptr) return false;
    const std::string_view value = oxv::text::trim(show->value);
    return value == "0" || value == "false";
  }
}

oxv::Result<PptxDocument> PptxDocument::open(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO in place of a deck is refused instead of waiting for a writer; regular
  // files read the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return oxv::fail(fmt::format("open \"{}\": {}", doc_shown(path), doc_os_error(errno)));
  oxv::zip::ReadOptions options;
  options.max_entries = kMaxPackageEntries;
  options.too_many_entries_text = std::string(kDocTooManyEntries);
  OXV_TRY(PptxDocument doc, doc_load(oxv::zip::Reader::from_fd(fd, options)));
  doc.note_slides_absent_at_open();
  return doc;
}

oxv::Result<PptxDocument> PptxDocument::from_bytes(std::string_view bytes) {
  oxv::zip::ReadOptions options;
  options.max_entries = kMaxPackageEntries;
  options.too_many_entries_text = std::string(kDocTooManyEntries);
  OXV_TRY(PptxDocument doc, doc_load(oxv::zip::Reader::from_view(bytes, options)));
  doc.note_slides_absent_at_open();
  return doc;
}

void PptxDocument::note_slides_absent_at_open() {
  for (const auto& slide : slides)
    if (!parts.contains(slide)) slides_absent_at_open_.push_back(slide);
}

std::optional<std::string_view> PptxDocument::part_bytes(const std::string& name) const {
  auto it = parts.find(name);
  if (it == parts.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::string_view> PptxDocument::part_text(const std::string& name) const {
  return doc_text(parts, name);
}

void PptxDocument::replace_part(std::string name, std::string bytes) {
  parts.insert_or_assign(std::move(name), std::move(bytes));
}

void PptxDocument::remove_part(const std::string& name) { parts.erase(name); }

oxv::Status PptxDocument::rescan_slides() {
  OXV_TRY(auto scanned, doc_slide_scan(parts));
  slides = std::move(scanned);
  return {};
}

std::optional<std::string> PptxDocument::slide_part_name(std::size_t index) const {
  if (index >= slides.size()) return std::nullopt;
  return slides[index];
}

std::optional<std::string_view> PptxDocument::slide_xml(std::size_t index) const {
  if (index >= slides.size()) return std::nullopt;
  return part_text(slides[index]);
}

std::vector<std::size_t> PptxDocument::hidden_slide_pages() const {
  std::vector<std::size_t> pages;
  for (std::size_t i = 0; i < slides.size(); ++i)
    if (auto xml = slide_xml(i); xml && is_hidden_slide(*xml)) pages.push_back(i + 1);
  return pages;
}

oxv::Status PptxDocument::replace_slide_xml(std::size_t index, std::string bytes) {
  if (index >= slides.size()) return oxv::fail(fmt::format("slide index {} out of range", index));
  replace_part(slides[index], std::move(bytes));
  return {};
}

oxv::Status PptxDocument::move_slide(std::size_t from, std::size_t to) {
  const std::size_t n = slides.size();
  if (from >= n) return oxv::fail(fmt::format("slide index {} out of range (slide count {})", from, n));
  if (to >= n) return oxv::fail(fmt::format("slide index {} out of range (slide count {})", to, n));
  OXV_TRY(auto input, doc_scan_input(parts));
  OXV_TRY(auto current, doc_scan_slides(input.presentation, input.rels));
  if (current != slides) return oxv::fail("presentation.xml slide order is out of sync with the document");
  if (from == to) return {};

  const std::string_view text = input.presentation;
  OXV_TRY(const DocSlideList list, doc_read_slide_list(text));
  if (!list.start_tag) return oxv::fail("presentation.xml missing p:sldIdLst");
  if (!list.end_tag) return oxv::fail("presentation.xml has an unclosed p:sldIdLst");
  const auto& entries = list.entries;
  if (from >= entries.size() || to >= entries.size())
    return oxv::fail(fmt::format("p:sldIdLst has {} slides, cannot move {} to {}", entries.size(), from, to));

  // Each segment carries the white space after its entry, so the list keeps its layout.
  std::vector<std::string_view> segments;
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t end = i + 1 < entries.size() ? entries[i + 1].span.begin : list.end_tag->begin;
    segments.push_back(text.substr(entries[i].span.begin, end - entries[i].span.begin));
  }
  auto moved_segment = segments[from];
  segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(from));
  segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(to), moved_segment);

  std::string updated(text.substr(0, entries.front().span.begin));
  for (auto segment : segments) updated += segment;
  updated += text.substr(list.end_tag->begin);

  std::vector<std::string> expected = slides;
  std::string moved_slide = std::move(expected[from]);
  expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(from));
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(to), std::move(moved_slide));
  OXV_TRY(auto rescanned, doc_scan_slides(updated, input.rels));
  if (rescanned != expected) return oxv::fail("reordered presentation.xml does not match the document slide order");

  parts.insert_or_assign(std::string(kDocPresentation), std::move(updated));
  slides = std::move(rescanned);
  return {};
}

oxv::Status PptxDocument::normalize_content_types() {
  auto types = part_text(std::string(kDocContentTypes));
  if (!types) return oxv::fail("missing or non-UTF-8 [Content_Types].xml");
  OXV_TRY(auto normalized, normalize_content_type_defaults(*types));
  parts.insert_or_assign(std::string(kDocContentTypes), std::move(normalized));
  return {};
}

namespace {

// One entry of a package being written, in name order.
struct DocEntry {
  const std::string* name;
  std::string_view bytes;
  bool directory = false;
};

// Pictures are stored as they are; every other part is compressed.
bool doc_stored(std::string_view name) { return name.starts_with("ppt/media/"); }

oxv::Status doc_write_entry(oxv::zip::Writer& writer, const DocEntry& entry) {
  const std::string& name = *entry.name;
  if (entry.directory) {
    if (auto added = writer.add_directory(name); !added) return oxv::fail(fmt::format("start_file {}: {}", name, added.error()));
    return {};
  }
  oxv::zip::EntryOptions options;
  options.method = doc_stored(name) ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
  if (auto begun = writer.begin_file(name, options); !begun)
    return oxv::fail(fmt::format("start_file {}: {}", name, begun.error()));
  if (auto wrote = writer.write_whole(entry.bytes); !wrote)
    return oxv::fail(fmt::format("write {}: {}", name, wrote.error()));
  return {};
}

oxv::Result<std::string> doc_write_entries(const std::vector<DocEntry>& entries) {
  auto writer = oxv::zip::Writer::to_memory();
  for (const DocEntry& entry : entries) OXV_TRY_VOID(doc_write_entry(writer, entry));
  if (auto finished = writer.finish(); !finished) return oxv::fail("zip finish: " + finished.error());
  return writer.take_bytes();
}

// Below this many bytes to compress a package is written on the calling thread alone; above it the
// work is shared by one thread per this many bytes, at most kDocSplitWays and no more than the cores the
// process may use (on one core the shares would only take turns, and their merge is extra work).
constexpr uint64_t kDocSplitBytes = 256 * 1024;
constexpr uint64_t kDocBytesPerWay = 192 * 1024;
constexpr std::size_t kDocSplitWays = 4;

// The archive of `entries` with its file entries compressed in `ways` shares at once, all but the first
// on blocking pool threads: each share goes into an archive of its own, and their entries are then copied
// as they are, in name order, into the archive returned. Each entry is compressed on its own, so the
// bytes are those the calling thread alone would write. None when a share cannot be written; the caller
// then writes the package on its own thread and reports what fails there.
std::optional<std::string> doc_write_entries_split(const std::vector<DocEntry>& entries, std::size_t ways) {
  // Entries go, the heaviest first, to the share with least work so far; a stored entry is only copied.
  std::vector<std::pair<uint64_t, std::size_t>> by_work;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].directory) continue;
    const uint64_t size = entries[i].bytes.size();
    by_work.emplace_back(doc_stored(*entries[i].name) ? size / 32 : size, i);
  }
  std::stable_sort(by_work.begin(), by_work.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<uint8_t> share(entries.size(), 0);
  std::array<uint64_t, kDocSplitWays> load{};
  for (const auto& [work, i] : by_work) {
    std::size_t lightest = 0;
    for (std::size_t w = 1; w < ways; ++w)
      if (load[w] < load[lightest]) lightest = w;
    share[i] = static_cast<uint8_t>(lightest);
    load[lightest] += work;
  }
  auto write_share = [&](std::size_t w) {
    std::vector<DocEntry> mine;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (!entries[i].directory && share[i] == w) mine.push_back(entries[i]);
    return doc_write_entries(mine);
  };
  std::vector<oxv::runtime::JoinHandle<oxv::Result<std::string>>> helpers;
  helpers.reserve(ways - 1);
  for (std::size_t w = 1; w < ways; ++w) helpers.push_back(oxv::runtime::spawn_blocking([&, w] { return write_share(w); }));
  std::vector<oxv::Result<std::string>> written;
  written.reserve(ways);
  written.push_back(write_share(0));
  for (std::size_t w = 1; w < ways; ++w) {
    oxv::Result<oxv::Result<std::string>> joined = helpers[w - 1].join();
    // A pool that cannot take the job leaves its share to this thread.
    written.push_back(joined ? std::move(*joined) : write_share(w));
  }
  std::vector<oxv::zip::Reader> readers;
  readers.reserve(ways);
  for (const auto& bytes : written) {
    if (!bytes) return std::nullopt;
    auto reader = oxv::zip::Reader::from_view(*bytes);
    if (!reader) return std::nullopt;
    readers.push_back(std::move(*reader));
  }
  auto writer = oxv::zip::Writer::to_memory();
  std::array<std::size_t, kDocSplitWays> next{};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].directory) {
      if (!doc_write_entry(writer, entries[i])) return std::nullopt;
      continue;
    }
    if (!writer.copy_raw(readers[share[i]], next[share[i]]++)) return std::nullopt;
  }
  if (!writer.finish()) return std::nullopt;
  return writer.take_bytes();
}

}  // namespace

oxv::Result<std::string> PptxDocument::to_bytes() const {
  auto types = part_text(std::string(kDocContentTypes));
  if (!types) return oxv::fail("missing or non-UTF-8 [Content_Types].xml");
  OXV_TRY(const std::string normalized_types, normalize_content_type_defaults(*types));

  std::vector<const std::string*> names;
  names.reserve(parts.size());
  for (const auto& [name, bytes] : parts) names.push_back(&name);
  std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });

  std::vector<DocEntry> entries;
  entries.reserve(names.size());
  uint64_t file_bytes = 0;
  for (const std::string* name : names) {
    const std::string& bytes = *name == kDocContentTypes ? normalized_types : parts.at(*name);
    const bool directory = name->ends_with('/') && bytes.empty();
    entries.push_back({name, bytes, directory});
    if (!directory) file_bytes += bytes.size();
  }
  std::optional<std::string> split;
  if (file_bytes >= kDocSplitBytes) {
    const std::size_t ways = std::min(std::clamp<std::size_t>(file_bytes / kDocBytesPerWay, 2, kDocSplitWays),
                                      oxv::runtime::usable_cores());
    if (ways >= 2) split = doc_write_entries_split(entries, ways);
  }
  if (!split) {
    OXV_TRY(split, doc_write_entries(entries));
  }
  std::string out = std::move(*split);

  auto check = oxv::zip::Reader::from_view(out);
  if (!check) return oxv::fail("validate serialized pptx: " + check.error());
  std::vector<std::string_view> required = {kDocContentTypes, kDocPresentation, kDocPresentationRels};
  const auto input_gap = [&](const std::string& slide) {
    return !parts.contains(slide) && std::find(slides_absent_at_open_.begin(), slides_absent_at_open_.end(),
                                               slide) != slides_absent_at_open_.end();
  };
  for (const auto& slide : slides)
    if (!input_gap(slide)) required.push_back(slide);
  for (auto name : required)
    if (!check->find(name))
      return oxv::fail(fmt::format("validate serialized pptx missing {}: specified file not found in archive", name));
  return out;
}

// The bytes in place of `path` through a temporary sibling; see PptxDocument::save.
namespace {

std::expected<void, SaveError> doc_replace_file(const std::filesystem::path& path, std::string_view bytes) {
  const DocTarget target = doc_split_target(path);
  std::error_code ec;
  std::filesystem::create_directories(target.dir, ec);
  if (ec) return oxv::fail(fmt::format("mkdir \"{}\": {}", doc_shown(target.dir), ec.message()));
  if (!target.file_name) return oxv::fail(fmt::format("invalid pptx output path \"{}\"", doc_shown(path)));

  const std::filesystem::path temp =
      target.dir / fmt::format(".{}.oxv-{:x}-{:x}-{:x}.tmp", *target.file_name, static_cast<uint64_t>(::getpid()),
                               oxv::clock::now_ns(), g_doc_save_counter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return oxv::fail(fmt::format("create temporary pptx \"{}\": {}", doc_shown(temp), doc_os_error(errno)));
  bool fd_open = true;
  auto abandon = [&](std::string message) -> oxv::Status {
    if (fd_open) ::close(fd);
    ::unlink(temp.c_str());
    return oxv::fail(std::move(message));
  };

  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fmt::format("write temporary pptx \"{}\": {}", doc_shown(temp), doc_os_error(errno)));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0)
    return abandon(fmt::format("sync temporary pptx \"{}\": {}", doc_shown(temp), doc_os_error(errno)));
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0)
    return abandon(fmt::format("preserve pptx permissions on \"{}\": {}", doc_shown(temp), doc_os_error(errno)));
  ::close(fd);
  fd_open = false;
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return abandon(fmt::format("replace pptx \"{}\": {}", doc_shown(path), doc_os_error(errno)));

  // The new file is in place; only its folder entry may not have reached the disk yet.
  auto committed = [&](int err) {
    return std::unexpected(SaveError(fmt::format("{}replace completed but directory sync failed for pptx \"{}\" in \"{}\": {}",
                                                 kCommittedReplaceErrorCode, doc_shown(path), doc_shown(target.dir),
                                                 doc_os_error(err)),
                                     true));
  };
  const int dir_fd = ::open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return committed(errno);
  if (::fsync(dir_fd) != 0) {
    const int err = errno;
    ::close(dir_fd);
    return committed(err);
  }
  ::close(dir_fd);
  return {};
}

}  // namespace

oxv::Status PptxDocument::save(const std::filesystem::path& path) const {
  auto saved = save_checked(path);
  if (!saved) return oxv::fail(std::move(saved.error().text));
  return {};
}

std::expected<void, SaveError> PptxDocument::save_checked(const std::filesystem::path& path) const {
  OXV_TRY(const std::string bytes, to_bytes());
  return doc_replace_file(path, bytes);
}

oxv::Result<std::string> PptxDocument::save_returning_bytes(const std::filesystem::path& path) const {
  OXV_TRY(std::string bytes, to_bytes());
  if (auto written = doc_replace_file(path, bytes); !written) return oxv::fail(std::move(written.error().text));
  return bytes;
}

}  // namespace pptx_gen
