/*
 * Turns the Word records into JSON in three ways that have to agree: to_json copies a record that
 * stays usable, the json_chars methods add up the length of the same compact text, and the wm_take
 * functions move a record's strings into the result. Each way walks down from block to paragraph
 * or table, then to cells, runs, list data, revisions and provenance. A key that is added, renamed
 * or made conditional in one way must change in the others too, or the counted length no longer
 * matches the JSON and the two word_block_json overloads differ.
 */
#include "document_readers/word_model.h"

#include "common/text.h"

namespace document_readers {

namespace {

// The most members a paragraph's object holds (kind, text, heading_level, style_id, list, runs,
// comment_ids, provenance).
constexpr std::size_t kWmParagraphMembers = 8;

// Counts the characters of a compact JSON object or array as its members are added.
struct WmJsonCharCount {
  // Starts at 2 for the enclosing braces or brackets, so an empty object or array already counts
  // right.
  uint64_t n = 2;
  bool first = true;

  void member(std::string_view key, uint64_t value_chars) {
    // The key's count includes its quotes and the 1 is the colon: a first member "a" with the
    // value 1 adds 3 + 1 + 1 = 5, giving 7 for {"a":1}.
    item(json_string_chars(key) + 1 + value_chars);
  }
  void item(uint64_t chars) {
    // A comma stands before each item but the first.
    if (!first) ++n;
    first = false;
    n += chars;
  }
};

// An absent text is still written under its key, as null, so it costs 4 characters;
// wm_optional_text_json writes the matching value.
uint64_t wm_optional_text_chars(const std::optional<std::string>& text) {
  return text ? json_string_chars(*text) : 4;  // null
}

oxv::Json wm_optional_text_json(const std::optional<std::string>& text) { return text ? oxv::Json(*text) : oxv::Json(nullptr); }

// T needs a json_chars() that counts the same text its to_json() writes; an empty list gives 2.
template <class T>
uint64_t wm_list_chars(const std::vector<T>& items) {
  WmJsonCharCount count;
  for (const auto& item : items) count.item(item.json_chars());
  return count.n;
}

// Fills an object handed in rather than making one, so that word_block_json can put "type" ahead
// of these members. Heading level, style and list are left out when absent, not written as null;
// wm_paragraph_member_chars and wm_take_paragraph_members test the same three.
void wm_paragraph_members(const WordParagraph& p, oxv::Json& out) {
  out["kind"] = p.kind;
  out["text"] = p.text;
  if (p.heading_level) out["heading_level"] = *p.heading_level;
  if (p.style_id) out["style_id"] = *p.style_id;
  if (p.list) out["list"] = p.list->to_json();
  oxv::Json runs = oxv::Json::array();
  for (const auto& run : p.runs) runs.push_back(run.to_json());
  out["runs"] = std::move(runs);
  out["comment_ids"] = p.comment_ids;
  out["provenance"] = p.provenance.to_json();
}

// The runs of a paragraph of one run, whose text is mostly the paragraph's text with white space around
// it: only the white space is measured again. Counts add up over pieces cut between characters.
uint64_t wm_single_run_list_chars(const WordParagraph& p, uint64_t text_chars) {
  // Needs at least one run; the caller comes here only when there is exactly one.
  const WordRun& run = p.runs.front();
  const std::string_view whole = run.text;
  const std::string_view trimmed = oxv::text::trim(whole);
  uint64_t run_text_chars;
  // The shortcut holds only when the trimmed run equals the paragraph's text byte for byte;
  // otherwise the run is measured in full.
  if (trimmed == p.text) {
    const auto lead = static_cast<std::size_t>(trimmed.data() - whole.data());
    // Each piece's count holds its own two quotes.
    run_text_chars = text_chars + json_string_chars(whole.substr(0, lead)) +
                     json_string_chars(whole.substr(lead + trimmed.size())) - 4;
  } else {
    run_text_chars = json_string_chars(whole);
  }
  // The 2 is the array's brackets; a single item brings no comma.
  return 2 + run.json_chars(run_text_chars);
}

void wm_paragraph_member_chars(const WordParagraph& p, WmJsonCharCount& count) {
  count.member("kind", json_string_chars(p.kind));
  // Kept because the runs of a one-run paragraph can reuse it, which saves measuring the same text
  // twice.
  const uint64_t text_chars = json_string_chars(p.text);
  count.member("text", text_chars);
  if (p.heading_level) count.member("heading_level", json_number_chars(*p.heading_level));
  if (p.style_id) count.member("style_id", json_string_chars(*p.style_id));
  if (p.list) count.member("list", p.list->json_chars());
  // No runs at all also goes to wm_list_chars, which gives 2 for the empty array.
  count.member("runs", p.runs.size() == 1 ? wm_single_run_list_chars(p, text_chars) : wm_list_chars(p.runs));
  // The ids are plain strings without a json_chars(), so they are counted here: "1" and "2" give 2
  // + 3 + 1 + 3 = 9 for ["1","2"].
  WmJsonCharCount ids;
  for (const auto& id : p.comment_ids) ids.item(json_string_chars(id));
  count.member("comment_ids", ids.n);
  count.member("provenance", p.provenance.json_chars());
}

void wm_table_members(const WordTable& t, oxv::Json& out) {
  oxv::Json rows = oxv::Json::array();
  for (const auto& row : t.rows) {
    oxv::Json cells = oxv::Json::array();
    for (const auto& cell : row) cells.push_back(cell.to_json());
    rows.push_back(std::move(cells));
  }
  out["rows"] = std::move(rows);
  out["provenance"] = t.provenance.to_json();
}

// Each row is itself an array inside the rows array: two rows without cells count 2 + 2 + 1 + 2 =
// 7, for [[],[]].
void wm_table_member_chars(const WordTable& t, WmJsonCharCount& count) {
  WmJsonCharCount rows;
  for (const auto& row : t.rows) rows.item(wm_list_chars(row));
  count.member("rows", rows.n);
  count.member("provenance", t.provenance.json_chars());
}

// An object built member by member from records that are given up: each key is written once, in the
// fixed member order, so a member is appended without looking for an earlier one of its name, into room
// made for all of them, and texts are moved in rather than copied.
class WmTakenObject {
 public:
  explicit WmTakenObject(std::size_t members) : value_(oxv::Json::object()) {
    members_ = &value_.get_ref<oxv::Json::object_t&>();
    members_->reserve(members);
  }
  // Does not look for an equal key, so adding one twice would leave it in the object twice.
  void add(const char* key, oxv::Json value) { members_->emplace_back(key, std::move(value)); }
  // Ends the building: members_ refers to the object inside value_, which is given away here, so
  // nothing may be added afterwards.
  oxv::Json take() { return std::move(value_); }

