#include "deck_render/office_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <vector>

#include "common/beneath.h"
#include "common/child_environment.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/settings.h"
#include "common/text.h"
#include "deck_render/host_check.h"
#include "deck_render/profile_seal.h"
#include "pptx_gen/office_profile.h"

namespace deck_render {

namespace {

namespace olfs = std::filesystem;

std::atomic<uint64_t> g_office_load_counter{0};

std::string ol_unique(std::string_view prefix) {
  return fmt::format("{}{}-{}", prefix, ::getpid(), g_office_load_counter.fetch_add(1));
}

struct OlRemoveOnExit {
  olfs::path dir;
  ~OlRemoveOnExit() {
    if (!dir.empty()) (void)oxv::fs::remove_all(dir);
  }
};

// The conversion script: it opens "deck.pptx" of the job folder the environment names as the office
// suite opens a file it is asked to convert (read-only, hidden, without interaction, no macros of the
// deck run), writes its PDF with the hidden slides (as the render's own conversion asks) and the deck
// saved again as PPTX into "out", and says how far it got in "status": "started" before it opens the
// deck, "ok" when both files are written, "<stage>_failed <code> <text>" otherwise. It ends the office
// suite on every way out.
constexpr std::string_view kLoadModule = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE script:module PUBLIC "-//OpenOffice.org//DTD OfficeDocument 1.0//EN" "module.dtd">
<script:module xmlns:script="http://openoffice.org/2000/script" script:name="Load" script:language="StarBasic">
Sub WriteStatus(path As String, text As String)
  Dim f As Integer
  f = FreeFile
  Open path For Output As #f
  Print #f, text
  Close #f
End Sub

Sub PdfAndPptx
  Dim job As String, doc As Object, stage As String
  job = Environ(&quot;OXVANTIS_OFFICE_JOB&quot;)
  WriteStatus(job &amp; &quot;/status&quot;, &quot;started&quot;)
  On Error Goto Failed
  stage = &quot;load&quot;
  Dim la(4) As New com.sun.star.beans.PropertyValue
  la(0).Name = &quot;ReadOnly&quot; : la(0).Value = True
  la(1).Name = &quot;OpenNewView&quot; : la(1).Value = True
  la(2).Name = &quot;Hidden&quot; : la(2).Value = True
  la(3).Name = &quot;Silent&quot; : la(3).Value = True
  la(4).Name = &quot;MacroExecutionMode&quot; : la(4).Value = 0
  doc = StarDesktop.loadComponentFromURL(ConvertToURL(job &amp; &quot;/deck.pptx&quot;), &quot;_blank&quot;, 0, la())
  If IsNull(doc) Or IsEmpty(doc) Then
    WriteStatus(job &amp; &quot;/status&quot;, &quot;load_failed&quot;)
    StarDesktop.terminate()
    Exit Sub
  End If
  stage = &quot;pdf&quot;
  Dim fd(0) As New com.sun.star.beans.PropertyValue
  fd(0).Name = &quot;ExportHiddenSlides&quot; : fd(0).Value = True
  Dim pa(1) As New com.sun.star.beans.PropertyValue
  pa(0).Name = &quot;FilterName&quot; : pa(0).Value = &quot;impress_pdf_Export&quot;
  pa(1).Name = &quot;FilterData&quot; : pa(1).Value = fd()
  doc.storeToURL(ConvertToURL(job &amp; &quot;/out/deck.pdf&quot;), pa())
  stage = &quot;pptx&quot;
  Dim xa(0) As New com.sun.star.beans.PropertyValue
  xa(0).Name = &quot;FilterName&quot; : xa(0).Value = &quot;Impress MS PowerPoint 2007 XML&quot;
  doc.storeToURL(ConvertToURL(job &amp; &quot;/out/deck.pptx&quot;), xa())
  doc.close(True)
  WriteStatus(job &amp; &quot;/status&quot;, &quot;ok&quot;)
  StarDesktop.terminate()
  Exit Sub
Failed:
  WriteStatus(job &amp; &quot;/status&quot;, stage &amp; &quot;_failed &quot; &amp; Err &amp; &quot; &quot; &amp; Error$)
  StarDesktop.terminate()
End Sub
</script:module>
)";

constexpr std::string_view kLoadLibraryFiles[][2] = {
    {"script.xlb",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:library PUBLIC \"-//OpenOffice.org//DTD "
     "OfficeDocument 1.0//EN\" \"library.dtd\">\n<library:library xmlns:library=\"http://openoffice.org/2000/library\" "
     "library:name=\"Oxvantis\" library:readonly=\"true\" library:passwordprotected=\"false\">\n <library:element "
     "library:name=\"Load\"/>\n</library:library>\n"},
    {"dialog.xlb",
     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE library:library PUBLIC \"-//OpenOffice.org//DTD "
     "OfficeDocument 1.0//EN\" \"library.dtd\">\n<library:library xmlns:library=\"http://openoffice.org/2000/library\" "
     "library:name=\"Oxvantis\" library:readonly=\"true\" library:passwordprotected=\"false\"/>\n"},
};

constexpr std::string_view kLoadMacro = "macro:///Oxvantis.Load.PdfAndPptx";

}  // namespace

