// The evidence of a website research run, from page texts alone: short factual claims with the pages
// that state them and a confidence, conflicts between pages (different numbers in the same statement,
// product names found only on stale pages) and one verification summary. Fixed keyword lists in Chinese
// and English; no network access.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "web_research/research_records.h"

namespace web_research {

struct ClaimCandidate {
  std::string claim;
  std::string page_id;
  std::string url;
  std::string origin;
  std::string source_role;
  std::uint8_t source_rank = 0;
};

// 0.62 for a corroborating page, else by source rank (0.84 … 0.36).
float source_confidence(const std::string& source_role, std::uint8_t source_rank);
int confidence_percent(float confidence);

std::vector<ClaimCandidate> claim_candidates(const std::vector<PageText>& pages);
std::string claim_key(std::string_view text);
std::set<std::string> entity_tokens(std::string_view text);
std::set<std::string> catalog_tokens(std::string_view text);
int claim_priority(std::string_view claim);

// One fact for candidates grouped as one statement (its id left empty); none for an empty group.
std::optional<ResearchFact> consolidate_fact_group(const std::vector<ClaimCandidate>& group);
bool is_primary_product_page(const ResearchPage& page, std::string_view text);
bool is_low_ranked_primary_page(const ResearchPage& page);
bool fact_cites_any_page(const ResearchFact& fact, const std::set<std::string>& page_ids);

std::vector<ResearchFact> build_facts(const std::vector<PageText>& pages);
std::vector<ResearchConflict> detect_conflicts(const std::vector<PageText>& pages);
ResearchVerification verify_research(const std::vector<PageText>& pages, const std::vector<ResearchFact>& facts,
                                     const std::vector<ResearchConflict>& conflicts);

}  // namespace web_research