 private:
  oxv::Json value_;
  // Points into value_, so the two belong together and a copied builder would still append to the
  // first one's object.
  oxv::Json::object_t* members_;
};

oxv::Json wm_take_optional_text(std::optional<std::string>& text) {
  return text ? oxv::Json(std::move(*text)) : oxv::Json(nullptr);
}

// The container, row and column are left out when absent, whereas wm_take_revision keeps its
// absent texts as null. The room asked for follows the same three tests as the adds below.
oxv::Json wm_take_provenance(Provenance& p) {
  WmTakenObject out(3 + (p.container_id ? 1 : 0) + (p.row ? 1 : 0) + (p.column ? 1 : 0));
  out.add("part", std::move(p.part));
  out.add("element", std::move(p.element));
  out.add("index", p.index);
  if (p.container_id) out.add("container_id", std::move(*p.container_id));
  if (p.row) out.add("row", *p.row);
  if (p.column) out.add("column", *p.column);
  return out.take();
}

oxv::Json wm_take_revision(RevisionInfo& r) {
  WmTakenObject out(4);
  out.add("kind", std::move(r.kind));
  out.add("id", wm_take_optional_text(r.id));
  out.add("author", wm_take_optional_text(r.author));
  out.add("date", wm_take_optional_text(r.date));
  return out.take();
}

oxv::Json wm_take_run(WordRun& run) {
  WmTakenObject out(1 + (run.hyperlink ? 1 : 0) + (run.revision ? 1 : 0));
  out.add("text", std::move(run.text));
  if (run.hyperlink) out.add("hyperlink", std::move(*run.hyperlink));
  if (run.revision) out.add("revision", wm_take_revision(*run.revision));
  return out.take();
}

oxv::Json wm_take_list(WordListInfo& list) {
  WmTakenObject out(4);
  out.add("num_id", std::move(list.num_id));
  out.add("level", list.level);
  out.add("format", std::move(list.format));
  out.add("level_text", std::move(list.level_text));
  return out.take();
}

// Calls take on each item by reference, in order, so it can move the item's strings out. The
// vector keeps its size, but its items are left with moved-from contents.
template <class T, class Take>
oxv::Json wm_take_array(std::vector<T>& items, Take&& take) {
  oxv::Json out = oxv::Json::array();
  auto& array = out.get_ref<oxv::Json::array_t&>();
  array.reserve(items.size());
  for (auto& item : items) array.push_back(take(item));
  return out;
}

void wm_take_paragraph_members(WordParagraph& p, WmTakenObject& out) {
  out.add("kind", std::move(p.kind));
  out.add("text", std::move(p.text));
  if (p.heading_level) out.add("heading_level", *p.heading_level);
  if (p.style_id) out.add("style_id", std::move(*p.style_id));
  if (p.list) out.add("list", wm_take_list(*p.list));
  out.add("runs", wm_take_array(p.runs, wm_take_run));
  out.add("comment_ids", wm_take_array(p.comment_ids, [](std::string& id) { return oxv::Json(std::move(id)); }));
  out.add("provenance", wm_take_provenance(p.provenance));
}

// The 5 are the members that are always written: kind, text, runs, comment_ids and provenance. A
// heading with a style and no list gives 5 + 1 + 1 = 7; with all three optional members it reaches
// kWmParagraphMembers.
std::size_t wm_paragraph_member_count(const WordParagraph& p) {
  return 5 + (p.heading_level ? 1 : 0) + (p.style_id ? 1 : 0) + (p.list ? 1 : 0);
}

oxv::Json wm_take_paragraph(WordParagraph& p) {
  WmTakenObject out(wm_paragraph_member_count(p));
  wm_take_paragraph_members(p, out);
  return out.take();
}

oxv::Json wm_take_cell(WordCell& cell) {
  WmTakenObject out(3);
  out.add("text", std::move(cell.text));
  out.add("paragraphs", wm_take_array(cell.paragraphs, wm_take_paragraph));
  out.add("provenance", wm_take_provenance(cell.provenance));
  return out.take();
}

}  // namespace

oxv::Json RevisionInfo::to_json() const {
  // Word extraction adds the run's text and provenance to it.
  oxv::Json out = json_object_with_room(6);
  out["kind"] = kind;
  out["id"] = wm_optional_text_json(id);
  out["author"] = wm_optional_text_json(author);
  out["date"] = wm_optional_text_json(date);
  return out;
}

uint64_t RevisionInfo::json_chars() const {
  WmJsonCharCount count;
  count.member("kind", json_string_chars(kind));
  count.member("id", wm_optional_text_chars(id));
  count.member("author", wm_optional_text_chars(author));
  count.member("date", wm_optional_text_chars(date));
  return count.n;
}

oxv::Json WordRun::to_json() const {
  oxv::Json out = json_object_with_room(3);
  out["text"] = text;
  if (hyperlink) out["hyperlink"] = *hyperlink;
  if (revision) out["revision"] = revision->to_json();
  return out;
}

uint64_t WordRun::json_chars() const { return json_chars(json_string_chars(text)); }

// Takes the text's length from the caller, so that wm_single_run_list_chars can pass one it worked
// out from the paragraph's text.
uint64_t WordRun::json_chars(uint64_t text_chars) const {
  WmJsonCharCount count;
  count.member("text", text_chars);
  if (hyperlink) count.member("hyperlink", json_string_chars(*hyperlink));
  if (revision) count.member("revision", revision->json_chars());
  return count.n;
}

oxv::Json WordListInfo::to_json() const {
  oxv::Json out = json_object_with_room(4);
  out["num_id"] = num_id;
  out["level"] = level;
  out["format"] = format;
  out["level_text"] = level_text;
  return out;
}

uint64_t WordListInfo::json_chars() const {
  WmJsonCharCount count;
  count.member("num_id", json_string_chars(num_id));
  count.member("level", json_number_chars(level));
  count.member("format", json_string_chars(format));
  count.member("level_text", json_string_chars(level_text));
  return count.n;
}

oxv::Json WordParagraph::to_json() const {
  oxv::Json out = json_object_with_room(kWmParagraphMembers);
  wm_paragraph_members(*this, out);
  return out;
}

uint64_t WordParagraph::json_chars() const {
  WmJsonCharCount count;
  wm_paragraph_member_chars(*this, count);
  return count.n;
}

oxv::Json WordCell::to_json() const {
  oxv::Json out = json_object_with_room(3);
  out["text"] = text;
  oxv::Json list = oxv::Json::array();
  for (const auto& p : paragraphs) list.push_back(p.to_json());
  out["paragraphs"] = std::move(list);
  out["provenance"] = provenance.to_json();
  return out;
}

uint64_t WordCell::json_chars() const {
  WmJsonCharCount count;
  count.member("text", json_string_chars(text));
  count.member("paragraphs", wm_list_chars(paragraphs));
  count.member("provenance", provenance.json_chars());
  return count.n;
}

oxv::Json WordTable::to_json() const {
  oxv::Json out = json_object_with_room(2);
  wm_table_members(*this, out);
  return out;
}

uint64_t WordTable::json_chars() const {
  WmJsonCharCount count;
  wm_table_member_chars(*this, count);
  return count.n;
}

// "type" is set before the record's members because they are written in the order they are added.
// The room is made for the larger case, a paragraph with all its members; a table uses three.
oxv::Json word_block_json(const WordBlock& block) {
  oxv::Json out = json_object_with_room(1 + kWmParagraphMembers);
  if (const auto* p = std::get_if<WordParagraph>(&block)) {
    out["type"] = "paragraph";
    wm_paragraph_members(*p, out);
  } else {
    out["type"] = "table";
    wm_table_members(std::get<WordTable>(block), out);
  }
  return out;
}

// Has to give the same keys in the same order as the overload above. Only the strings are moved,
// so the block still holds the same alternative, with its rows, runs and cells in place but their
// texts given up.
oxv::Json word_block_json(WordBlock&& block) {
  if (auto* p = std::get_if<WordParagraph>(&block)) {
    WmTakenObject out(1 + wm_paragraph_member_count(*p));
    out.add("type", "paragraph");
    wm_take_paragraph_members(*p, out);
    return out.take();
  }
  auto& table = std::get<WordTable>(block);
  WmTakenObject out(3);
  out.add("type", "table");
  // The outer call walks the rows and the inner one the cells of each row, which gives the same
  // nested arrays as wm_table_members.
  out.add("rows", wm_take_array(table.rows, [](std::vector<WordCell>& row) { return wm_take_array(row, wm_take_cell); }));
  out.add("provenance", wm_take_provenance(table.provenance));
  return out.take();
}

// Follows the branches of word_block_json. For a table without rows, "type":"table" takes 14 and
// ,"rows":[] another 10, so with the braces the count stands at 26 before the provenance.
uint64_t word_block_json_chars(const WordBlock& block) {
  WmJsonCharCount count;
  if (const auto* p = std::get_if<WordParagraph>(&block)) {
    count.member("type", json_string_chars("paragraph"));
    wm_paragraph_member_chars(*p, count);
  } else {
    count.member("type", json_string_chars("table"));
    wm_table_member_chars(std::get<WordTable>(block), count);
  }
  return count.n;
}

// Author and date keep their keys and become null when absent, so a comment's object has the same
// five members whatever the record holds.
oxv::Json WordComment::to_json() const {
  oxv::Json out = json_object_with_room(5);
  out["id"] = id;
  out["author"] = wm_optional_text_json(author);
  out["date"] = wm_optional_text_json(date);
  out["text"] = text;
  out["provenance"] = provenance.to_json();
  return out;
}

}  // namespace document_readers
