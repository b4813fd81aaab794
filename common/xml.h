// XML for the OOXML parts of a PowerPoint package: a pull tokenizer that reports every event with its exact
// byte span, and a writer that copies untouched spans verbatim and writes new markup escaped. The package,
// template and deck-editing code use it to locate elements and attributes by offset and to splice new text.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace oxv::xml {

// Bytes [begin, end) of an input.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end > begin ? end - begin : 0; }
  bool empty() const { return end <= begin; }
  // The bytes of the span in `input`, cut to what `input` holds.
  std::string_view of(std::string_view input) const {
    if (begin >= input.size() || end <= begin) return {};
    return input.substr(begin, end - begin);
  }
  friend bool operator==(const Span&, const Span&) = default;
};

// A name as written. Prefixes are not resolved here (Tokenizer::namespace_uri does that).
struct Name {
  std::string_view qualified;  // "a:rPr"
  std::string_view prefix;     // "a"; empty when the name has no prefix
  std::string_view local;      // "rPr"
  Span span;                   // the qualified name in the input
};

struct Attribute {
  Name name;
  Span span;               // from the first byte of the name to the closing quote, inclusive
  Span raw_value;          // between the quotes, references not expanded
  // References expanded and white space normalised the way every XML reader does (a literal tab, line
  // feed or carriage return becomes a space; character references are kept as they are). Points into the
  // input or into the tokenizer, so it is valid until the next event only.
  std::string_view value;
};

enum class EventKind {
  byte_order_mark,         // a UTF-8 byte order mark at the start of the input
  declaration,             // <?xml version="1.0" ...?>, its pseudo-attributes in `attributes`
  processing_instruction,  // <?target data?>: the target in `name`, the data in `content` and `text`
  comment,                 // <!--body-->: the body in `content` and `text`
  cdata,                   // <![CDATA[content]]>: `text` is the content with line ends normalised
  start_element,           // <a:p ...>
  end_element,             // </a:p>
  empty_element,           // <a:p .../>, never reported as a start and end pair
  text,                    // character data: `content` equals `span`, `text` has references expanded
  end_of_input,            // reported once everything is read, and again on every later call
};

struct Event {
  EventKind kind = EventKind::end_of_input;
  Span span;               // the whole event; the events of an input tile it without gaps
  std::size_t depth = 0;   // elements open around the event: a root element's tags are at 0
  Name name;                                // elements; a processing instruction's target; "xml"
  std::span<const Attribute> attributes;    // start and empty elements, the declaration
  Span content;
  // Text and CDATA have line ends normalised (CR LF and lone CR become LF) as every XML reader does. May
  // point into the tokenizer, so it is valid until the next event only.
  std::string_view text;

  // The attribute written with exactly this qualified name, or null.
  const Attribute* attribute(std::string_view qualified_name) const;
};

// An element and everything inside it.
struct Element {
  Name name;
  Span start_tag;    // the start tag, or the whole empty-element tag
  Span end_tag;      // empty (at whole.end) for an empty element
  Span whole;        // from the start tag's "<" to just past the end tag's ">"
  bool empty = false;

  // Between the tags; empty, at the end of the tag, for an empty element.
  Span content() const { return empty ? Span{start_tag.end, start_tag.end} : Span{start_tag.end, end_tag.begin}; }
};

// What stopped the tokenizer. Callers that report their own texts for some failures (a DTD, an unclosed
// element, a stray end tag) tell them apart by kind; `message` is the tokenizer's own text.
enum class ErrorKind {
  syntax,               // malformed markup or an invalid name
  encoding,             // invalid UTF-8, a character XML does not allow, an encoding other than UTF-8
  reference,            // an undefined entity, a malformed or disallowed reference in text
  attribute,            // a malformed attribute: no value, no quotes, no white space before it, bad name
  attribute_value,      // a bad reference or a "<" inside an attribute value
  duplicate_attribute,  // the same qualified attribute name twice on one element
  doctype,              // a document type declaration: refused outright, nothing in it is read
  mismatched_end,       // an end tag that does not close the innermost open element
  unexpected_end,       // an end tag with no element open
  unclosed,             // the input ends inside an element
  missing_root,         // a document without a root element
  outside_root,         // a second root element, or text or CDATA outside the root
  limit,                // more nesting, attributes or events than the caller allows
};

struct Error {
  ErrorKind kind = ErrorKind::syntax;
  std::size_t offset = 0;  // the byte where the fault was found
  std::string message;     // "xml error at byte N: ..."
};

