// The strict argument records of the file-management tools: defaults, the object and array forms, the
// first fault reported in order, unknown keys, enumerations in string and map form, and value kinds.
#include "agent/tools/fs_manage_params.h"

#include <gtest/gtest.h>

#include "agent/tools/tool_args.h"

namespace {

namespace fm = agent::tools::fs_manage;
using agent::tools::decode_tool_args;

oxv::Json fmp_json(std::string_view text) { return oxv::json::parse(text).value(); }

// The tool's message for arguments, or "<ok>".
template <class P>
std::string fmp_error(std::string_view args) {
  auto decoded = decode_tool_args<P>(fmp_json(args));
  return decoded ? "<ok>" : decoded.error().message;
}

TEST(FsManageParams, Defaults) {
  const auto hash = fm::HashParams::deserialize(fmp_json(R"({"path":"a"})")).value();
  EXPECT_EQ(hash.algorithm, "sha256");
  EXPECT_EQ(hash.max_entries, 20000u);
  EXPECT_EQ(hash.max_bytes, 107374182400ull);
  const auto hash_array = fm::HashParams::deserialize(fmp_json(R"(["a"])")).value();
  EXPECT_EQ(hash_array.algorithm, "sha256");
  EXPECT_EQ(hash_array.max_bytes, 107374182400ull);

  const auto stat = fm::StatParams::deserialize(fmp_json(R"({"path":"a"})")).value();
  EXPECT_FALSE(stat.summarize);
  EXPECT_EQ(stat.max_depth, 8u);
  EXPECT_EQ(stat.max_entries, 10000u);

  EXPECT_TRUE(fm::MkdirParams::deserialize(fmp_json(R"({"path":"a"})")).value().recursive);

  const auto archive = fm::ArchiveParams::deserialize(fmp_json(R"({"source":"s","destination":"d"})")).value();
  EXPECT_EQ(archive.format, "zip");
  EXPECT_EQ(archive.compression, fm::ArchiveCompression::deflate);
  EXPECT_TRUE(archive.include_root);
  EXPECT_EQ(archive.collision, fm::CollisionPolicy::error);
  EXPECT_FALSE(archive.dry_run);

  const auto unarchive = fm::UnarchiveParams::deserialize(fmp_json(R"({"archive":"a","destination":"d"})")).value();
  EXPECT_EQ(unarchive.format, "zip");
  EXPECT_EQ(unarchive.collision, fm::ExtractCollisionPolicy::error);

  const auto untrash = fm::UntrashParams::deserialize(fmp_json(R"({"path":"p","trash_id":null})")).value();
  EXPECT_FALSE(untrash.trash_id.has_value());
  const auto with_id = fm::UntrashParams::deserialize(fmp_json(R"(["p","t1","skip"])")).value();
  EXPECT_EQ(with_id.trash_id, "t1");
  EXPECT_EQ(with_id.collision, fm::CollisionPolicy::skip);

  // Values are not range-checked here: the tools apply their bounds afterwards.
  const auto bounds = fm::CopyMoveParams::deserialize(
      fmp_json(R"({"source":"s","destination":"d","max_entries":0,"max_bytes":18446744073709551615})")).value();
  EXPECT_EQ(bounds.max_entries, 0u);
  EXPECT_EQ(bounds.max_bytes, UINT64_MAX);

  const auto collision = fm::MkdirParams::deserialize(fmp_json(R"({"path":"a","collision":{"skip":null}})")).value();
  EXPECT_EQ(collision.collision, fm::CollisionPolicy::skip);
}

TEST(FsManageParams, RefusesWithTheDecoderMessage) {
  const std::string trash_keys = "one of `path`, `dry_run`, `max_entries`, `max_bytes`";
  const std::string collisions = "one of `error`, `skip`, `overwrite`, `rename`";
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"empty array", fmp_error<fm::HashParams>("[]"),
       "参数无效：invalid length 0, expected struct HashParams with 4 elements"},
      {"five elements", fmp_error<fm::HashParams>(R"(["a","sha256",1,2,3])"),
       "参数无效：invalid length 5, expected fewer elements in array"},
      {"delete without confirm", fmp_error<fm::DeleteParams>(R"({"path":"a"})"),
       "参数无效：missing field `confirm_irreversible`"},
      {"delete confirm false", fmp_error<fm::DeleteParams>(R"({"path":"a","confirm_irreversible":false})"), "<ok>"},
      {"delete array short", fmp_error<fm::DeleteParams>(R"(["a",true])"),
       "参数无效：invalid length 2, expected struct DeleteParams with 6 elements"},
      {"copy empty", fmp_error<fm::CopyMoveParams>("{}"), "参数无效：missing field `source`"},
      {"archive empty", fmp_error<fm::ArchiveParams>("{}"), "参数无效：missing field `source`"},
      {"unarchive empty", fmp_error<fm::UnarchiveParams>("{}"), "参数无效：missing field `archive`"},
      {"stat empty", fmp_error<fm::StatParams>("{}"), "参数无效：missing field `path`"},
      {"rename only path", fmp_error<fm::RenameParams>(R"({"path":"a"})"), "参数无效：missing field `new_name`"},
      {"rename only new_name", fmp_error<fm::RenameParams>(R"({"new_name":"b"})"), "参数无效：missing field `path`"},
      {"rename neither", fmp_error<fm::RenameParams>("{}"), "参数无效：missing field `path`"},
      {"unknown key", fmp_error<fm::TrashParams>(R"({"path":"a","force":true})"),
       "参数无效：unknown field `force`, expected " + trash_keys},
      {"capital key", fmp_error<fm::TrashParams>(R"({"Path":"a"})"),
       "参数无效：unknown field `Path`, expected " + trash_keys},
      {"collision case", fmp_error<fm::MkdirParams>(R"({"path":"a","collision":"Rename"})"),
       "参数无效：unknown variant `Rename`, expected " + collisions},
      {"extract rename", fmp_error<fm::UnarchiveParams>(R"({"archive":"a","destination":"d","collision":"rename"})"),
       "参数无效：unknown variant `rename`, expected one of `error`, `skip`, `overwrite`"},
      {"compression zip", fmp_error<fm::ArchiveParams>(R"({"source":"s","destination":"d","compression":"zip"})"),
       "参数无效：unknown variant `zip`, expected `deflate` or `store`"},
      {"empty map", fmp_error<fm::MkdirParams>(R"({"path":"a","collision":{}})"),
       "参数无效：invalid value: map, expected map with a single key"},
      {"two keys", fmp_error<fm::MkdirParams>(R"({"path":"a","collision":{"skip":null,"error":null}})"),
       "参数无效：invalid value: map, expected map with a single key"},
      {"collision number", fmp_error<fm::MkdirParams>(R"({"path":"a","collision":1})"),
       "参数无效：invalid type: integer `1`, expected string or map"},
      {"collision null", fmp_error<fm::MkdirParams>(R"({"path":"a","collision":null})"),
       "参数无效：invalid type: null, expected string or map"},
      {"flag as text", fmp_error<fm::TrashParams>(R"({"path":"a","dry_run":"true"})"),
       "参数无效：invalid type: string \"true\", expected a boolean"},
      {"path number", fmp_error<fm::TrashParams>(R"({"path":5})"), "参数无效：invalid type: integer `5`, expected a string"},
      {"path null", fmp_error<fm::TrashParams>(R"({"path":null})"), "参数无效：invalid type: null, expected a string"},
      {"trash_id number", fmp_error<fm::UntrashParams>(R"({"path":"a","trash_id":3})"),
       "参数无效：invalid type: integer `3`, expected a string"},
      {"negative count", fmp_error<fm::TrashParams>(R"({"path":"a","max_entries":-1})"),
       "参数无效：invalid value: integer `-1`, expected usize"},
      {"fraction count", fmp_error<fm::TrashParams>(R"({"path":"a","max_entries":1.5})"),
       "参数无效：invalid type: floating point `1.5`, expected usize"},
      {"whole float", fmp_error<fm::TrashParams>(R"({"path":"a","max_bytes":5.0})"),
       "参数无效：invalid type: floating point `5.0`, expected u64"},
      {"null record", fmp_error<fm::StatParams>("null"), "参数无效：invalid type: null, expected struct StatParams"},
      {"array null element", fmp_error<fm::TrashParams>(R"(["a",null])"),
       "参数无效：invalid type: null, expected a boolean"},
      {"unknown before missing", fmp_error<fm::RenameParams>(R"({"zzz":1})"),
       "参数无效：unknown field `zzz`, expected one of `path`, `new_name`, `collision`, `dry_run`, `max_entries`, "
       "`max_bytes`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
