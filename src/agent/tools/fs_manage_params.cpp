/*
 * Binds the JSON keys of the file-management tools' arguments to struct members, stating for each
 * key whether it must be present and which value it takes when absent. A deserialize call hands
 * its JSON to oxv::decode, which is given just the type and the arguments, so the keys come from
 * the record_fields overload for that type and the enumeration spellings from enum_words. The
 * tables are function-local statics, built on first use and shared by later calls. Nothing here
 * touches the file system or compares one argument with another.
 */
#include "agent/tools/fs_manage_params.h"

namespace agent::tools::fs_manage {

namespace {
// Refusing unknown keys matters most for the guard flags: a misspelt "dryrun": true fails the
// decode instead of being dropped, which would leave dry_run at false and let the change happen
// for real.
constexpr oxv::RecordPolicy kFsManageStrict{.unknown = oxv::UnknownKeys::kRefuse};
}  // namespace

// The Of tag is unnamed and unread; it just selects the overload. Its template argument lies in
// this namespace, so argument-dependent lookup finds the function from a template elsewhere, and
// it must stay in this namespace.
const oxv::EnumWords<CollisionPolicy>& enum_words(oxv::Of<CollisionPolicy>) {
  using C = CollisionPolicy;
  // These words are what callers write in JSON, so changing one breaks existing calls, while a new
  // enumerator needs its pair here to be reachable by name.
  static const oxv::EnumWords<C> words{
      {C::error, "error"}, {C::skip, "skip"}, {C::overwrite, "overwrite"}, {C::rename, "rename"}};
  return words;
}

// A type of its own rather than a runtime check: "rename" has no entry here, so fs_unarchive has
// no value to decode it to.
const oxv::EnumWords<ExtractCollisionPolicy>& enum_words(oxv::Of<ExtractCollisionPolicy>) {
  using C = ExtractCollisionPolicy;
  static const oxv::EnumWords<C> words{{C::error, "error"}, {C::skip, "skip"}, {C::overwrite, "overwrite"}};
  return words;
}

const oxv::EnumWords<ArchiveCompression>& enum_words(oxv::Of<ArchiveCompression>) {
  using C = ArchiveCompression;
  // Order carries no default here; the fallback to deflate is stated in the ArchiveParams record.
  static const oxv::EnumWords<C> words{{C::deflate, "deflate"}, {C::store, "store"}};
  return words;
}

// Passed to the record by address, so the default string comes from a call. HashParams::algorithm
// has no initializer, so a struct built without decoding holds an empty string, not "sha256".
std::string default_hash_algorithm() { return "sha256"; }
std::string default_zip_format() { return "zip"; }

const oxv::Record<StatParams>& record_fields(oxv::Of<StatParams>) {
  using P = StatParams;
  // The fallbacks repeat the member initializers in the header (false, 8, 10000); change both
  // together, or a decoded struct and a directly built one will differ. The braces give the
  // literals the members' uint64_t type.
  static const oxv::Record<P> record("StatParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::defaulted("summarize", &P::summarize, false),
                                     oxv::defaulted("max_depth", &P::max_depth, uint64_t{8}).usize(),
                                     oxv::defaulted("max_entries", &P::max_entries, uint64_t{10000}).usize());
  return record;
}

const oxv::Record<HashParams>& record_fields(oxv::Of<HashParams>) {
  using P = HashParams;
  static const oxv::Record<P> record("HashParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::defaulted("algorithm", &P::algorithm, &default_hash_algorithm),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<MkdirParams>& record_fields(oxv::Of<MkdirParams>) {
  using P = MkdirParams;
  // {"path": "a/b"} alone decodes to recursive true, collision error and dry_run false. Note that
  // recursive defaults to true here but to false in DeleteParams.
  static const oxv::Record<P> record("MkdirParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::defaulted("recursive", &P::recursive, true),
                                     oxv::defaulted("collision", &P::collision, CollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false));
  return record;
}

// One record serves both copying and moving, so a key added here is accepted by both tools. Equal
// source and destination strings pass.
const oxv::Record<CopyMoveParams>& record_fields(oxv::Of<CopyMoveParams>) {
  using P = CopyMoveParams;
  static const oxv::Record<P> record("CopyMoveParams", kFsManageStrict, oxv::required("source", &P::source),
                                     oxv::required("destination", &P::destination),
                                     oxv::defaulted("collision", &P::collision, CollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<RenameParams>& record_fields(oxv::Of<RenameParams>) {
  using P = RenameParams;
  // new_name is bound as an ordinary string; one holding a separator such as "a/b" is not turned
  // away by this table.
  static const oxv::Record<P> record("RenameParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::required("new_name", &P::new_name),
                                     oxv::defaulted("collision", &P::collision, CollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<DeleteParams>& record_fields(oxv::Of<DeleteParams>) {
  using P = DeleteParams;
  // {"path": "a"} fails even with dry_run true, because confirm_irreversible is missing. Required
  // means present, not true: an explicit false decodes, so the tool has to test the value itself.
  static const oxv::Record<P> record("DeleteParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::defaulted("recursive", &P::recursive, false),
                                     oxv::required("confirm_irreversible", &P::confirm_irreversible),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<TrashParams>& record_fields(oxv::Of<TrashParams>) {
  using P = TrashParams;
  // There is no collision or confirmation key, so sending either is refused as unknown.
  static const oxv::Record<P> record("TrashParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<UntrashParams>& record_fields(oxv::Of<UntrashParams>) {
  using P = UntrashParams;
  // An absent trash_id stays nullopt rather than failing or becoming an empty string, so the tool
  // can tell that no particular id was named.
  static const oxv::Record<P> record("UntrashParams", kFsManageStrict, oxv::required("path", &P::path),
                                     oxv::optional("trash_id", &P::trash_id),
                                     oxv::defaulted("collision", &P::collision, CollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<ArchiveParams>& record_fields(oxv::Of<ArchiveParams>) {
  using P = ArchiveParams;
  // format and compression differ in strictness: format takes any string, whereas compression is
  // limited to the words of its enumeration.
  static const oxv::Record<P> record("ArchiveParams", kFsManageStrict, oxv::required("source", &P::source),
                                     oxv::required("destination", &P::destination),
                                     oxv::defaulted("format", &P::format, &default_zip_format),
                                     oxv::defaulted("compression", &P::compression, ArchiveCompression::deflate),
                                     oxv::defaulted("include_root", &P::include_root, true),
                                     oxv::defaulted("collision", &P::collision, CollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

const oxv::Record<UnarchiveParams>& record_fields(oxv::Of<UnarchiveParams>) {
  using P = UnarchiveParams;
  // The collision key has the same name as in ArchiveParams but the narrower
  // ExtractCollisionPolicy type, so the two records cannot share one value.
  static const oxv::Record<P> record("UnarchiveParams", kFsManageStrict, oxv::required("archive", &P::archive),
                                     oxv::required("destination", &P::destination),
                                     oxv::defaulted("format", &P::format, &default_zip_format),
                                     oxv::defaulted("collision", &P::collision, ExtractCollisionPolicy::error),
                                     oxv::defaulted("dry_run", &P::dry_run, false),
                                     oxv::defaulted("max_entries", &P::max_entries, kDefaultMaxEntries).usize(),
                                     oxv::defaulted("max_bytes", &P::max_bytes, kDefaultMaxBytes));
  return record;
}

// A successful result means the shape is right, not that the numbers are acceptable: max_entries
// 500000 decodes although kMaxEntriesLimit is 100000. Callers must look at the Result before using
// the struct.
oxv::Result<StatParams> StatParams::deserialize(const oxv::Json& args) { return oxv::decode<StatParams>(args); }
oxv::Result<HashParams> HashParams::deserialize(const oxv::Json& args) { return oxv::decode<HashParams>(args); }
oxv::Result<MkdirParams> MkdirParams::deserialize(const oxv::Json& args) { return oxv::decode<MkdirParams>(args); }
oxv::Result<CopyMoveParams> CopyMoveParams::deserialize(const oxv::Json& args) {
  return oxv::decode<CopyMoveParams>(args);
}
oxv::Result<RenameParams> RenameParams::deserialize(const oxv::Json& args) { return oxv::decode<RenameParams>(args); }
oxv::Result<DeleteParams> DeleteParams::deserialize(const oxv::Json& args) { return oxv::decode<DeleteParams>(args); }
oxv::Result<TrashParams> TrashParams::deserialize(const oxv::Json& args) { return oxv::decode<TrashParams>(args); }
oxv::Result<UntrashParams> UntrashParams::deserialize(const oxv::Json& args) {
  return oxv::decode<UntrashParams>(args);
}
oxv::Result<ArchiveParams> ArchiveParams::deserialize(const oxv::Json& args) {
  return oxv::decode<ArchiveParams>(args);
}
oxv::Result<UnarchiveParams> UnarchiveParams::deserialize(const oxv::Json& args) {
  return oxv::decode<UnarchiveParams>(args);
}

}  // namespace agent::tools::fs_manage