// The limits keep hostile input from exhausting memory: the tokenizer holds one entry per open element and
// one per attribute of the current tag, and callers that build trees grow with the event count. The
// defaults admit any real part of the package size limits.
struct Options {
  std::size_t max_depth = 256;         // elements open at once, the one being opened included
  std::size_t max_attributes = 1024;   // on one element
  std::size_t max_events = std::size_t{1} << 24;
  // A fragment is any sequence of elements, text and the rest, such as one element cut out of a part:
  // several top-level elements and top-level text are allowed, and no root is required. Elements must
  // still be closed and end tags must still match.
  bool fragment = false;
  // Text between tags is passed on as written: its references are neither expanded nor checked. For
  // markup whose text is not XML-escaped (rich text typed by people, "R&D").
  bool raw_text = false;
};

// Reads `input` event by event, iteratively (never recursively), checking well-formedness as it goes:
// UTF-8 and the XML character set, names, the five predefined entities and numeric references only,
// matching end tags, one root element. A document type declaration is an error, so no entity is ever
// declared or expanded. After an error every call returns the same error.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, Options options = {});
  // Starts reading at byte `start` of `input`; spans stay offsets into the whole input. Used to read one
  // element of a larger part (with `fragment`): prefixes declared by its ancestors are not known then.
  Tokenizer(std::string_view input, std::size_t start, Options options);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next event, valid until the following call.
  oxv::Result<const Event*> next();
  // Events up to the next start or empty element named `name`, or end_of_input. A name holding a colon is
  // compared with the qualified name, any other with the local name.
  oxv::Result<const Event*> next_element(std::string_view name);
  // After a start or empty element event: reads through its matching end tag and returns its spans. The
  // events inside are consumed.
  oxv::Result<Element> read_element();

  // The namespace a prefix stands for at the current event, from the xmlns declarations in scope (those
  // of the current element included, also at its end tag); the empty prefix gives the default
  // namespace, which applies to unprefixed elements only: an unprefixed attribute is in no namespace.
  // "xml" and "xmlns" are bound to their fixed namespaces. Valid until the next event.
  std::optional<std::string_view> namespace_uri(std::string_view prefix) const;

  std::size_t position() const { return pos_; }  // where the next event begins
  std::size_t depth() const { return open_.size(); }  // elements open after the current event
  const Error* error() const { return error_ ? &*error_ : nullptr; }
  std::string_view input() const { return in_; }

 private:
  struct OpenElement {
    std::string_view name;
    std::size_t begin;
    std::size_t ns_mark;
  };
  struct Binding {
    std::string_view prefix;
    std::string uri;
  };
  enum class Phase { prolog, root, epilog };

  oxv::Result<const Event*> failed() const;
  bool set_error(ErrorKind kind, std::size_t offset, std::string what);
  oxv::Result<const Event*> end_of_input();
  bool read_text();
  bool read_markup_declaration();
  bool read_processing_instruction(bool at_start);
  bool read_declaration(std::size_t after_target);
  bool read_start_tag();
  bool read_end_tag();
  bool read_attributes(std::size_t p, bool declaration);
  bool decode(std::size_t begin, std::size_t end, bool attribute, ErrorKind kind);
  std::size_t expand_reference(std::size_t amp, std::size_t limit, ErrorKind kind);
  char at(std::size_t i) const { return i < in_.size() ? in_[i] : '\0'; }
  bool starts_with_at(std::size_t i, std::string_view s) const;

  std::string_view in_;
  Options options_;
  std::size_t pos_ = 0;
  std::size_t validated_ = 0;  // every character before this offset is valid UTF-8 and allowed in XML
  bool at_start_ = false;      // a byte order mark and the declaration may still come
  Phase phase_ = Phase::prolog;
  std::size_t events_ = 0;
  Event event_;
  std::vector<Attribute> attributes_;
  struct ValueRange {
    std::size_t offset;  // npos when the value is a view into the input
    std::size_t size;
  };
  std::vector<ValueRange> value_ranges_;  // per attribute: where its expanded value lies in scratch_
  std::string scratch_;
  std::vector<OpenElement> open_;
  std::vector<Binding> bindings_;
  std::size_t ns_pop_ = 0;
  bool ns_pop_pending_ = false;
  std::optional<Error> error_;
};

// The first element named `name` (matched as by Tokenizer::next_element) whose start tag begins at or
// after byte `from`. The input is read from its start, so the element is found in its true context, and
// only as far as the end of that element. To walk many elements, drive one Tokenizer instead.
oxv::Result<std::optional<Element>> find_element(std::string_view xml, std::string_view name,
                                                 std::size_t from = 0, const Options& options = {});

