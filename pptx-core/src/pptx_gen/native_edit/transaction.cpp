/*
 * Turns a batch of text edits on a deck into a new version folder, and tells callers which object
 * an operation means or why it is refused. patch_existing checks the deck's digest and its project
 * binding, lets nt_apply change one in-memory PptxDocument operation by operation, hands the
 * changed parts to nt_repackage, then stages and publishes the result. The folder name holds a
 * digest of the input and the operations, so a repeated batch finds its folder and is answered by
 * recover_transaction_receipt. nt_target resolves operations for both the transaction and
 * op_refusal, so the two give the same codes.
 */
#include "pptx_gen/native_edit/transaction.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/text.h"
#include "common/timing.h"
#include "common/zip.h"
#include "pptx_gen/document.h"
#include "pptx_gen/native_edit/params.h"
#include "pptx_gen/template/slot_edit.h"
#include "pptx_gen/template/text_slots.h"

namespace pptx_gen::native_edit {

namespace {

using oxv::Json;

// Package signatures are kept under this folder. A rewritten part would no longer match what was
// signed, so nt_repackage refuses a deck that has such an entry.
constexpr std::string_view kNtSignaturePrefix = "_xmlsignatures/";

// A non-object and an absent key both give null, so lookups chain straight into nt_text. The
// result points into `object`, which must outlive it.
const Json* nt_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts null so that it can wrap nt_member directly; a value of another type reads as absent.
// The string stays owned by the JSON value.
const std::string* nt_text(const Json* value) {
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Strips every leading '@': "@@a" and "a" both give "a". The run and colour editors take the slot
// key in this form, while replace_document_text_slots gets it as the manifest stores it.
std::string_view nt_without_at(std::string_view key) {
  while (!key.empty() && key.front() == '@') key.remove_prefix(1);
  return key;
}

// Tab always, line feed where `allow_line_feed`; no other character below U+0020.
bool nt_clean_text(std::string_view text, bool allow_line_feed) {
  for (char c : text) {
    // Where char is signed, the bytes of UTF-8 text above U+007F are negative and would fail the
    // comparison below; the cast keeps Chinese text from being refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 || c == '\t' || (allow_line_feed && c == '\n')) continue;
    return false;
  }
  return true;
}

// lstat looks at the link itself, so even a dangling symbolic link counts as occupying the name.
// Any lstat failure reads as absent; patch_existing therefore asks again when publishing fails.
bool nt_exists_no_follow(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The operation's slide index, its name and the manifest object it addresses, once the object is found
// and offers the operation; otherwise the code that refuses it.
struct NtTarget {
  uint64_t index = 0;
  // The pointers are borrowed: `name` and `object_id` from the operation, `object` from the
  // manifest. Both must outlive the target.
  const std::string* name = nullptr;
  const std::string* object_id = nullptr;
  const Json* object = nullptr;
};

// The checks run in a fixed order (index, object id, operation name, object, capability), so an
// operation with several defects is answered with the code of the first.
oxv::Result<NtTarget> nt_target(const Json& manifest_slides, const Json& op) {
  const Json* index_value = nt_member(op, "index");
  // Only a JSON integer counts: 2.0 and "2" are refused like a missing index.
  const auto index = index_value != nullptr && index_value->is_number_integer() ? oxv::json::as_u64(*index_value) : std::nullopt;
  if (!index) return oxv::fail("native_pptx_index_required");
  const std::string* object_id = nt_text(nt_member(op, "object_id"));
  if (object_id == nullptr) return oxv::fail("native_pptx_object_id_required");
  const std::string* name = nt_text(nt_member(op, "op"));
  if (name == nullptr) return oxv::fail("native_pptx_op_required");

  // An index past the last slide leaves `slide` null, which falls through to the same "not found"
  // answer as an unknown object id.
  const Json* slide = manifest_slides.is_array() && *index < manifest_slides.size() ? &manifest_slides[*index] : nullptr;
  const Json* objects = slide != nullptr ? nt_member(*slide, "objects") : nullptr;
  const Json* object = nullptr;
  if (objects != nullptr && objects->is_array())
    for (const Json& candidate : *objects)
      if (const std::string* id = nt_text(nt_member(candidate, "object_id")); id != nullptr && *id == *object_id) {
        // The first object with the id wins, and only the slide at `index` is searched: the id of
        // an object on another slide is not found.
        object = &candidate;
        break;
      }
  if (object == nullptr) return oxv::fail("native_pptx_object_not_found");
  const Json* editable = nt_member(*object, "editable");
  const Json* ops = nt_member(*object, "edit_ops");
  // Both conditions must hold: `editable` is the boolean true and `edit_ops` lists the name. An
  // absent or wrongly typed member counts as a refusal.
  const bool offered = editable != nullptr && editable->is_boolean() && editable->get<bool>() && ops != nullptr &&
                       ops->is_array() && std::find(ops->begin(), ops->end(), Json(*name)) != ops->end();
  if (!offered) return oxv::fail("native_pptx_object_capability_denied");
  return NtTarget{*index, name, object_id, object};
}

// A run that is not a string, named so that the caller can write the operation again: the operation's
// place in the batch, its slide and object, the first bad run, and the shape runs have.
std::string nt_run_invalid(std::size_t position, const NtTarget& target, std::size_t run, const Json& value) {
  // The manifest's run count goes into the message only when the object lists its runs; otherwise
  // that phrase is left out.
  const Json* listed = nt_member(*target.object, "runs");
  const std::string count =
      listed != nullptr && listed->is_array() ? fmt::format("，共 {} 个", listed->size()) : std::string();
  // `position` and `run` are 0-based, matching the arrays the caller sent. The doubled braces in
  // the example are fmt escapes and print as single ones.
  return fmt::format(
      "native_pptx_text_run_invalid: ops[{}]（op set_text_runs，index {}，object_id {}）的 runs[{}] 是 {}，不是字符串。"
      "runs 只能是纯字符串数组：按原文顺序为每个 run 写一段新文字，个数与清单中该对象的 runs 相同{}；"
      "不要传清单里的 run 对象。例如 {{\"op\":\"set_text_runs\",\"runs\":[\"第一段新文字\",\"第二段新文字\"]}}",
      position, target.index, *target.object_id, run, value.type_name(), count);
}

// Applies operation `position` of the batch to the document; the 0-based slide it touched.
oxv::Status nt_apply(PptxDocument& document, const Json& manifest_slides, std::size_t position, const Json& op,
                     std::set<std::string>& edited_objects, std::set<uint64_t>& changed_pages, const CancelCheck& cancel) {
  // Checked before each operation. patch_existing recognises a stop by its error text and ends the
  // batch there instead of listing the operation as refused.
  OXV_TRY_VOID(check_cancelled(cancel));
  OXV_TRY(const NtTarget target, nt_target(manifest_slides, op));
  const auto index = std::optional<uint64_t>(target.index);
  const std::string* name = target.name;
  const std::string* object_id = target.object_id;
  const Json* object = target.object;
  // The id is claimed before the edit is tried, so a second operation on the same object is
  // refused even when the first one failed. The set is shared by the whole batch.
  if (!edited_objects.insert(*object_id).second) return oxv::fail("native_pptx_duplicate_object_edit");

  // The part and the slot come from the manifest and never from the operation, so a caller can
  // reach only what the manifest lists. A missing member becomes an empty string here.
  const std::string* source_part = nt_text(nt_member(*object, "source_part"));
  const std::string* slot_key_text = nt_text(nt_member(*object, "slot_key"));
  const std::string part = source_part != nullptr ? *source_part : std::string();
  const std::string slot_key = slot_key_text != nullptr ? *slot_key_text : std::string();
  const auto slide_part = document.slide_part_name(static_cast<std::size_t>(*index));
  // Tells an object in the slide's own XML from one whose text lives in another part. The two
  // kinds take different editing paths below.
  const bool on_slide = slide_part && *slide_part == part;
  // Reads the part as the earlier operations of the batch left it, and returns a copy that does
  // not depend on the document's storage.
  const auto part_text = [&]() -> oxv::Result<std::string> {
    auto text = document.part_text(part);
    if (!text) return oxv::fail("native_pptx_part_missing");
    return std::string(*text);
  };

  std::string replaced;
  if (*name == "set_text_color") {
    // Colour is changed only in the slide's own XML; there is no path for other parts.
    if (!on_slide) return oxv::fail("native_pptx_object_capability_denied");
    OXV_TRY(std::string xml, part_text());
    const std::string* color = nt_text(nt_member(op, "color"));
    if (color == nullptr) return oxv::fail("native_text_color_required");
    OXV_TRY(replaced, tmpl::set_native_text_color(xml, nt_without_at(slot_key), *color));
  } else if (*name == "set_text_runs") {
    const Json* runs = nt_member(op, "runs");
    if (runs == nullptr || !runs->is_array()) return oxv::fail("native_pptx_text_runs_required");
    std::vector<std::string> texts;
    // All runs are checked for type before any is checked for characters. With runs ["a\nb", 5]
    // the caller hears about runs[1] first, although runs[0] is also refused later.
    for (std::size_t k = 0; k < runs->size(); ++k) {
      const std::string* text = nt_text(&(*runs)[k]);
      if (text == nullptr) return oxv::fail(nt_run_invalid(position, target, k, (*runs)[k]));
      texts.push_back(*text);
    }
    // Line feeds are not accepted inside a run, unlike in the whole-text branch below.
    for (const std::string& text : texts)
      if (!nt_clean_text(text, false)) return oxv::fail("native_pptx_invalid_text");
    if (on_slide) {
      OXV_TRY(replaced, tmpl::replace_document_native_text_runs(document, static_cast<std::size_t>(*index),
                                                                 nt_without_at(slot_key), texts));
    } else {
      OXV_TRY(std::string xml, part_text());
      OXV_TRY(replaced, tmpl::replace_native_text_runs(xml, nt_without_at(slot_key), texts));
    }
  } else {
    // Every operation name other than the two above lands here; nt_target has already matched it
    // against the object's `edit_ops`. "notes" is read only when "text" is absent or not a string.
    const std::string* text = nt_text(nt_member(op, "text"));
    if (text == nullptr) text = nt_text(nt_member(op, "notes"));
    if (text == nullptr) return oxv::fail("native_pptx_text_required");
    if (!nt_clean_text(*text, true)) return oxv::fail("native_pptx_invalid_text");
    if (on_slide) {
      // Passes a single replacement, under the slot key with any '@' still on it.
      OXV_TRY(auto result, tmpl::replace_document_text_slots(document, static_cast<std::size_t>(*index),
                                                             tmpl::Replacements{{slot_key, *text}}));
      replaced = std::move(result.xml);
    } else {
      OXV_TRY(std::string xml, part_text());
      // Off the slide, the whole text is handed over as a list of one run, line feeds included.
      OXV_TRY(replaced, tmpl::replace_native_text_runs(xml, nt_without_at(slot_key), {*text}));
    }
  }
  // `replaced` is the complete new XML of the part, not a fragment. A failed operation returns
  // before this point, so it adds no page. Pages are reported 1-based: index 4 is page 5.
  document.replace_part(part, std::move(replaced));
  changed_pages.insert(*index + 1);
  return {};
}

// The output package: untouched entries copied raw in archive order, changed ones rewritten with their
// method, time and mode, new parts appended by name; then read back against the document.
oxv::Result<std::string> nt_repackage(std::string_view input, const PptxDocument& document,
                                      const std::set<std::string>& changed) {
  OXV_TRY(oxv::zip::Reader reader, oxv::zip::Reader::from_view(input));
  // Scans all names before a writer exists, so a signed deck is refused without any output being
  // started.
  for (const oxv::zip::Entry& entry : reader.entries())
    if (entry.name.starts_with(kNtSignaturePrefix)) return oxv::fail("native_pptx_signed_edit_refused");
  oxv::zip::Writer writer = oxv::zip::Writer::to_memory();
  std::set<std::string> written;
  for (const oxv::zip::Entry& entry : reader.entries()) {
    auto part = document.parts.find(entry.name);
    // Every entry of the input must still have a part in the document; a batch can change or add
    // parts but not drop them.
    if (part == document.parts.end()) return oxv::fail("native_pptx_part_removal_refused");
    written.insert(entry.name);
    if (!changed.contains(entry.name)) {
      OXV_TRY_VOID(writer.copy_raw(reader, entry.index));
      continue;
    }
    oxv::zip::EntryOptions options;
    // Any method other than stored is written as deflated, since those are the two the writer is
    // asked for here.
    options.method = entry.method == oxv::zip::kMethodStored ? oxv::zip::Method::stored : oxv::zip::Method::deflated;
    options.dos_time = entry.dos_time;
    options.dos_date = entry.dos_date;
    // Keeps the permission, set-id and sticky bits and drops the file type: 0100644 becomes 0644.
    // An entry without a Unix mode keeps the default of EntryOptions.
    if (entry.unix_mode) options.permissions = *entry.unix_mode & 07777u;
    OXV_TRY_VOID(writer.add_file(entry.name, part->second, options));
  }
  // What is in `changed` but was not written above is new to the package. The set is sorted, so
  // the same new parts are appended in the same order each time.
  for (const std::string& name : changed)
    if (!written.contains(name)) OXV_TRY_VOID(writer.add_file(name, document.parts.at(name)));
  OXV_TRY_VOID(writer.finish());
  std::string output = writer.take_bytes();
  OXV_TRY(auto entries, validate_package(output));
  // Equal counts, together with every output entry found in the document with the same bytes, rule
  // out missing, extra and altered parts alike.
  bool same = entries.size() == document.parts.size();
  for (auto it = entries.begin(); same && it != entries.end(); ++it) {
    auto part = document.parts.find(it->first);
    same = part != document.parts.end() && part->second == it->second;
  }
  if (!same) return oxv::fail("native_pptx_readback_part_mismatch");
  return output;
}

}  // namespace

// Runs in stages: confirm the revision and the project, apply the batch in memory, build package
// and report, then stage and publish. `folder` receives its content only through
// publish_new_directory, so a failure before that leaves no new version.
oxv::Result<Json> patch_existing(const std::filesystem::path& pptx_path, const Json& request, const CancelCheck& cancel,
                                 std::vector<RefusedOp>* refused) {
  oxv::timing::Span span("native.patch_existing");
  // Held until the function returns, so reading the deck, staging and publishing all happen under
  // one hold of the lock.
  OXV_TRY(IoLock lock, IoLock::acquire());
  OXV_TRY_VOID(check_cancelled(cancel));
  // The path is stored as text in the JSON binding and report, which need valid UTF-8.
  if (!oxv::text::is_valid_utf8(pptx_path.native())) return oxv::fail("native_pptx_path_not_utf8");

  OXV_TRY(std::string input, read_bounded(pptx_path, kMaxDeckBytes));
  const std::string input_digest = sha256_hex(input);
  // A request without "expected_sha256" is answered like one with an outdated digest.
  const std::string* expected = nt_text(nt_member(request, "expected_sha256"));
  if (expected == nullptr || *expected != input_digest) return oxv::fail("artifact_revision_conflict");
  OXV_TRY(auto input_entries, validate_package(input));
  OXV_TRY(PptxDocument document, PptxDocument::from_bytes(input));
  OXV_TRY(Json params, read_existing(pptx_path));

  // An absent binding reads as null here and then fails below as a missing project root. The
  // reference points into `params`, which must stay in place while it is used.
  const Json& binding = params["native_pptx_binding"];
  const std::string* root_text = nt_text(nt_member(binding, "project_root"));
  if (root_text == nullptr) return oxv::fail("native_pptx_project_root_missing");
  OXV_TRY(std::filesystem::path root, oxv::fs::canonical(*root_text));
  OXV_TRY(std::filesystem::path deck, oxv::fs::canonical(pptx_path));
  // The deck must lie exactly two levels below the root: /p/version-3-ab/presentation.pptx belongs
  // to /p. Both paths are canonical, so links and ".." do not affect the comparison.
  if (deck.parent_path().parent_path() != root) return oxv::fail("native_pptx_project_binding_conflict");
  OXV_TRY(std::string source, read_bounded(root / "source.pptx", kMaxDeckBytes));
  // The digest of source.pptx ties the folder to the project the binding was made for; a matching
  // path is not enough.
  const std::string* source_digest = nt_text(nt_member(binding, "source_sha256"));
  if (source_digest == nullptr || sha256_hex(source) != *source_digest)
    return oxv::fail("native_pptx_project_binding_conflict");

  const Json* ops = nt_member(request, "ops");
  if (ops == nullptr || !ops->is_array() || ops->empty() || ops->size() > kMaxNativeOps)
    return oxv::fail("native_pptx_ops_required");
  // The id covers the input digest and the operations in their order. The same batch on the same
  // deck always yields the same id, which is what lets a repeat be recognised.
  std::string id_text;
  oxv::json::append_compact(id_text, Json{{"input_sha256", input_digest}, {"ops", *ops}});
  const std::string transaction_id = sha256_hex(id_text);
  const Json* version_value = nt_member(binding, "version");
  const auto previous_version =
      version_value != nullptr && version_value->is_number_integer() ? oxv::json::as_u64(*version_value) : std::nullopt;
  // Version 3 leads to "version-4-" followed by the id; a binding without a usable number starts
  // at 1. Two different batches on one deck share the number but get separate folders.
  const uint64_t version = previous_version ? *previous_version + 1 : 1;
  const std::filesystem::path folder = root / fmt::format("version-{}-{}", version, transaction_id);
  // A repeat is answered here, before anything is applied, and only if the receipt inside the
  // folder matches.
  if (nt_exists_no_follow(folder)) return recover_transaction_receipt(folder, params, input_digest, *ops, transaction_id);

  const Json* manifest_slides = oxv::json::pointer(params, "/slide_object_manifest/slides");
  // Stands in for a missing manifest, so that operations fail one by one as "not found" and are
  // listed as such. It is a named value because a reference to it is passed on.
  const Json no_slides = Json::array();
  std::set<std::string> edited_objects;
  std::set<uint64_t> changed_pages;
  std::vector<RefusedOp> failed;
  for (std::size_t position = 0; position < ops->size(); ++position) {
    auto applied = nt_apply(document, manifest_slides != nullptr ? *manifest_slides : no_slides, position,
                            (*ops)[position], edited_objects, changed_pages, cancel);
    if (applied) continue;
    // A stop asked for is the batch's, not the operation's.
    if (applied.error() == "agent_cancelled") return std::unexpected(applied.error());
    failed.push_back(RefusedOp{position, applied.error()});
  }
  if (!failed.empty()) {
    // Copied out before `failed` is moved into the caller's list, after which its contents can no
    // longer be relied on.
    std::string first = failed.front().reason;
    if (refused != nullptr) *refused = std::move(failed);
    return oxv::fail(std::move(first));
  }

  std::set<std::string> changed;
  // Found by comparing bytes, not by asking which operations ran: an edit that writes the same
  // text leaves no change, and a part altered or added as a side effect is still caught.
  for (const auto& [name, bytes] : document.parts) {
    auto before = input_entries.find(name);
    if (before == input_entries.end() || before->second != bytes) changed.insert(name);
  }
  // With nothing changed the input bytes become the output as they are, and nt_repackage is not
  // called at all.
  std::string output = input;
  if (!changed.empty()) {
    OXV_TRY(output, nt_repackage(input, document, changed));
  }
  const std::string output_digest = sha256_hex(output);

  // Starts from the old binding so that `project_root` and `source_sha256` carry over.
  // `previous_sha256` is later compared by recover_transaction_receipt.
  Json new_binding = binding;
  new_binding["version"] = version;
  new_binding["previous_path"] = pptx_path.string();
  new_binding["previous_sha256"] = input_digest;
  OXV_TRY(Json new_params, build_native_params(document, output_digest, new_binding));

  Json pages = Json::array();
  for (uint64_t page : changed_pages) pages.push_back(page);
  Json report = Json::object();
  report["operation"] = "patch_existing";
  report["transaction_id"] = transaction_id;
  report["input_path"] = pptx_path.string();
  report["input_sha256"] = input_digest;
  report["output_sha256"] = output_digest;
  report["changed_parts"] = Json(std::vector<std::string>(changed.begin(), changed.end()));
  report["changed_pages"] = std::move(pages);
  // Counts input parts that kept their bytes. With 40 input parts, two of them changed and one new
  // part, the result is 38: the new part was never in the input.
  report["untouched_parts_verified"] = input_entries.size() - std::count_if(input_entries.begin(), input_entries.end(),
                                                                            [&](const auto& e) { return changed.contains(e.first); });
  report["structural_readback_verified"] = true;
  report["byte_identical"] = output == input;
  report["applied_ops"] = ops->size();
  // Stored unshortened because recover_transaction_receipt compares it with the operations of a
  // repeated batch.
  report["applied"] = *ops;
  report["visual_accepted"] = false;

  OXV_TRY(Stage stage, Stage::create(root));
  OXV_TRY(Json result, write_version(stage.path(), folder, output, new_params, report));
  // The last point at which a stop takes effect; from the publish on, the batch counts as done.
  OXV_TRY_VOID(check_cancelled(cancel));
  // The edits were computed from the bytes read at the start. If the deck has a different digest
  // now, publishing would build on an outdated revision.
  OXV_TRY(std::string again, read_bounded(pptx_path, kMaxDeckBytes));
  if (sha256_hex(again) != input_digest) return oxv::fail("artifact_revision_conflict");
  if (auto published = publish_new_directory(stage.path(), folder); !published) {
    // The folder was absent earlier, so it appeared in the meantime. Its name holds this
    // transaction's id, so its receipt decides whether it answers this batch.
    if (nt_exists_no_follow(folder)) return recover_transaction_receipt(folder, params, input_digest, *ops, transaction_id);
    return std::unexpected(published.error());
  }
  // Marked only after the publish succeeded; every failing path leaves the stage unmarked.
  stage.published();
  return result;
}

// The folder's name alone proves nothing: the result is given only if the report and the recorded
// params agree with the deck, operations and project of the current call. It only reads.
oxv::Result<Json> recover_transaction_receipt(const std::filesystem::path& version_folder, const Json& current_params,
                                              const std::string& input_digest, const Json& ops,
                                              const std::string& transaction_id) {
  OXV_TRY(Json recorded, read_existing(version_folder / "presentation.pptx"));
  OXV_TRY(std::string text, read_bounded(version_folder / "change-report.json", kMaxSidecarBytes));
  OXV_TRY(Json report, oxv::json::parse(text));
  // An absent or non-string value never matches, so an incomplete receipt ends as a conflict.
  const auto text_is = [](const Json* value, std::string_view expected) {
    const std::string* text = nt_text(value);
    return text != nullptr && *text == expected;
  };
  const Json* recorded_root = oxv::json::pointer(recorded, "/native_pptx_binding/project_root");
  const Json* current_root = oxv::json::pointer(current_params, "/native_pptx_binding/project_root");
  const Json* output = nt_member(report, "output_sha256");
  const Json* applied = nt_member(report, "applied");
  // The order of the conditions matters: each pointer is tested for null, and `pptx_sha256` for
  // presence, before it is read. Comparing the report's output digest with the recorded one ties
  // the two files to each other.
  const bool matches = text_is(nt_member(report, "transaction_id"), transaction_id) &&
                       text_is(nt_member(report, "input_sha256"), input_digest) && applied != nullptr &&
                       *applied == ops && output != nullptr && recorded.contains("pptx_sha256") &&
                       *output == recorded["pptx_sha256"] && recorded_root != nullptr && current_root != nullptr &&
                       *recorded_root == *current_root &&
                       text_is(oxv::json::pointer(recorded, "/native_pptx_binding/previous_sha256"), input_digest);
  if (!matches) return oxv::fail("native_pptx_transaction_receipt_conflict");
  Json result = native_result(version_folder, recorded, report);
  result["recovered_transaction"] = true;
  return result;
}

namespace {

// The placeholder type ("title", "ctrTitle", "subTitle", …) of the shape with id `shape_id` on a slide;
// empty when the shape is no placeholder or is not found.
std::string nt_placeholder_type(std::string_view slide_xml, std::string_view shape_id) {
  // The closing quote is part of the search text, so looking for shape 1 does not stop at id="12".
  const std::string id_attribute = fmt::format("id=\"{}\"", shape_id);
  for (std::size_t at = slide_xml.find("<p:cNvPr "); at != std::string_view::npos; at = slide_xml.find("<p:cNvPr ", at + 1)) {
    const std::size_t tag_end = slide_xml.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::string_view tag = slide_xml.substr(at, tag_end - at);
    const std::size_t id_at = tag.find(id_attribute);
    // The character before must be a blank, so that an attribute whose name merely ends in "id" is
    // not taken. The tag begins with '<', so there is always a character before a match.
    if (id_at == std::string_view::npos || (tag[id_at - 1] != ' ' && tag[id_at - 1] != '\t')) continue;
    // For a text shape the search ends with its own non-visual properties, so the placeholder of a
    // later shape is not read as this one's.
    const std::size_t properties_end = slide_xml.find("</p:nvSpPr>", tag_end);
    const std::string_view properties = slide_xml.substr(tag_end, properties_end == std::string_view::npos
                                                                      ? std::string_view::npos
                                                                      : properties_end - tag_end);
    const std::size_t ph = properties.find("<p:ph");
    if (ph == std::string_view::npos) return {};
    const std::size_t ph_end = properties.find('>', ph);
    const std::string_view ph_tag = properties.substr(ph, ph_end == std::string_view::npos ? std::string_view::npos : ph_end - ph);
    const std::size_t type = ph_tag.find(" type=\"");
    // A placeholder without a type answers "body", which keeps the empty result for shapes without
    // one; only then does object_shown turn to the label.
    if (type == std::string_view::npos) return "body";
    // 7 is the length of the searched ` type="`, so `start` is the first character of the value.
    const std::size_t start = type + 7, end = ph_tag.find('"', start);
    return std::string(ph_tag.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return {};
}

// The object's text now, on one line and shortened, in corner quotes; empty for an empty text.
std::string nt_quoted_text(const Json& object) {
  constexpr std::size_t kShownChars = 16;
  const std::string* text = nt_text(nt_member(object, "text"));
  if (text == nullptr) return {};
  std::string line;
  // Each break or tab becomes one space, so a CR LF pair leaves two.
  for (char c : *text) line += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
  const std::string_view trimmed = oxv::text::trim(line);
  if (trimmed.empty()) return {};
  const std::string_view shown = oxv::text::first_chars(trimmed, kShownChars);
  return "「" + std::string(shown) + (shown.size() < trimmed.size() ? "…" : "") + "」";
}

}  // namespace

std::optional<std::string> object_shown(const Json& params, const Json& op, const PptxDocument* document) {
  const Json* index_value = nt_member(op, "index");
  // A missing or negative index reads as the largest one, past every manifest.
  const uint64_t index = index_value != nullptr && index_value->is_number_integer()
                             ? oxv::json::as_u64(*index_value).value_or(UINT64_MAX)
                             : UINT64_MAX;
  const std::string* object_id = nt_text(nt_member(op, "object_id"));
  const Json* slides = oxv::json::pointer(params, "/slide_object_manifest/slides");
  if (object_id == nullptr || slides == nullptr || !slides->is_array() || index >= slides->size()) return std::nullopt;
  const std::size_t slide = static_cast<std::size_t>(index);
  const Json* objects = nt_member((*slides)[slide], "objects");
  if (objects == nullptr || !objects->is_array()) return std::nullopt;
  for (const Json& object : *objects) {
    const std::string* id = nt_text(nt_member(object, "object_id"));
    if (id == nullptr || *id != *object_id) continue;
    const std::string quoted = nt_quoted_text(object);
    const std::string* role = nt_text(nt_member(object, "role"));
    // Tested first: speaker notes are named as such whatever else the object carries.
    if (role != nullptr && *role == "notes") return "讲稿" + quoted;
    const Json* cell = nt_member(object, "table_cell");
    if (cell != nullptr && cell->is_object()) {
      // Rows and columns are stored from 0 and shown from 1: row 1, column 2 reads as "第 2 行第 3
      // 列". If either is unusable, the cell is named without a position.
      const auto row = oxv::json::as_u64(cell->value("row", Json()));
      const auto column = oxv::json::as_u64(cell->value("column", Json()));
      if (row && column) return fmt::format("表格第 {} 行第 {} 列单元格{}", *row + 1, *column + 1, quoted);
      return "表格单元格" + quoted;
    }
    std::string type;
    const std::string* shape_id = nt_text(nt_member(object, "shape_id"));
    // Without a document, a shape id or readable slide XML the type stays empty and the label
    // decides.
    if (document != nullptr && shape_id != nullptr)
      if (auto xml = document->slide_xml(slide)) type = nt_placeholder_type(*xml, *shape_id);
    const std::string* label = nt_text(nt_member(object, "label"));
    const std::string name = label != nullptr ? oxv::text::ascii_lower(*label) : std::string();
    // Subtitles must be tested before titles, because "subtitle" contains "title" and "副标题"
    // contains "标题". The label counts only when the type is empty: a body placeholder labelled
    // "Title 2" is still shown as body text.
    if (type == "subTitle" || (type.empty() && (name.find("subtitle") != std::string::npos || name.find("副标题") != std::string::npos)))
      return "副标题" + quoted;
    if (type == "title" || type == "ctrTitle" || (type.empty() && (name.find("title") != std::string::npos || name.find("标题") != std::string::npos)))
      return "标题" + quoted;
    return "正文" + quoted;
  }
  return std::nullopt;
}

std::optional<std::string> op_refusal(const Json& params, const Json& op) {
  // An operation the canvas has no capability for is refused whatever object it names: saying that is
  // more use to the caller than the missing member the transaction would stop at first.
  const std::string* name = nt_text(nt_member(op, "op"));
  const Json offered = capabilities();
  // Only a name that is present is judged here; a missing one is left to nt_target, which reports
  // a missing index or object id ahead of it.
  if (name != nullptr && std::find(offered.begin(), offered.end(), Json(*name)) == offered.end())
    return "native_pptx_object_capability_denied";
  const Json* manifest_slides = oxv::json::pointer(params, "/slide_object_manifest/slides");
  // The conditional yields a temporary that ends with this statement, so `target->object` must not
  // be followed afterwards. Only success or the error text is used.
  auto target = nt_target(manifest_slides != nullptr ? *manifest_slides : Json::array(), op);
  if (!target) return target.error();
  return std::nullopt;
}

}  // namespace pptx_gen::native_edit
