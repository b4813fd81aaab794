#include "common/command_sandbox.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include "common/fs.h"
#include "common/namespace_holder.h"
#include "common/process.h"
#include "common/settings.h"

#include <fmt/format.h>

namespace oxv::process {
namespace {

namespace stdfs = std::filesystem;

// The plan in force and the holder made for it. A replaced holder's descriptors close only when the
// last confined start that took them has forked.
struct Sandbox {
  std::mutex mutex;
  std::optional<SandboxPlan> plan;  // canonical paths
  bool attempted = false;
  std::string failure;
  std::shared_ptr<HolderHandles> holder;
  std::shared_ptr<const SandboxJoin> join;
  std::mutex sweep;
  std::function<void(std::string_view)> refused;  // told when a configured namespace cannot be made
};

Sandbox& sandbox() {
  static auto* state = new Sandbox;  // never destroyed: children may be released at exit
  return *state;
}

std::shared_ptr<HolderHandles> sandbox_holder(HolderHandles handles) {
  return std::shared_ptr<HolderHandles>(new HolderHandles(handles), [](HolderHandles* owned) {
    stop_namespace_holder(*owned);
    delete owned;
  });
}

// A path as the kernel resolves it, its missing tail folded on lexically; the path itself, normalised,
// when even that fails.
stdfs::path sandbox_canonical(const stdfs::path& path) {
  auto canonical = oxv::fs::canonical_lenient(path);
  return canonical ? *canonical : oxv::fs::normalize_lexical(path);
}

// The folders above the hidden ones, each once, parents before the folders inside them; the root has no
// name to change and is left out.
std::vector<stdfs::path> sandbox_pins(const std::vector<stdfs::path>& hidden) {
  std::vector<stdfs::path> pins;
  for (const auto& folder : hidden) {
    if (!folder.is_absolute()) continue;
    for (stdfs::path above = folder.parent_path(); above.has_relative_path(); above = above.parent_path())
      if (std::find(pins.begin(), pins.end(), above) == pins.end()) pins.push_back(above);
  }
  std::stable_sort(pins.begin(), pins.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return std::distance(a.begin(), a.end()) < std::distance(b.begin(), b.end());
  });
  return pins;
}

// Makes the holder when there is a plan and none was tried, or when the one made has ended; the caller
// holds the lock.
void sandbox_ensure(Sandbox& state) {
  bool lost = false;
  if (state.holder && !namespace_holder_alive(*state.holder)) {
    // Ended from outside: the kernel ended every command in the namespace with it, and no process can
    // join it any more. The old handles go (what is left of the holder is reaped once no start holds
    // them) and a new holder is made for the plan in force.
    state.holder.reset();
    state.join.reset();
    state.attempted = false;
    lost = true;
  }
  if (!state.plan || state.attempted) return;
  state.attempted = true;
  HolderPlan plan;
  plan.user_namespace = namespaces_need_user_namespace();
  plan.pinned = state.plan->pinned;
  for (const auto& path : state.plan->guarded) {
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(path, ec))) plan.guarded.push_back(path);
  }
  plan.hidden = state.plan->hidden;
  for (const auto& path : state.plan->read_only) {
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(path, ec))) plan.read_only.push_back(path);
  }
  for (const auto& path : state.plan->writable) {
    std::error_code ec;
    if (stdfs::is_directory(stdfs::symlink_status(path, ec))) plan.writable.push_back(path);
  }
  auto started = start_namespace_holder(plan);
  if (!started) {
    state.failure = lost ? "the namespace's holder ended and a new one could not be made: " + started.error()
                         : started.error();
    // Before the confined start that asked runs without the namespace.
    if (state.refused) state.refused(state.failure);
    return;
  }
  state.holder = sandbox_holder(*started);
  // The descriptors belong to the holder's handles: a start that took them keeps the holder's handles
  // (and so the descriptors) alive until it has forked, even if the plan changes meanwhile.
  struct Held {
    std::shared_ptr<HolderHandles> holder;
    SandboxJoin join;
  };
  auto held = std::make_shared<Held>(Held{state.holder, {started->user_ns, started->mount_ns, started->pid_ns}});
  state.join = std::shared_ptr<const SandboxJoin>(held, &held->join);
}

}  // namespace

void configure_command_sandbox(SandboxPlan plan) {
  for (auto& path : plan.hidden) {
    std::error_code ec;
    stdfs::create_directories(path, ec);
    path = sandbox_canonical(path);
  }
  for (auto& path : plan.read_only) path = sandbox_canonical(path);
  for (auto& path : plan.guarded) path = sandbox_canonical(path);
  for (auto& path : plan.writable) path = sandbox_canonical(path);
  plan.pinned = sandbox_pins(plan.hidden);
  Sandbox& state = sandbox();
  std::lock_guard lock(state.mutex);
  if (state.plan == plan) return;
  state.plan = std::move(plan);
  state.attempted = false;
  state.failure.clear();
  state.holder.reset();
  state.join.reset();
}

void on_command_sandbox_refused(std::function<void(std::string_view reason)> observer) {
  Sandbox& state = sandbox();
  std::lock_guard lock(state.mutex);
  state.refused = std::move(observer);
}