oxv::Status install_office_load_script(const olfs::path& profile) {
  const olfs::path basic = profile / "user" / "basic";
  const olfs::path library = basic / "Oxvantis";
  if (::mkdir(library.c_str(), 0700) != 0 && errno != EEXIST)
    return oxv::fail(fmt::format("{}: {}", library.string(), std::strerror(errno)));
  for (const auto& [name, text] : kLoadLibraryFiles)
    OXV_TRY_VOID(oxv::fs::write_file_atomic(library / std::string(name), text, {.sync = false}));
  OXV_TRY_VOID(oxv::fs::write_file_atomic(library / "Load.xba", kLoadModule, {.sync = false}));
  // The office suite's own list of libraries gains ours.
  for (std::string_view list : {"script", "dialog"}) {
    const olfs::path file = basic / (std::string(list) + ".xlc");
    auto text = oxv::fs::read_regular_file(file, 1 << 20);
    if (!text) return oxv::fail(fmt::format("{}: {}", file.string(), text.error().cause));
    if (text->find("library:name=\"Oxvantis\"") != std::string::npos) continue;
    const std::size_t end = text->rfind("</library:libraries>");
    if (end == std::string::npos) return oxv::fail(file.string() + ": no library list");
    text->insert(end, fmt::format(" <library:library library:name=\"Oxvantis\" xlink:href=\"$(USER)/basic/Oxvantis/{}.xlb/\" "
                                  "xlink:type=\"simple\" library:link=\"false\" library:readonly=\"true\"/>\n",
                                  list));
    OXV_TRY_VOID(oxv::fs::write_file_atomic(file, *text, {.sync = false}));
  }
  return {};
}

