#include "pptd/workbench.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <stdexcept>

#include "pptd_fixture.h"
#include "support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using oxv::Json;
using pptd::PptdChange;
using pptd_test::kPage;

const std::string kTwoPages = "version: v2\npages:\n  - pages/p1.page\n  - pages/p2.page\n";

PptdChange pptd_write_change(std::string path, std::string content) { return {std::move(path), std::nullopt, std::move(content)}; }
PptdChange pptd_delete_change(std::string path) { return {std::move(path), std::string("delete"), std::nullopt}; }

std::vector<std::string> save_keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

struct SavedDeck {
  oxv::testing::TempHome home;
  fs::path root = pptd_test::write_project(home, kTwoPages, {{"pages/p1.page", kPage}, {"pages/p2.page", kPage}});
  fs::path main = root / "presentation.pptd";
  std::string revision() { return pptd::read_slides_deck(root).value().revision; }
};

TEST(PptdSave, PlainSaveStates) {
  SavedDeck d;
  auto empty = pptd::save_slides_deck(d.root, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(oxv::json::compact(*empty), R"({"ok":true,"saveState":"saved","written":0,"failed":0,"failures":[],"skipped":0})");

  auto saved = pptd::save_slides_deck(d.root, {pptd_write_change("new/dir/x.page", "abc"), pptd_delete_change("missing.page")});
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["saveState"], "saved");
  EXPECT_EQ((*saved)["written"], 2);
  EXPECT_EQ(oxv::testing::read_file(d.root / "new" / "dir" / "x.page"), "abc");

  std::vector<PptdChange> many(2001, pptd_write_change("a.page", ""));
  EXPECT_EQ(pptd::save_slides_deck(d.root, many).error(), "PPTD 一次最多保存 2000 个文件变更");
  EXPECT_EQ(pptd::save_slides_deck(d.root, {pptd_write_change("first.page", "1"), {"x.page", std::string("rename"), {}}}).error(),
            "不支持的 PPTD 变更操作：rename");
  EXPECT_FALSE(fs::exists(d.root / "first.page"));
  EXPECT_EQ(pptd::save_slides_deck(d.root, {pptd_write_change("big.page", std::string(20971521, 'a'))}).error(),
            "文件超过 20 MB 限制：big.page");
  std::vector<PptdChange> heavy(7, pptd_write_change("h.page", std::string(20971520, 'a')));
  EXPECT_EQ(pptd::save_slides_deck(d.root, heavy).error(), "PPTD 单批保存原文总量超过 128 MB 限制");
  for (std::string bad : {"../out.page", "/etc/x.page", "  ", "C:\\x"}) {
    EXPECT_EQ(pptd::save_slides_deck(d.root, {pptd_write_change(bad, "x")}).error(), "变更路径必须是项目目录内的相对路径：" + bad);
  }
  fs::create_symlink(d.home.root(), d.root / "escape");
  EXPECT_NE(pptd::save_slides_deck(d.root, {pptd_write_change("escape/x.page", "x")}).error().find("路径超出工作区范围"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(d.home.root() / "x.page"));
  EXPECT_EQ(pptd::save_slides_deck(d.root / "nope", {}).error(), "PPTD basePath 必须是已存在的项目目录");
}

TEST(PptdSave, FailuresArePartialAndNothingIsUndone) {
  SavedDeck d;
  fs::create_directories(d.root / "locked");
  // As nobody, so the folder's permission bits stop the write even when the tests run as root.
  const std::string out = oxv::testing::run_in_child(
      [&] {
        chmod((d.root / "locked").c_str(), 0500);
        auto partial = pptd::save_slides_deck(
            d.root, {pptd_write_change("a.page", "a"), pptd_write_change("locked/b.page", "b"), pptd_write_change("c.page", "c")});
        auto failed = pptd::save_slides_deck(d.root, {pptd_write_change("locked/b.page", "b"), pptd_write_change("locked/c.page", "c")});
        if (!partial || !failed) return std::string("error");
        return oxv::json::compact(*partial) + "\n" + oxv::json::compact(*failed);
      },
      true, d.home.root());
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  const Json partial = Json::parse(out.substr(0, newline));
  const Json failed = Json::parse(out.substr(newline + 1));
  EXPECT_EQ(partial["saveState"], "partial");
  EXPECT_EQ(partial["ok"], false);
  EXPECT_EQ(partial["written"], 2);
  EXPECT_EQ(partial["failed"], 1);
  EXPECT_EQ(partial["skipped"], 0);
  EXPECT_EQ(partial["failures"][0]["path"], (fs::canonical(d.root) / "locked" / "b.page").string());
  EXPECT_EQ(partial["failures"][0]["reason"].get<std::string>().rfind("创建临时文件失败：", 0), 0u) << partial;
  EXPECT_EQ(oxv::testing::read_file(d.root / "c.page"), "c");
  EXPECT_EQ(save_keys(failed), (std::vector<std::string>{"ok", "saveState", "written", "failed", "failures", "skipped", "reason"}));
  EXPECT_EQ(failed["saveState"], "failed");
  EXPECT_EQ(failed["reason"], "write-error");
  EXPECT_EQ(failed["skipped"], 0);
}

TEST(PptdSave, RevisionCheckedSaves) {
  SavedDeck d;
  const std::string first = d.revision();
  auto conflict = pptd::save_slides_deck_if_current(d.root, d.main, "", {pptd_write_change("pages/p1.page", "x")});
  ASSERT_TRUE(conflict);
  EXPECT_EQ(oxv::json::compact(*conflict), R"({"ok":false,"saveState":"conflict","reason":"revision-conflict","written":0,"failed":0,"skipped":1,"revision":")" + first + R"("})");

  const std::string three = kTwoPages + "  - pages/p3.page\n";
  auto saved = pptd::save_slides_deck_if_current(d.root, d.root, first,
                                                 {pptd_write_change("presentation.pptd", three), pptd_write_change("pages/p3.page", kPage)});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(save_keys(*saved), (std::vector<std::string>{"ok", "saveState", "written", "failed", "failures", "skipped", "revision"}));
  EXPECT_EQ((*saved)["saveState"], "saved");
  EXPECT_EQ((*saved)["revision"], d.revision());
  EXPECT_NE(d.revision(), first);

  auto stale = pptd::save_slides_deck_if_current(d.root, d.main, first, {pptd_write_change("pages/p1.page", "x")});
  EXPECT_EQ((*stale)["saveState"], "conflict");
  EXPECT_EQ(oxv::testing::read_file(d.root / "pages" / "p1.page"), kPage);

  const std::string current = d.revision();
  oxv::testing::write_file(d.root / "pages" / "unlisted.page", kPage);
  struct Case {
    std::vector<PptdChange> changes;
    std::string error;
  } cases[] = {
      {{pptd_write_change("pages/unlisted.page", "x")}, "版本保存只允许修改当前主文件、已列页面及新清单中的新增页面：pages/unlisted.page"},
      {{pptd_write_change("presentation.pptd", three + "  - pages/unlisted.page\n"), pptd_write_change("pages/unlisted.page", kPage)},
       "版本保存只允许修改当前主文件、已列页面及新清单中的新增页面：pages/unlisted.page"},
      {{pptd_delete_change("pages/p2.page")}, "不能删除新清单仍引用的页面"},
      {{pptd_write_change("pages/p1.page", "a"), pptd_write_change("./pages/p1.page", "b")}, "同批保存不能重复修改同一文件"},
      {{pptd_delete_change("presentation.pptd")}, "版本保存不能删除 PPTD 主入口"},
      {{pptd_write_change("presentation.pptd", "a: [")}, "新主文件无法解析"},
      {{pptd_write_change("presentation.pptd", "version: v2\n")}, "新主文件页面清单无效"},
      {{pptd_write_change("presentation.pptd", "pages: [../x.page]\n")}, "新页面必须是项目内相对 .page 路径"},
      {{pptd_write_change("presentation.pptd", "pages: [a.page, ./a.page]\n")}, "新页面清单包含重复文件"},
      {{pptd_write_change("../x.page", "x")}, "变更路径必须是项目内相对路径"},
  };
  for (const auto& c : cases) {
    auto result = pptd::save_slides_deck_if_current(d.root, d.main, current, c.changes);
    ASSERT_FALSE(result) << c.error << " " << *result;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(d.revision(), current);
  EXPECT_EQ(pptd::save_slides_deck_if_current(d.home.root(), d.main, current, {}).error(), "保存入口不属于当前 PPTD 项目");

  // Dropping a page from the list in the same batch that deletes it succeeds.
  auto dropped = pptd::save_slides_deck_if_current(
      d.root, d.main, current, {pptd_write_change("presentation.pptd", "version: v2\npages: [pages/p1.page]\n"), pptd_delete_change("pages/p2.page")});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ((*dropped)["saveState"], "saved");
  EXPECT_FALSE(fs::exists(d.root / "pages" / "p2.page"));

  auto broken = pptd::save_slides_deck_if_current(d.root, d.main, d.revision(),
                                                  {pptd_write_change("presentation.pptd", "version: v2\npages: [pages/gone.page]\n")});
  ASSERT_TRUE(broken);
  EXPECT_EQ((*broken)["ok"], false);
  EXPECT_EQ((*broken)["saveState"], "invalid_project");
  EXPECT_EQ((*broken)["reason"].get<std::string>().rfind("文件不存在或无法访问：pages/gone.page", 0), 0u);
}

TEST(PptdSave, PoisonedLockRefusesReadsAndSaves) {
  SavedDeck d;
  // Poisoning is process-wide and permanent, so this test runs in a child.
  const pid_t child = fork();
  if (child == 0) {
    try {
      auto guard = pptd::deck_lock().lock();
      throw std::runtime_error("holder crashed");
    } catch (const std::exception&) {
    }
    const bool ok = pptd::read_slides_deck(d.root).error() == "PPTD 项目锁不可用" &&
                    pptd::save_slides_deck(d.root, {}).error() == "PPTD 项目锁不可用" &&
                    pptd::save_slides_deck_if_current(d.root, d.main, "x", {}).error() == "PPTD 项目锁不可用";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
