// Turn diffs: line counts and one-hunk patches, the comparison of manifests and of shadow trees, the
// per-file details and the finalizing of a turn.
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/text.h"
#include "run_records/turn_snapshot.h"
#include "run_records/turn_snapshot_engine.h"

namespace run_records::turn_snapshot {

namespace {

// Limit on m * n, the changed middle lines of the old file times those of the new one. A 600 by
// 600 middle needs 360000 cells and is aligned line by line; a 700 by 700 one needs 490000 and
// falls back to deleting the whole middle and inserting the new one.
constexpr std::size_t kMaxDiffCells = 400000;
// Counts script steps, including kept lines inside the changed region, but not the context lines
// around it. It shortens the patch text and leaves the added and deleted counts alone.
constexpr std::size_t kMaxPatchScriptLines = 1200;
// Returned as the error when the two snapshot ids parse to different kinds, since a manifest and a
// tree id have no common form to compare.
constexpr std::string_view kEngineMismatch = "快照引擎类型不匹配，无法跨引擎对比";

// The returned views point into text, so the caller must keep that buffer alive while it uses
// them. A final newline does not open another line: "a\nb\n" and "a\nb" both give two lines, and
// empty text gives none.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Dropping the carriage return makes CRLF and LF versions of a line compare equal. A last line
    // without a newline keeps its '\r', because there it is not part of a line ending.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

uint32_t saturating_u32(std::size_t n) {
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then clamped, so a
// huge total stays at the maximum instead of wrapping round to a small number.
uint32_t add_saturating(uint32_t a, uint32_t b) {
  const uint64_t sum = uint64_t{a} + b;
  return sum > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(sum);
}

// Brings a caller's path to the forward-slash form used for matching, so " docs\a.txt " becomes
// "docs/a.txt". Segments such as "./" or ".." are not resolved.
std::string relative_text(std::string_view path) {
  std::string out(oxv::text::trim(path));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Counts of a file present on one side only.
void count_one_side(office_store::TurnFileChangeSummary& summary, const ManifestFileEntry& entry, bool added) {
  // A blob that cannot be read is treated like binary content: the flag is set and both counts
  // stay zero, so the change is still reported.
  auto bytes = read_cas_blob(entry.sha256);
  if (bytes && !is_binary_content(*bytes)) {
    const uint32_t lines = saturating_u32(split_lines(*bytes).size());
    (added ? summary.added : summary.deleted) = lines;
  } else {
    summary.is_binary = true;
  }
}

// A path in one manifest: the entry it holds, the record of it left out for its size, or neither.
struct ManifestSide {
  // Both pointers refer into the manifest's own maps, so a ManifestSide must not outlive the
  // manifest it was taken from. At most one of them is set.
  const ManifestFileEntry* held = nullptr;
  const UnheldFile* unheld = nullptr;
  bool present() const { return held != nullptr || unheld != nullptr; }
};

ManifestSide side_of(const StoredManifest& manifest, const std::string& path) {
  ManifestSide side;
  // The held files are searched first, so a path found there never reaches the lookup among the
  // left-out ones.
  if (auto it = manifest.files.find(path); it != manifest.files.end()) side.held = &it->second;
  else if (auto left = manifest.unheld.find(path); left != manifest.unheld.end()) side.unheld = &left->second;
  return side;
}

// The manifest holds the path or records it as left out for its size.
bool manifest_names(const std::optional<StoredManifest>& manifest, const std::string& path) {
  return manifest && (manifest->files.contains(path) || manifest->unheld.contains(path));
}

// Gives nothing when there is no manifest, when the path is not held (which includes paths left
// out for their size), or when the blob cannot be read. Callers cannot tell these cases apart.
std::optional<std::string> manifest_blob(const std::optional<StoredManifest>& manifest, const std::string& path) {
  if (!manifest) return std::nullopt;
  auto it = manifest->files.find(path);
  if (it == manifest->files.end()) return std::nullopt;
  auto bytes = read_cas_blob(it->second.sha256);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Counts of a file a shadow tree holds on one side only, as a manifest's are counted.
void count_tree_side(office_store::TurnFileChangeSummary& summary, const engine::ShadowEnv& env, const std::string& tree,
                     const std::string& path, bool added) {
  auto blob = read_git_blob(env.repo, env.workspace, env.object_dir, tree, path);
  if (blob && !is_binary_content(blob->bytes)) {
    (added ? summary.added : summary.deleted) = saturating_u32(split_lines(blob->bytes).size());
  } else {
    summary.is_binary = true;
  }
}

// A manifest that fails to load is treated as if the snapshot had none. For tree snapshots the
// manifest is a supplement, so the tree comparison can go on without it; manifest-only snapshots
// use load_manifest directly and pass the error up.
std::optional<StoredManifest> maybe_manifest(const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto manifest = load_manifest(*id);
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

engine::ShadowEnv shadow_env_for(const std::filesystem::path& workspace, const SnapshotId& start, const SnapshotId& end) {
  // The end snapshot's manifest is preferred for finding the object directory; the start's is used
  // when the end has none, and with neither the resolver receives an empty optional.
  const std::optional<std::string>& manifest = end.manifest_id ? end.manifest_id : start.manifest_id;
  return engine::ShadowEnv{shadow_repo_path(start.workspace_hash), workspace, resolve_git_object_dir(workspace, manifest), true};
}

// Splits git's NUL-separated output, so "M\0a.txt\0" gives "M" and "a.txt". Names may hold tabs or
// newlines, which is why NUL is the separator. Pieces are turned into valid UTF-8 because they end
// up as paths in the summaries.
std::vector<std::string> split_zero(const std::string& bytes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\0', start);
    const std::size_t stop = end == std::string::npos ? bytes.size() : end;
    if (stop > start) pieces.push_back(oxv::text::to_valid_utf8(std::string_view(bytes).substr(start, stop - start)));
    start = stop + 1;
  }
  return pieces;
}

// Builds one entry per path in a sorted map: the name-status run sets the status, the numstat run
// fills in counts, entries touching a manifest are then rewritten, and manifest changes are merged
// last. The order matters, since later steps rely on the statuses set earlier.
oxv::Result<std::vector<office_store::TurnFileChangeSummary>> git_summaries(const std::filesystem::path& workspace,
                                                              const SnapshotId& start, const SnapshotId& end) {
  const engine::ShadowEnv env = shadow_env_for(workspace, start, end);
  std::map<std::string, office_store::TurnFileChangeSummary> entries;
  // Equal tree ids mean equal tree contents, so both git runs can be skipped. The manifests are
  // still compared below, because files kept outside the trees may have changed.
  if (start.tree_id != end.tree_id) {
    auto names = engine::run_git({"diff-tree", "-r", "-M", "--name-status", "-z", start.tree_id, end.tree_id}, env);
    if (!names) return oxv::fail("git diff-tree name-status failed: " + names.error());
    if (names->success()) {
      // Empty pieces are dropped before the walk, so a status and its path(s) sit side by side.
      const std::vector<std::string> pieces = split_zero(names->out);
      for (std::size_t i = 0; i < pieces.size();) {
        const std::string& status = pieces[i];
        // A rename record takes three pieces, such as "R100", the old path and the new path, while
        // other records take two. The entry is keyed by the new path and keeps the old one in
        // old_path.
        if (status.starts_with("R") && i + 2 < pieces.size()) {
          entries[pieces[i + 2]] = office_store::TurnFileChangeSummary{pieces[i + 2], "renamed", pieces[i + 1], 0, 0, false};
          i += 3;
          continue;
        }
        if (i + 1 >= pieces.size()) break;
        // Statuses other than D and A, such as M or a type change T, are reported as modified.
        const std::string kind = status.starts_with("D") ? "deleted" : status.starts_with("A") ? "added" : "modified";
        entries[pieces[i + 1]] = office_store::TurnFileChangeSummary{pieces[i + 1], kind, std::nullopt, 0, 0, false};
        i += 2;
      }
    }
    auto numstat = engine::run_git({"diff-tree", "-r", "-M", "--numstat", "-z", start.tree_id, end.tree_id}, env);
    if (!numstat) return oxv::fail("git diff-tree numstat failed: " + numstat.error());
    if (numstat->success()) {
      const std::vector<std::string> pieces = split_zero(numstat->out);
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        // A normal numstat record is one piece, "3\t1\ta.txt". Pieces without two tabs are not
        // records and are passed over.
        const auto tab1 = piece.find('\t');
        if (tab1 == std::string::npos) continue;
        const auto tab2 = piece.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        const std::string a = piece.substr(0, tab1), d = piece.substr(tab1 + 1, tab2 - tab1 - 1);
        std::string path = piece.substr(tab2 + 1);
        // With -z, a rename leaves the path field empty and puts the old and new names in the next
        // two pieces: "3\t1\t", "old.txt", "new.txt". The new name matches the key used for the
        // rename above, and i skips both names so they are not read as records.
        if (path.empty() && i + 2 < pieces.size()) {
          path = pieces[i + 2];
          i += 2;
        }
        // The "-" that git prints for binary files becomes 0. The limit of ten digits, the length
        // of the largest 32-bit value, keeps the 64-bit accumulation from overflowing.
        auto number = [](const std::string& text) -> uint32_t {
          uint64_t value = 0;
          if (text.empty() || text.size() > 10) return 0;
          for (char c : text) {
            if (c < '0' || c > '9') return 0;
            value = value * 10 + static_cast<uint64_t>(c - '0');
          }
          return value > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(value);
        };
        // try_emplace keeps the status and old path set by the name-status run; the "modified"
        // default applies when that run produced no entry for this path.
        auto [it, inserted] = entries.try_emplace(path, office_store::TurnFileChangeSummary{path, "modified", std::nullopt, 0, 0, false});
        // git prints "-" in place of both counts when it regards a file as binary.
        it->second.is_binary = a == "-" || d == "-";
        it->second.added = number(a);
        it->second.deleted = number(d);
      }
    }
  }
  const std::optional<StoredManifest> before = maybe_manifest(start.manifest_id);
  const std::optional<StoredManifest> after = maybe_manifest(end.manifest_id);
  // A file that grew past the tree's size limit leaves the tree for the supplementary manifest (held
  // there, or recorded as left out), and one that shrank below it comes back: to the trees that is a
  // delete or an add, while the file stayed where it was. Such a change is named as what it is; a side
  // left out for its size has no content to count. None when both sides hold the same bytes: the file
  // only moved between the tree and the manifest.
  auto across = [&](const std::string& path, bool grew) -> std::optional<office_store::TurnFileChangeSummary> {
    // Starts as a binary change without counts and is returned like that whenever either side's
    // content is unavailable or is not text. Here grew means the start tree held the file and the
    // end manifest names it; otherwise the roles are swapped.
    office_store::TurnFileChangeSummary summary{path, "modified", std::nullopt, 0, 0, true};
    const std::optional<std::string> kept = manifest_blob(grew ? after : before, path);
    if (!kept) return summary;
    // Read from the tree that held the file: the start tree if it grew out, the end tree if it
    // came back.
    auto tree_side = read_git_blob(env.repo, env.workspace, env.object_dir, grew ? start.tree_id : end.tree_id, path);
    if (tree_side && tree_side->bytes == *kept) return std::nullopt;
    if (!tree_side || is_binary_content(tree_side->bytes) || is_binary_content(*kept)) return summary;
    // The start content must come first whichever store it is in, or added and deleted would swap.
    // A two-line tree file that gained three lines on its way into the manifest gives 3 added and
    // 0 deleted.
    const LineDiff counts = grew ? line_diff(path, tree_side->bytes, *kept, false)
                                 : line_diff(path, *kept, tree_side->bytes, false);
    summary.is_binary = false;
    summary.added = counts.added;
    summary.deleted = counts.deleted;
    return summary;
  };
  // Changes are collected here and applied after the loop, so entries is not altered while it is
  // being walked. An empty optional asks for the entry to be erased.
  std::map<std::string, std::optional<office_store::TurnFileChangeSummary>> amended;
  for (const auto& [path, summary] : entries) {
    if (summary.status == "deleted" && manifest_names(after, path)) {
      amended[path] = across(path, true);
    } else if (summary.status == "added" && manifest_names(before, path)) {
      amended[path] = across(path, false);
    } else if (summary.status == "renamed" && summary.old_path &&
               (manifest_names(after, *summary.old_path) || manifest_names(before, path))) {
      // Paired as a rename only because the trees lost one name and gained the other: two changes,
      // each either a move between the tree and the manifest or a plain delete (old name) or add.
      auto one_side = [&](const std::string& name, bool old_name) -> std::optional<office_store::TurnFileChangeSummary> {
        // The old name is looked up in the end manifest and the new name in the start manifest,
        // each being the side where the trees no longer or did not yet hold it.
        if (manifest_names(old_name ? after : before, name)) return across(name, old_name);
        office_store::TurnFileChangeSummary change{name, old_name ? "deleted" : "added", std::nullopt, 0, 0, false};
        count_tree_side(change, env, old_name ? start.tree_id : end.tree_id, name, !old_name);
        return change;
      };
      // Say a.txt was paired with b.txt, but a.txt is in the end manifest. Then a.txt gets its own
      // entry, compared across tree and manifest, and the rename entry under b.txt is replaced by
      // an add counted from the end tree.
      amended[*summary.old_path] = one_side(*summary.old_path, true);
      amended[path] = one_side(path, false);
    }
  }
  for (auto& [path, summary] : amended) {
    if (summary) entries.insert_or_assign(path, std::move(*summary));
    else entries.erase(path);
  }
  // Both manifests are needed; against a missing one, every file in the other would look added or
  // deleted.
  if (before && after) {
    for (office_store::TurnFileChangeSummary& summary : diff_manifests(*before, *after)) {
      // try_emplace leaves existing entries alone. A file that grew out of the tree and was
      // compared across both stores stays "modified" and is not overwritten by the "added" the
      // manifests alone would suggest.
      entries.try_emplace(summary.path, std::move(summary));
    }
  }
  std::vector<office_store::TurnFileChangeSummary> out;
  out.reserve(entries.size());
  for (auto& [path, summary] : entries) out.push_back(std::move(summary));
  return out;
}

// A missing side becomes empty text, so an added file's patch is all insertions and a deleted
// file's all deletions.
std::string text_or_empty(const std::optional<std::string>& bytes) {
  return bytes && oxv::text::is_valid_utf8(*bytes) ? *bytes : std::string();
}

}  // namespace

// Strips the lines common to both ends, aligns the middle by longest common subsequence, and takes
// counts and patch from the resulting script. For a, b, c, d against a, x, c, d the prefix is 1
// and the suffix 2, leaving one line on each side: 1 added, 1 deleted.
LineDiff line_diff(std::string_view path, std::string_view before, std::string_view after, bool with_patch) {
  LineDiff out;
  if (before == after) return out;
  const std::vector<std::string_view> a = split_lines(before);
  const std::vector<std::string_view> b = split_lines(after);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may use only lines the prefix left over. For a, a against a, the prefix takes one
  // line and no suffix remains, giving one deletion; without the bound the single line would count
  // twice and n would wrap below zero.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  const std::size_t m = a.size() - prefix - suffix;
  const std::size_t n = b.size() - prefix - suffix;

  // The script: ' ' keep, '-' delete (index into a), '+' insert (index into b).
  struct Step {
    char op;
    std::size_t index;
  };
  std::vector<Step> script;
  // Dividing instead of multiplying avoids overflow in m * n, and the zero tests come first so
  // that m is never a zero divisor.
  const bool fits = m == 0 || n == 0 || (n <= kMaxDiffCells / m);
  if (fits) {
    // The table is bounded by the cell limit, so memory stays small whatever the files are.
    std::vector<uint32_t> table((m + 1) * (n + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> uint32_t& { return table[i * (n + 1) + j]; };
    // at(i, j) is the length of the longest common subsequence of the two middles from lines i and
    // j onward. Filling runs backwards because each cell needs its right, lower and diagonal
    // neighbours; the extra last row and column stay zero as the base case.
    for (std::size_t i = m; i-- > 0;) {
      for (std::size_t j = n; j-- > 0;) {
        at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    std::size_t i = 0, j = 0;
    // Walks forward, keeping equal lines and otherwise stepping towards the longer remaining
    // match. A tie goes to the deletion, so replacing x by y gives "-x" before "+y".
    while (i < m && j < n) {
      if (a[prefix + i] == b[prefix + j]) {
        script.push_back({' ', prefix + i});
        ++i;
        ++j;
      } else if (at(i + 1, j) < at(i, j + 1)) {
        script.push_back({'+', prefix + j++});
      } else {
        script.push_back({'-', prefix + i++});
      }
    }
    while (i < m) script.push_back({'-', prefix + i++});
    while (j < n) script.push_back({'+', prefix + j++});
  } else {
    // Too large to align: the counts are then simply m and n, even if some middle lines are the
    // same on both sides.
    for (std::size_t i = 0; i < m; ++i) script.push_back({'-', prefix + i});
    for (std::size_t j = 0; j < n; ++j) script.push_back({'+', prefix + j});
  }
  std::size_t adds = 0, dels = 0;
  for (const Step& step : script) {
    if (step.op == '+') ++adds;
    if (step.op == '-') ++dels;
  }
  // Taken from the whole script before any patch is written, so the patch limit cannot lower them.
  out.added = saturating_u32(adds);
  out.deleted = saturating_u32(dels);
  if (!with_patch) return out;

  const std::size_t tail = std::min<std::size_t>(suffix, 3);
  // Zero-based index of the first context line, at most three before the change. With prefix 10,
  // suffix 5, m = 1 and n = 2, first is 7, tail 3 and context 6, and the header reads "@@ -8,7
  // +8,8 @@".
  const std::size_t first = prefix >= 3 ? prefix - 3 : 0;
  const std::size_t context = prefix + tail - first;
  std::string& patch = out.patch;
  patch += fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  // Hunk positions count from one, except that an empty file is written as starting at 0.
  patch += fmt::format("@@ -{},{} +{},{} @@\n", a.empty() ? 0 : first + 1, m + context, b.empty() ? 0 : first + 1,
                       n + context);
  for (std::size_t i = first; i < prefix; ++i) patch += fmt::format(" {}\n", a[i]);
  std::size_t written = 0;
  for (const Step& step : script) {
    // The break leaves only this loop, so the trailing context is still written after the marker.
    if (written == kMaxPatchScriptLines) {
      patch += "... (diff truncated)\n";
      break;
    }
    patch.push_back(step.op);
    patch += step.op == '+' ? b[step.index] : a[step.index];
    patch.push_back('\n');
    ++written;
  }
  // These are the first lines of the common suffix, the ones right after the change, and not the
  // last lines of the file.
  for (std::size_t k = 0; k < tail; ++k) patch += fmt::format(" {}\n", a[a.size() - suffix + k]);
  return out;
}

std::optional<std::string> text_preview(const std::optional<std::string>& bytes) {
  // Text over the limit gives no preview at all, not a shortened one. An empty file that counts as
  // text gives an empty string, which differs from no preview.
  if (!bytes || is_binary_content(*bytes) || bytes->size() > kMaxPreviewBytes) return std::nullopt;
  return *bytes;
}

std::vector<office_store::TurnFileChangeSummary> diff_manifests(const StoredManifest& start, const StoredManifest& end) {
  // The union of both sides' paths: a set visits a path once even if both manifests name it, and
  // keeps the result in path order.
  std::set<std::string> paths;
  for (const StoredManifest* manifest : {&start, &end}) {
    for (const auto& [path, entry] : manifest->files) paths.insert(path);
    for (const auto& [path, file] : manifest->unheld) paths.insert(path);
  }
  std::vector<office_store::TurnFileChangeSummary> out;
  for (const std::string& path : paths) {
    const ManifestSide s = side_of(start, path), e = side_of(end, path);
    if (s.unheld || e.unheld) {
      // A file left out for its size has no content to count, but its change is still named.
      if (s.unheld && e.unheld && *s.unheld == *e.unheld) continue;
      // A file held at the start and left out at the end, or the reverse, is present on both sides
      // and so is "modified".
      const char* status = !s.present() ? "added" : !e.present() ? "deleted" : "modified";
      out.push_back(office_store::TurnFileChangeSummary{path, status, std::nullopt, 0, 0, true});
    } else if (!e.held) {
      // Neither side is left out here and the path came from one of the manifests, so with no end
      // entry the start entry must exist and can be dereferenced.
      office_store::TurnFileChangeSummary summary{path, "deleted", std::nullopt, 0, 0, false};
      count_one_side(summary, *s.held, false);
      out.push_back(std::move(summary));
    } else if (!s.held) {
      office_store::TurnFileChangeSummary summary{path, "added", std::nullopt, 0, 0, false};
      count_one_side(summary, *e.held, true);
      out.push_back(std::move(summary));
    } else if (s.held->sha256 != e.held->sha256) {
      // Equal hashes fall through without an entry, so blobs are read only for files whose content
      // differs.
      office_store::TurnFileChangeSummary summary{path, "modified", std::nullopt, 0, 0, false};
      auto before = read_cas_blob(s.held->sha256);
      auto after = read_cas_blob(e.held->sha256);
      if (!before || !after || is_binary_content(*before) || is_binary_content(*after)) {
        summary.is_binary = true;
      } else {
        const LineDiff counts = line_diff(path, *before, *after, false);
        summary.added = counts.added;
        summary.deleted = counts.deleted;
      }
      out.push_back(std::move(summary));
    }
  }
  return out;
}

oxv::Result<std::vector<office_store::TurnFileChangeSummary>> diff_snapshot_summaries(const std::filesystem::path& workspace,
                                                                        std::string_view start_id,
                                                                        std::string_view end_id) {
  // If the workspace cannot be made canonical, the path is used as given. finalize_turn_changes
  // treats the same failure as an error, because it has to capture the directory.
  const std::filesystem::path root = engine::canonical_workspace(workspace).value_or(workspace);
  OXV_TRY(const SnapshotId start, parse_snapshot_id(start_id));
  OXV_TRY(const SnapshotId end, parse_snapshot_id(end_id));
  if (start.kind != end.kind) return oxv::fail(std::string(kEngineMismatch));
  if (start.kind == SnapshotId::Kind::cas) {
    // A manifest snapshot has no other source of content, so a failed load ends the comparison.
    // The dereference relies on a parsed id of this kind carrying a manifest id.
    OXV_TRY(const StoredManifest before, load_manifest(*start.manifest_id));
    OXV_TRY(const StoredManifest after, load_manifest(*end.manifest_id));
    return diff_manifests(before, after);
  }
  return git_summaries(root, start, end);
}

oxv::Result<std::vector<TurnFileDiffDetail>> diff_snapshot_details(const std::filesystem::path& workspace,
                                                                   std::string_view start_id,
                                                                   std::string_view end_id,
                                                                   const std::optional<std::string>& path) {
  const std::filesystem::path root = engine::canonical_workspace(workspace).value_or(workspace);
  // This also checks that both ids are of the same kind, so the code below may decide by
  // start.kind alone.
  OXV_TRY(const std::vector<office_store::TurnFileChangeSummary> summaries, diff_snapshot_summaries(root, start_id, end_id));
  OXV_TRY(const SnapshotId start, parse_snapshot_id(start_id));
  OXV_TRY(const SnapshotId end, parse_snapshot_id(end_id));
  std::optional<std::string> filter;
  if (path) {
    // A path that is blank after trimming sets no filter, and details for all changed files are
    // returned.
    if (std::string wanted = relative_text(*path); !wanted.empty()) filter = std::move(wanted);
  }
  const bool cas = start.kind == SnapshotId::Kind::cas;
  std::optional<StoredManifest> before_manifest, after_manifest;
  std::optional<engine::ShadowEnv> env;
  if (cas) {
    OXV_TRY(before_manifest, load_manifest(*start.manifest_id));
    OXV_TRY(after_manifest, load_manifest(*end.manifest_id));
  } else {
    env = shadow_env_for(root, start, end);
    before_manifest = maybe_manifest(start.manifest_id);
    after_manifest = maybe_manifest(end.manifest_id);
  }

  std::vector<TurnFileDiffDetail> out;
  for (const office_store::TurnFileChangeSummary& summary : summaries) {
    // The match is exact and on the current path, so asking for the old name of a renamed file
    // finds nothing.
    if (filter && summary.path != *filter) continue;
    std::optional<std::string> before, after;
    bool from_manifest = false;  // git's patch covers only what both trees hold
    if (cas) {
      before = manifest_blob(before_manifest, summary.path);
      after = manifest_blob(after_manifest, summary.path);
    } else {
      // The start tree knows a renamed file by its old name. When a tree has no such blob, the
      // supplementary manifest is tried next, since files too large for the tree may be held
      // there.
      const std::string& old_path = summary.old_path ? *summary.old_path : summary.path;
      if (auto blob = read_git_blob(env->repo, root, env->object_dir, start.tree_id, old_path)) {
        before = std::move(blob->bytes);
      } else if ((before = manifest_blob(before_manifest, summary.path))) {
        from_manifest = true;
      }
      if (auto blob = read_git_blob(env->repo, root, env->object_dir, end.tree_id, summary.path)) {
        after = std::move(blob->bytes);
      } else if ((after = manifest_blob(after_manifest, summary.path))) {
        from_manifest = true;
      }
    }
    TurnFileDiffDetail detail{summary, std::string(), std::nullopt, std::nullopt};
    if (!summary.is_binary) {
      if (cas) {
        detail.patch = line_diff(summary.path, text_or_empty(before), text_or_empty(after), true).patch;
      } else if (!from_manifest) {
        auto diff = engine::run_git(
            {"diff-tree", "-r", "-M", "-p", "--unified=3", start.tree_id, end.tree_id, "--", summary.path}, *env);
        if (diff && diff->success() && !diff->out.empty()) {
          const std::string text = oxv::text::to_valid_utf8(diff->out);
          // Drops whatever git printed ahead of the first file header.
          const auto at = text.find("diff --git ");
          detail.patch = at == std::string::npos ? text : text.substr(at);
        }
      }
      // Covers tree snapshots where a side came from a manifest or git gave no patch. Both sides
      // must be present and valid UTF-8; otherwise the patch stays empty.
      if (!cas && detail.patch.empty() && before && after && oxv::text::is_valid_utf8(*before) &&
          oxv::text::is_valid_utf8(*after))
        detail.patch = line_diff(summary.path, *before, *after, true).patch;
    }
    // Previews are decided for each side on its own, so one can be present while the other is
    // missing.
    detail.before_text = text_preview(before);
    detail.after_text = text_preview(after);
    out.push_back(std::move(detail));
  }
  return out;
}

oxv::Json to_json_value(const TurnFileDiffDetail& detail) {
  oxv::Json out = oxv::Json::object();
  out["path"] = detail.summary.path;
  out["status"] = detail.summary.status;
  // Optional fields are left out of the object when unset and are not written as null, so readers
  // must test for the key.
  if (detail.summary.old_path) out["old_path"] = *detail.summary.old_path;
  out["added"] = detail.summary.added;
  out["deleted"] = detail.summary.deleted;
  out["is_binary"] = detail.summary.is_binary;
  out["patch"] = detail.patch;
  if (detail.before_text) out["before_text"] = *detail.before_text;
  if (detail.after_text) out["after_text"] = *detail.after_text;
  return out;
}

oxv::Json to_json_value(const TurnDeliverableSummary& deliverable) {
  oxv::Json out = oxv::Json::object();
  out["path"] = deliverable.path;
  out["abs_path"] = deliverable.abs_path;
  out["ext"] = deliverable.ext;
  out["size_bytes"] = deliverable.size_bytes;
  out["status"] = deliverable.status;
  return out;
}

oxv::Result<TurnChanges> finalize_turn_changes(const std::filesystem::path& workspace,
                                               const std::optional<TurnSnapshotRef>& start) {
  TurnChanges changes;
  // Without a start snapshot there is nothing to compare with, so an empty result is returned as
  // success and no end snapshot is captured.
  if (!start) return changes;
  OXV_TRY(const std::filesystem::path root, engine::canonical_workspace(workspace));
  OXV_TRY(TurnSnapshotRef end, capture_workspace_snapshot(root));
  OXV_TRY(changes.changed_files, diff_snapshot_summaries(root, start->id, end.id));
  for (const office_store::TurnFileChangeSummary& summary : changes.changed_files) {
    changes.total_added = add_saturating(changes.total_added, summary.added);
    changes.total_deleted = add_saturating(changes.total_deleted, summary.deleted);
    // Deleted files count towards the totals above but cannot be deliverables.
    if (summary.status == "deleted") continue;
    std::string ext = std::filesystem::path(summary.path).extension().string();
    // extension() includes the dot, so "Report.PDF" goes from ".PDF" to "PDF" and then "pdf"
    // before the lookup.
    if (!ext.empty()) ext.erase(0, 1);
    ext = oxv::text::ascii_lower(ext);
    if (!is_snapshot_media_ext(ext)) continue;
    const std::filesystem::path abs = root / summary.path;
    struct stat st{};
    // The size comes from the file on disk at this moment, not from the snapshot. If stat fails
    // the deliverable is still listed, with size 0.
    const uint64_t size = ::stat(abs.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    changes.deliverables.push_back(TurnDeliverableSummary{summary.path, abs.string(), ext, size, summary.status});
  }
  changes.start_snapshot = start;
  // Moved last because end.id is needed for the comparison above.
  changes.end_snapshot = std::move(end);
  return changes;
}

}  // namespace run_records::turn_snapshot