namespace {

// Where the prepared profile of a converter, its fonts and locale lives: its folder of profiles, opened
// (a real folder of this user's, made when missing), and its name there.
struct OlProfilePlace {
  std::string key;
  oxv::fs::BeneathDir folder;
  std::string name;
};

std::optional<OlProfilePlace> ol_profile_place(const std::string& converter, const RenderTools& tools,
                                               const RenderLocale& locale) {
  const auto base = converter_output_key(olfs::path(converter), tools);
  if (!base) return std::nullopt;
  // The script belongs to the profile too: a program whose script changed sets a profile up again.
  std::string key = fmt::format("{}\nlocale={}\nLOCPATH={}\nscript={}", *base, locale.used,
                                oxv::settings::get("LOCPATH").value_or(""), oxv::crypto::sha256_hex(kLoadModule));
  // Beside the instances' private areas, below the folder no command of a run sees.
  auto root = oxv::fs::instances_root();
  if (!root) return std::nullopt;
  auto top = oxv::fs::BeneathDir::open(*root);
  if (!top) return std::nullopt;
  auto folder = top->make_dirs("office-profiles", 0700);
  struct stat st {};
  if (!folder || ::fstat(folder->fd(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  std::string name = "profile-" + oxv::crypto::sha256_hex(key).substr(0, 32);
  return OlProfilePlace{std::move(key), std::move(*folder), std::move(name)};
}

// Takes a profile that is not the program's out of the way, so that it is never run and the name is free
// for a profile made anew: renamed aside in one step (unless the name holds another folder by now than
// `seen`, the one that was checked), then removed.
void ol_set_aside(const OlProfilePlace& place, const oxv::fs::BeneathDir& seen) {
  struct stat opened {}, named {};
  if (::fstat(seen.fd(), &opened) != 0 || ::fstatat(place.folder.fd(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
    return;
  const std::string aside = ol_unique(".stale-");
  if (!place.folder.rename(place.name, place.folder, aside, true)) return;
  (void)place.folder.remove_all(aside);
}

// The check of the profile at `place`, copied into `into` on the way when given; a profile that is
// someone else's is set aside. None when there is no profile there.
std::optional<ProfileCheck> ol_check_profile(const OlProfilePlace& place, const oxv::fs::BeneathDir* into) {
  auto profile = place.folder.open_dir(place.name);
  if (!profile) {
    if (profile.error().not_found()) return std::nullopt;
    // A link or another thing than a folder at the name is not the program's either.
    if (::unlinkat(place.folder.fd(), place.name.c_str(), 0) != 0 && errno != ENOENT) return ProfileCheck::Unreadable;
    return ProfileCheck::Foreign;
  }
  const ProfileCheck check = check_office_profile(*profile, place.name, into);
  if (check == ProfileCheck::Foreign) ol_set_aside(place, *profile);
  return check;
}

}  // namespace

std::optional<olfs::path> prepared_office_profile(const std::string& converter, const RenderTools& tools,
                                                  const RenderLocale& locale, bool make) {
  static std::mutex lock;
  // The keys whose profile this process tried to make and could not (a converter that is no
  // LibreOffice): not tried again. A profile that was made is checked at every use instead of being
  // remembered, so that one changed since is never given.
  static std::vector<std::string> failed;
  std::lock_guard guard(lock);
  auto place = ol_profile_place(converter, tools, locale);
  if (!place || std::find(failed.begin(), failed.end(), place->key) != failed.end()) return std::nullopt;
  const olfs::path profile = place->folder.path() / place->name;
  const auto found = ol_check_profile(*place, nullptr);
  if (found == ProfileCheck::Sealed) return profile;
  if (found == ProfileCheck::Unreadable || !make) return std::nullopt;
  const auto give_up = [&] {
    failed.push_back(place->key);
    if (failed.size() > 16) failed.erase(failed.begin());
    return std::nullopt;
  };

  // The office suite's first start on a prepared folder sets the profile up and ends.
  const std::string fresh_name = ol_unique(".new-");
  const olfs::path fresh = place->folder.path() / fresh_name;
  if (!place->folder.make_dir(fresh_name, 0700)) return give_up();
  OlRemoveOnExit fresh_cleanup{fresh};
  auto scratch_base = oxv::fs::instance_private_dir();
  if (!scratch_base || !pptx_gen::prepare_office_profile(fresh)) return give_up();
  const olfs::path scratch = *scratch_base / ol_unique("profile-setup-");
  if (::mkdir(scratch.c_str(), 0700) != 0) return give_up();
  OlRemoveOnExit scratch_cleanup{scratch};
  OfficeStart start;
  start.words = {"--headless", "--norestore", "--terminate_after_init"};
  start.profile = fresh;
  auto ran = run_office(converter, start, scratch, scratch, tools, locale);
  std::error_code ec;
  // A program that only answers like LibreOffice sets no profile up.
  if (!ran || !ran->run || !ran->run->success() || !olfs::is_regular_file(fresh / "user/basic/Standard/script.xlb", ec) ||
      !install_office_load_script(fresh))
    return give_up();
  // What it holds now is what every later use checks.
  auto made = place->folder.open_dir(fresh_name);
  if (!made) return give_up();
  auto marker = seal_office_profile(*made, place->name);
  if (!marker || !made->write_atomic(std::string(kProfileMarker), *marker, {.owner_only = true, .sync = false}))
    return give_up();
  if (!place->folder.rename(fresh_name, place->folder, place->name, true)) {
    // Another instance made it meanwhile.
    if (ol_check_profile(*place, nullptr) == ProfileCheck::Sealed) return profile;
    return std::nullopt;
  }
  fresh_cleanup.dir.clear();
  return profile;
}

bool copy_prepared_office_profile(const std::string& converter, const RenderTools& tools, const RenderLocale& locale,
                                  const olfs::path& into) {
  auto place = ol_profile_place(converter, tools, locale);
  if (!place) return false;
  auto copy = oxv::fs::BeneathDir::open(into);
  return copy && ol_check_profile(*place, &*copy) == ProfileCheck::Sealed;
}

// --- The loads of this process --------------------------------------------------------------------

namespace {

struct OlEntry {
  std::string key;
  std::shared_future<std::shared_ptr<const OfficeLoad>> made;
};
constexpr std::size_t kOlKept = 4;
constexpr std::size_t kOlWanted = 8;
constexpr std::size_t kOlMaxKeptBytes = std::size_t{128} << 20;

struct OlState {
  std::mutex lock;
  std::vector<OlEntry> loads;
  std::vector<std::string> wanted;
};
OlState& ol_state() {
  static OlState state;
  return state;
}

// The converters (by file, fonts and locale) that ended a start on the script without running it (a
// wrapper that takes only conversions): they are asked the plain way from then on.
std::mutex& ol_silent_lock() {
  static std::mutex lock;
  return lock;
}
std::vector<std::string>& ol_silent() {
  static std::vector<std::string> silent;
  return silent;
}

std::shared_ptr<const OfficeLoad> ol_make(const std::string& sha256, const std::string& converter,
                                          const olfs::path& source, const RenderTools& tools,
                                          const RenderLocale& locale) {
  const auto converter_key = converter_output_key(olfs::path(converter), tools);
  if (!converter_key) return nullptr;
  const std::string silent_key = *converter_key + "\nlocale=" + locale.used;
  {
    std::lock_guard guard(ol_silent_lock());
    if (std::find(ol_silent().begin(), ol_silent().end(), silent_key) != ol_silent().end()) return nullptr;
  }
  if (!prepared_office_profile(converter, tools, locale)) return nullptr;
  auto base = oxv::fs::instance_private_dir();
  if (!base) return nullptr;
  // The exact bytes of the key, in a folder of this instance's private area.
  auto bytes = oxv::fs::read_regular_file(source, kMaxHostCheckDeckBytes);
  if (!bytes || oxv::crypto::sha256_hex(*bytes) != sha256) return nullptr;
  const olfs::path job = *base / ol_unique("office-load-");
  if (::mkdir(job.c_str(), 0700) != 0) return nullptr;
  OlRemoveOnExit cleanup{job};
  const olfs::path out = job / "out";
  if (::mkdir(out.c_str(), 0700) != 0) return nullptr;
  if (!oxv::fs::write_file_atomic(job / "deck.pptx", *bytes, {.sync = false})) return nullptr;
  OfficeStart start;
  start.words = {"--headless", "--norestore", std::string(kLoadMacro)};
  start.environment = {"OXVANTIS_OFFICE_JOB=" + job.string()};
  start.keep = {job};
  auto conversion = run_office(converter, start, out, job, tools, locale);
  if (!conversion || !conversion->run) return nullptr;
  auto load = std::make_shared<OfficeLoad>();
  load->conversion = std::move(*conversion);
  const auto& run = *load->conversion.run;
  if (run.timed_out) return load;
  auto status = oxv::fs::read_regular_file(job / "status", 4096);
  if (run.status.success() && !status) {
    std::lock_guard guard(ol_silent_lock());
    ol_silent().push_back(silent_key);
    if (ol_silent().size() > 16) ol_silent().erase(ol_silent().begin());
  }
  if (!run.status.success() || !status || oxv::text::trim(*status) != "ok") return nullptr;
  auto pdf = oxv::fs::read_regular_file(out / "deck.pdf", kOlMaxKeptBytes);
  auto pptx = oxv::fs::read_regular_file(out / "deck.pptx", kMaxHostCheckDeckBytes);
  if (!pdf || pdf->empty() || !pptx || pptx->empty()) return nullptr;
  load->pdf = std::move(*pdf);
  load->pptx = std::move(*pptx);
  return load;
}

}  // namespace

std::vector<std::string> office_suite_environment() {
  return oxv::process::own_child_environment({.home = oxv::process::OwnChildEnvironment::Home::user, .desktop = false, .settings = {}});
}

std::string child_environment_digest() {
  // What the suite draws with; its temporary folder is one of the render's own each time.
  std::vector<std::string> env = office_suite_environment();
  std::erase_if(env, [](const std::string& entry) { return entry.starts_with("TMPDIR="); });
  std::sort(env.begin(), env.end());
  oxv::crypto::Sha256 hasher;
  for (const auto& entry : env) {
    hasher.update(entry);
    hasher.update(std::string_view("\0", 1));
  }
  return hasher.finish_hex();
}

std::optional<std::string> office_load_key(const std::string& sha256, const std::string& converter,
                                           const RenderTools& tools) {
  auto base = converter_output_key(olfs::path(converter), tools);
  if (!base) return std::nullopt;
  return fmt::format("{}\n{}\nlocale={}\n{}\n{}", sha256, tools.converter_timeout.count(), render_locale().used, *base,
                     child_environment_digest());
}

void want_office_load(const std::string& key) {
  OlState& state = ol_state();
  std::lock_guard guard(state.lock);
  std::erase(state.wanted, key);
  state.wanted.push_back(key);
  if (state.wanted.size() > kOlWanted) state.wanted.erase(state.wanted.begin());
}

bool office_load_wanted(const std::string& key) {
  OlState& state = ol_state();
  std::lock_guard guard(state.lock);
  return std::find(state.wanted.begin(), state.wanted.end(), key) != state.wanted.end() ||
         std::any_of(state.loads.begin(), state.loads.end(), [&](const OlEntry& e) { return e.key == key; });
}

std::shared_ptr<const OfficeLoad> office_load(const std::string& key, const std::string& sha256,
                                              const std::string& converter, const olfs::path& source,
                                              const RenderTools& tools, const RenderLocale& locale) {
  OlState& state = ol_state();
  std::promise<std::shared_ptr<const OfficeLoad>> promise;
  {
    std::unique_lock guard(state.lock);
    for (auto it = state.loads.begin(); it != state.loads.end(); ++it) {
      if (it->key != key) continue;
      auto made = it->made;
      std::rotate(it, it + 1, state.loads.end());  // the latest use last
      guard.unlock();
      return made.get();
    }
    state.loads.push_back({key, promise.get_future().share()});
  }
  std::shared_ptr<const OfficeLoad> made;
  try {
    made = ol_make(sha256, converter, source, tools, locale);
  } catch (...) {
    made = nullptr;
  }
  promise.set_value(made);
  std::lock_guard guard(state.lock);
  std::erase(state.wanted, key);
  // Only a load that gave both files is kept for the checks that come later.
  const bool keep = made && !made->conversion.run->timed_out && made->pdf.size() + made->pptx.size() <= kOlMaxKeptBytes;
  if (!keep) {
    std::erase_if(state.loads, [&](const OlEntry& e) { return e.key == key; });
  } else if (state.loads.size() > kOlKept) {
    state.loads.erase(state.loads.begin());
  }
  return made;
}

}  // namespace deck_render