// The element whose start tag begins exactly at byte `offset`, through its matching end tag. Only that
// element is read.
oxv::Result<Element> element_at(std::string_view xml, std::size_t offset, const Options& options = {});

// The unescaped value of attribute `qualified_name` of the start or empty tag that begins at `offset`.
oxv::Result<std::optional<std::string>> attribute_at(std::string_view xml, std::size_t offset,
                                                     std::string_view qualified_name);

// Text with its references expanded and line ends normalised, as a text event would give it: for raw
// text cut out of a part by other means. Markup ("<") in it is an error.
oxv::Result<std::string> unescape(std::string_view raw);

// Whether `name` is an XML name with at most one colon that splits it into a prefix and a local name.
bool is_valid_name(std::string_view name);

// One replacement for splice: the bytes of `span` give way to `text`; an empty span inserts.
struct Edit {
  Span span;
  std::string text;
};

// `input` with `span` replaced by `replacement`.
oxv::Result<std::string> splice(std::string_view input, Span span, std::string_view replacement);
// `input` with every edit applied. Edits are taken in order of their spans (insertions at an offset before
// a replacement starting there, equal spans in the order given) and must not overlap.
oxv::Result<std::string> splice(std::string_view input, std::vector<Edit> edits);

// Escaping for new markup. Characters XML 1.0 cannot carry at all (control characters other than tab,
// line feed and carriage return, U+FFFE, U+FFFF) are dropped, since no reference could express them;
// invalid UTF-8 is replaced by U+FFFD. Text escapes & < > and a carriage return (which a reader would turn
// into a line feed); attribute values also escape the double quote, tab and line feed (which a reader
// would turn into spaces).
std::string escape_text(std::string_view text);
std::string escape_attribute(std::string_view value);
void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

// Escaping for parts a generator writes whole (slides, charts, relationships, content types, a report's
// document body): & < > " ' become &amp; &lt; &gt; &quot; &apos;, in element text and attribute values
// alike, so one call serves both; tab, line feed and carriage return are copied as they are. Characters XML
// 1.0 cannot carry are dropped as above. Invalid UTF-8 is copied as it stands: a caller whose text may hold
// some repairs it first (oxv::text::to_valid_utf8). With `quotes` false, " and ' are copied too (element
// text that must keep its bytes).
std::string escape_markup(std::string_view text, bool quotes = true);
void append_escaped_markup(std::string& out, std::string_view text, bool quotes = true);

// Escaping for HTML text and double- or single-quoted attribute values: & < > " ' become &amp; &lt; &gt;
// &quot; &#39; (the numeric form, since &apos; is not HTML 4). Every other byte is copied.
std::string escape_html(std::string_view text);

struct NewAttribute {
  std::string_view name;
  std::string_view value;  // unescaped; the writer escapes it
};

// Builds output from spans of a source copied verbatim (so everything left alone stays byte-identical)
// and new markup written escaped. Misuse (an invalid name, a span outside the source, text inside an open
// tag) is recorded and reported by finish(), so a copying loop needs no check per call.
class Writer {
 public:
  explicit Writer(std::string_view source = {});

  void copy(Span span);
  void copy(const Event& event) { copy(event.span); }
  // Trusted markup, written as it stands.
  void raw(std::string_view markup);

  // A start tag built piece by piece: open_tag, any attribute and copy_attribute calls (a copied attribute
  // keeps its bytes), then close_tag (">") or close_empty_tag ("/>").
  void open_tag(std::string_view name);
  void attribute(std::string_view name, std::string_view value);
  void copy_attribute(const Attribute& attribute);
  void close_tag();
  void close_empty_tag();

  void start_element(std::string_view name, std::initializer_list<NewAttribute> attributes = {});
  void start_element(std::string_view name, std::span<const NewAttribute> attributes);
  void empty_element(std::string_view name, std::initializer_list<NewAttribute> attributes = {});
  void empty_element(std::string_view name, std::span<const NewAttribute> attributes);
  void end_element(std::string_view name);
  void text(std::string_view text);

  const std::string& output() const { return out_; }
  // The output, or the first misuse ("xml writer: ...").
  oxv::Result<std::string> finish();

 private:
  bool ensure_no_open_tag();
  void set_error(std::string what);

  std::string_view source_;
  std::string out_;
  std::string open_tag_;  // the name of the start tag being built, empty when none
  bool tag_open_ = false;
  std::optional<std::string> error_;
};

}  // namespace oxv::xml