SandboxPlan default_sandbox_plan(const ProgramFolders& own) {
  SandboxPlan plan;
  // Every instance's private areas, wherever its environment put them: another instance of the account
  // started with another TMPDIR or XDG_RUNTIME_DIR keeps its prepared office profiles and version caches
  // where this one's commands would otherwise write them.
  plan.hidden = oxv::fs::instances_roots();
  for (const auto& root : plan.hidden) plan.guarded.push_back(root.parent_path());
  plan.hidden.insert(plan.hidden.end(), own.hidden.begin(), own.hidden.end());
  for (const char* folder : {"/usr", "/etc", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt"})
    plan.read_only.emplace_back(folder);
  std::error_code ec;
  const stdfs::path program = stdfs::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) {
    const stdfs::path folder = program.parent_path();
    plan.read_only.push_back(folder);
    // The program's tool packs: beside it, and in the resources folder beside its folder (an application
    // bundle's layout). A pack may be a link to a folder elsewhere (a build links its packs into the
    // checkout): the program runs what is there, so that folder is read-only too.
    std::vector<stdfs::path> packs{folder / "tool-packs", folder / "resources" / "tool-packs"};
    if (folder.has_parent_path() && folder.parent_path() != folder) {
      for (const char* place : {"Resources/tool-packs", "Resources/_up_/tool-packs"}) {
        std::error_code dir_ec;
        const stdfs::path outside = folder.parent_path() / place;
        if (!stdfs::is_directory(outside, dir_ec)) continue;
        plan.read_only.push_back(outside);
        packs.push_back(outside);
      }
    }
    for (const auto& pack_folder : packs) {
      std::error_code link_ec;
      // A packs folder that is itself a link: the folder it leads to.
      if (stdfs::is_symlink(pack_folder, link_ec)) {
        if (auto target = oxv::fs::canonical(pack_folder); target && stdfs::is_directory(*target, link_ec))
          plan.read_only.push_back(*target);
      }
      std::error_code list_ec;
      for (stdfs::directory_iterator it(pack_folder, list_ec);
           !list_ec && it != stdfs::directory_iterator(); it.increment(list_ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        if (auto target = oxv::fs::canonical(it->path()); target && stdfs::is_directory(*target, link_ec))
          plan.read_only.push_back(*target);
      }
    }
  }
  plan.read_only.insert(plan.read_only.end(), own.read_only.begin(), own.read_only.end());
  plan.writable = own.writable;
  return plan;
}

SandboxState command_sandbox_state() {
  Sandbox& state = sandbox();
  std::lock_guard lock(state.mutex);
  if (!state.plan) return {false, "命令没有在独立的命名空间中运行（程序未为命令配置隔离）"};
  sandbox_ensure(state);
  if (!state.join) return {false, "无法为命令建立独立的命名空间（" + state.failure + "）"};
  return {true, {}};
}

std::optional<SandboxPlan> command_sandbox_plan() {
  Sandbox& state = sandbox();
  std::lock_guard lock(state.mutex);
  return state.plan;
}

std::optional<std::string> child_shield_refusal(std::string_view child) {
  if (!command_sandbox_plan()) return std::nullopt;
  auto refused = private_tmp_refusal();
  if (!refused) return std::nullopt;
  return fmt::format("{}无法在独立的挂载命名空间中运行（{}），它可写应用目录和各实例的私有区域", child, *refused);
}

std::shared_ptr<const SandboxJoin> command_sandbox_join() {
  Sandbox& state = sandbox();
  std::lock_guard lock(state.mutex);
  sandbox_ensure(state);
  return state.join;
}

bool commands_can_replace(const stdfs::path& path) {
  const auto resolved = oxv::fs::canonical(path);
  if (!resolved) return true;
  const stdfs::path& canonical = *resolved;
  std::vector<stdfs::path> read_only, hidden, writable;
  {
    Sandbox& state = sandbox();
    std::lock_guard lock(state.mutex);
    sandbox_ensure(state);
    if (state.join && state.plan) {
      read_only = state.plan->read_only;
      read_only.insert(read_only.end(), state.plan->guarded.begin(), state.plan->guarded.end());
      hidden = state.plan->hidden;
      writable = state.plan->writable;
    }
  }
  // Below a hidden or read-only folder nothing can be changed, whatever the permissions say, except in
  // the folders the commands write there.
  const bool in_writable = std::any_of(writable.begin(), writable.end(),
                                       [&](const stdfs::path& root) { return oxv::fs::is_within(canonical, root); });
  if (!in_writable) {
    for (const auto* roots : {&hidden, &read_only})
      for (const auto& root : *roots)
        if (oxv::fs::is_within(canonical, root)) return false;
  }
  // Elsewhere the file itself, or any folder above it, that the user may write lets a command change it
  // or put another in its place.
  for (stdfs::path at = canonical;; at = at.parent_path()) {
    if (::access(at.c_str(), W_OK) == 0) return true;
    if (at == at.root_path() || !at.has_parent_path()) return false;
  }
}

std::optional<stdfs::path> unreplaceable_on_path(std::string_view name) {
  const auto search = oxv::settings::get("PATH");
  if (!search) return std::nullopt;
  std::string_view rest = *search;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    if (!folder.empty() && folder.front() == '/') {
      const stdfs::path candidate = stdfs::path(folder) / name;
      if (auto found = find_in_path(candidate.string()); found && !commands_can_replace(*found)) return found;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

void command_sandbox_end_orphans() {
  Sandbox& state = sandbox();
  std::shared_ptr<HolderHandles> holder;
  {
    std::lock_guard lock(state.mutex);
    holder = state.holder;
  }
  if (!holder || holder->control < 0) return;
  std::lock_guard sweeping(state.sweep);
  const char request = 1;
  if (::write(holder->control, &request, 1) != 1) return;
  // The holder answers once it has ended what it adopted; the whole grace is well under this.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd watch{holder->ack, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    char answer = 0;
    if (::read(holder->ack, &answer, 1) != 1) return;
    return;
  }
}

}  // namespace oxv::process
