/*
 * Turns the records of a finished research run into JSON and a Markdown brief, and stores both in
 * the run folder. finish_research is the closing step: it gathers the inputs into one manifest,
 * writes that as JSON, builds the brief from the manifest plus the page texts, writes it, and
 * returns the paths with a short preview. The first failed write ends the sequence and is returned
 * as the error. Confidence values have two JSON forms, one for the stored file and one for the
 * returned result.
 */
#include "web_research/research_records.h"

#include <charconv>
#include <cstdio>

#include "common/fs.h"
#include "common/text.h"
#include "web_research/research_helpers.h"

namespace web_research {
namespace {

// A missing text becomes an explicit null, so the key is present in the output either way.
oxv::Json rr_text_or_null(const std::optional<std::string>& text) { return text ? oxv::Json(*text) : oxv::Json(nullptr); }

oxv::Json rr_text_list(const std::vector<std::string>& texts) {
  oxv::Json list = oxv::Json::array();
  for (const auto& text : texts) list.push_back(text);
  return list;
}

// The text form reads back the shortest decimal of the 32-bit value; the value form widens it.
oxv::Json rr_confidence_json(float value, JsonForm form) {
  // For 0.84f this form gives about 0.83999997, the exact 32-bit value seen as a double, while the
  // text form below goes through the digits "0.84" and gives the double 0.84.
  if (form == JsonForm::value) return oxv::Json(static_cast<double>(value));
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  double shortest = 0;
  std::from_chars(digits, end, shortest);
  return oxv::Json(shortest);
}

std::string rr_two_decimals(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(value));
  return text;
}

std::string rr_joined(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

}  // namespace

// Holds only the page's record: the text itself is not part of it, just its path and length.
oxv::Json to_json(const ResearchPage& page) {
  oxv::Json json = oxv::Json::object();
  json["id"] = page.id;
  json["url"] = page.url;
  json["title"] = page.title;
  json["method"] = page.method;
  json["browser_reason"] = rr_text_or_null(page.browser_reason);
  json["source_rank"] = page.source_rank;
  json["status"] = page.status;
  json["content_type"] = page.content_type;
  json["content_hash"] = page.content_hash;
  json["last_modified"] = rr_text_or_null(page.last_modified);
  json["local_text_path"] = page.local_text_path;
  json["text_chars"] = page.text_chars;
  json["image_candidates"] = page.image_candidates;
  json["source_role"] = page.source_role;
  json["source_refs"] = rr_text_list(page.source_refs);
  return json;
}

oxv::Json to_json(const ResearchAsset& asset) {
  oxv::Json json = oxv::Json::object();
  json["id"] = asset.id;
  json["url"] = asset.url;
  json["local_path"] = asset.local_path;
  json["source_page"] = asset.source_page;
  json["alt"] = asset.alt;
  json["mime"] = asset.mime;
  json["width"] = asset.width;
  json["height"] = asset.height;
  json["sha256"] = asset.sha256;
  json["extraction"] = asset.extraction;
  json["priority_rank"] = asset.priority_rank;
  json["priority_score"] = asset.priority_score;
  json["priority_tier"] = asset.priority_tier;
  json["asset_role"] = asset.asset_role;
  json["priority_reasons"] = rr_text_list(asset.priority_reasons);
  return json;
}

// The form reaches only the confidence; the other fields come out the same in both forms.
oxv::Json to_json(const ResearchFact& fact, JsonForm form) {
  oxv::Json json = oxv::Json::object();
  json["id"] = fact.id;
  json["claim"] = fact.claim;
  json["source_refs"] = rr_text_list(fact.source_refs);
  json["source_page_ids"] = rr_text_list(fact.source_page_ids);
  json["source_origins"] = rr_text_list(fact.source_origins);
  json["confidence"] = rr_confidence_json(fact.confidence, form);
  json["confidence_label"] = fact.confidence_label;
  json["verification"] = fact.verification;
  return json;
}

oxv::Json to_json(const ResearchConflict& conflict, JsonForm form) {
  oxv::Json json = oxv::Json::object();
  json["topic"] = conflict.topic;
  json["value"] = conflict.value;
  json["lower_priority_source"] = conflict.lower_priority_source;
  json["preferred_sources"] = rr_text_list(conflict.preferred_sources);
  json["decision"] = conflict.decision;
  json["source_refs"] = rr_text_list(conflict.source_refs);
  json["confidence"] = rr_confidence_json(conflict.confidence, form);
  return json;
}

oxv::Json to_json(const ResearchVerification& verification, JsonForm form) {
  oxv::Json json = oxv::Json::object();
  json["status"] = verification.status;
  json["source_origins"] = verification.source_origins;
  json["primary_pages"] = verification.primary_pages;
  json["corroborating_pages"] = verification.corroborating_pages;
  json["facts"] = verification.facts;
  json["corroborated_facts"] = verification.corroborated_facts;
  json["conflicts"] = verification.conflicts;
  json["confidence"] = rr_confidence_json(verification.confidence, form);
  return json;
}

oxv::Json to_json(const ResearchManifest& manifest, JsonForm form) {
  oxv::Json json = oxv::Json::object();
  json["schema_version"] = manifest.schema_version;
  json["seed_url"] = manifest.seed_url;
  json["objective"] = manifest.objective;
  json["retrieved_at_epoch_ms"] = manifest.retrieved_at_epoch_ms;
  json["render_mode"] = std::string(enum_words(oxv::Of<RenderMode>{}).word(manifest.render_mode));
  // Created before the loop so that a run without pages yields an empty list rather than a missing
  // key. The asset, fact and conflict lists below follow the same pattern.
  json["pages"] = oxv::Json::array();
  for (const auto& page : manifest.pages) json["pages"].push_back(to_json(page));
  json["assets"] = oxv::Json::array();
  for (const auto& asset : manifest.assets) json["assets"].push_back(to_json(asset));
  json["facts"] = oxv::Json::array();
  for (const auto& fact : manifest.facts) json["facts"].push_back(to_json(fact, form));
  json["conflicts"] = oxv::Json::array();
  for (const auto& conflict : manifest.conflicts) json["conflicts"].push_back(to_json(conflict, form));
  json["verification"] = to_json(manifest.verification, form);
  json["warnings"] = rr_text_list(manifest.warnings);
  json["browser_pages"] = manifest.browser_pages;
  json["static_pages"] = manifest.static_pages;
  return json;
}

oxv::Json to_json(const ResearchResult& result) {
  oxv::Json json = oxv::Json::object();
  json["root"] = result.root;
  json["manifest_path"] = result.manifest_path;
  json["brief_path"] = result.brief_path;
  // The returned result uses the value form while finish_research stores the text form, so the
  // same confidence can differ in its last digits between the two. Compare them with a tolerance,
  // not for equality.
  json["manifest"] = to_json(result.manifest, JsonForm::value);
  json["brief_preview"] = result.brief_preview;
  return json;
}

// File names are raw bytes and need not be UTF-8, which JSON strings require. The result is meant
// for showing; use the path itself to open files.
std::string display_path(const std::filesystem::path& path) { return oxv::text::to_valid_utf8(path.native()); }

oxv::Status RunFolder::write(const std::filesystem::path& relative, std::string_view bytes) {
  // The run's files are its own and new: no fsync each (a crash loses a run, never a user's file).
  auto written = dir_.write_atomic(relative, bytes, {.sync = false});
  if (!written) return oxv::fail(failure_text(relative, written.error()));
  // Reached only after a successful write, so written_ does not name a file whose write failed.
  written_.push_back(path(relative));
  return {};
}

// A link met on the way gets the fuller refusal text, built from the workspace and the complete
// path; other failures report just their cause.
std::string RunFolder::failure_text(const std::filesystem::path& relative, const oxv::fs::BeneathError& error) const {
  if (error.link_met()) return oxv::fs::beneath_refusal_text(workspace_, path(relative), error, "");
  return error.cause();
}

// Needs the pages beside the manifest because the manifest holds their records without the texts.
// The order is summary, facts, conflicts, assets, then page texts, so the condensed findings come
// before the long part that is subject to the size limit.
std::string build_brief(const ResearchManifest& manifest, const std::vector<PageText>& pages) {
  const ResearchVerification& v = manifest.verification;
  std::string brief = "# Website research\n\nSeed: " + manifest.seed_url + "\nObjective: " + manifest.objective +
                      "\nVerification: " + v.status + " (confidence " + rr_two_decimals(v.confidence) + ", " +
                      std::to_string(v.source_origins) + " origins)\n\n";
  brief += "## Verified facts\n";
  for (const auto& fact : manifest.facts) {
    brief += "- " + fact.id + " | confidence " + rr_two_decimals(fact.confidence) + " | " + fact.verification + " | " +
             fact.claim + "\n  source_refs: " + rr_joined(fact.source_refs) + "\n";
  }
  // Keeps the facts heading from standing over nothing and sends the reader to the source pages.
  // The conflicts section, in contrast, is left out entirely when there are none.
  if (manifest.facts.empty()) brief += "- No structured facts extracted; read source pages and keep explicit source_refs.\n";
  brief += "\n";
  if (!manifest.conflicts.empty()) {
    brief += "## Source conflicts\n";
    for (const auto& c : manifest.conflicts) {
      brief += "- " + c.topic + ": " + c.value + " -> " + c.decision + " (confidence " + rr_two_decimals(c.confidence) +
               ")\n  source_refs: " + rr_joined(c.source_refs) + "\n";
    }
    brief += "\n";
  }
  brief += "## Downloaded assets\n";
  for (const auto& a : manifest.assets) {
    brief += "- rank " + std::to_string(a.priority_rank) + " | " + a.id + " | " + a.priority_tier +
             " score=" + std::to_string(a.priority_score) + " role=" + a.asset_role + " | " + std::to_string(a.width) +
             "x" + std::to_string(a.height) + " | " + a.alt + " | " + a.local_path + " | " + a.url + "\n";
  }
  brief += "\n## Pages\n";
  // The budget counts characters, not bytes, and starts with what is already written. Facts,
  // conflicts and assets are therefore never cut themselves, but they leave less room for pages.
  std::size_t chars = oxv::text::char_count(brief);
  for (const auto& [page, text] : pages) {
    std::string section = "\n### " + page.id + " " + page.title + "\nSource: " + page.url + "\nRole: " +
                          page.source_role + "\nMethod: " + page.method + "\nsource_refs: " + rr_joined(page.source_refs) +
                          "\n\n";
    // Caps the share of one page, so that a single long page cannot use up the whole budget.
    section += oxv::text::first_chars(text, 8000);
    section += "\n";
    chars += oxv::text::char_count(section);
    brief += section;
    // Checked after the section is added, so the first page is included however long the front
    // part is, and the brief can pass 80000 by part of a section. With 4000 characters in front
    // and sections of 8100, nine pages reach 76900 and the tenth ends the loop at 85000.
    if (chars >= 80000) {
      brief += "\n[research brief truncated; read page files for more]\n";
      break;
    }
  }
  return brief;
}

// Takes the inputs by value and moves most of them into the manifest. run_folder must be set, as
// it is used without a check.
oxv::Result<ResearchResult> finish_research(ClosingInputs inputs) {
  ResearchManifest manifest;
  manifest.seed_url = std::move(inputs.seed_url);
  manifest.objective = std::string(oxv::text::trim(inputs.objective));
  // The time of closing the run, not of the first fetch.
  manifest.retrieved_at_epoch_ms = now_unix_ms();
  manifest.render_mode = inputs.render_mode;
  // Copies the records and leaves inputs.pages whole, because build_brief still needs the texts
  // further down.
  for (const auto& pair : inputs.pages) manifest.pages.push_back(pair.page);
  manifest.assets = std::move(inputs.assets);
  manifest.facts = std::move(inputs.facts);
  manifest.conflicts = std::move(inputs.conflicts);
  manifest.verification = std::move(inputs.verification);
  manifest.warnings = std::move(inputs.warnings);
  manifest.browser_pages = inputs.browser_pages;
  // The counts are unsigned, so a plain subtraction would wrap if browser_pages were the larger
  // one. With 5 pages and 2 from the browser this gives 3; with 2 and 3 it gives 0.
  manifest.static_pages = manifest.pages.size() > inputs.browser_pages ? manifest.pages.size() - inputs.browser_pages : 0;

  RunFolder& run = *inputs.run_folder;
  // Written before the brief: if the brief's write then fails, the manifest file stays in the
  // folder although the caller gets an error.
  OXV_TRY_VOID(run.write("research-manifest.json", oxv::json::pretty(to_json(manifest, JsonForm::text))));
  const std::string brief = build_brief(manifest, inputs.pages);
  OXV_TRY_VOID(run.write("research-brief.md", brief));
  ResearchResult result;
  result.root = display_path(run.path());
  result.manifest_path = display_path(run.path("research-manifest.json"));
  result.brief_path = display_path(run.path("research-brief.md"));
  // Moved only now, since both the stored JSON and the brief read the manifest above.
  result.manifest = std::move(manifest);
  // A preview of at most 12000 characters; the file at brief_path holds the full brief.
  result.brief_preview = std::string(oxv::text::first_chars(brief, 12000));
  return result;
}

}  // namespace web_research
