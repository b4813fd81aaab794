// Presentation know-how for mainland-China office work: the PPT intent test, the scene of a deck request
// (scene profile), the constant knowledge tables (knowledge cards, industry and audience cards, scene
// blueprints, scene guidance) and the office guidance appended to a run's system prompt. Everything here
// is a pure function over constant tables: no state, no files, safe on any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ppt_knowledge {

// ---- constant tables

// One of the seven presentation scenes; the table order is the tie-break of the scene selection.
struct SceneDefinition {
  std::string_view id;
  std::string_view name;
  std::vector<std::string_view> keywords;
  std::string_view reader_task;
  std::string_view density_visual_priority;
  std::vector<std::string_view> allowed_patterns;
  std::vector<std::string_view> avoid_patterns;
  std::vector<std::string_view> quality_checklist;
  std::string_view density;
  std::string_view visual_priority;
  std::string_view preferred_master;
  bool evidence_first = false;
};

struct KnowledgeCard {
  std::string_view title;
  std::vector<std::string_view> keywords;
  std::vector<std::string_view> rules;
  bool always = false;  // part of every guidance text, never scored
};

struct WeightedKeyword {
  std::string_view keyword;
  unsigned weight = 0;
};

// An industry or audience card: chosen only on a strong, unambiguous signal.
struct DimensionCard {
  std::vector<WeightedKeyword> strong;
  std::vector<WeightedKeyword> weak;
  std::string_view label;
  std::vector<std::string_view> rules;
};

struct MachineRules {
  struct Match {
    std::string_view slug;
    std::string_view when;
  };
  struct Layouts {
    std::string_view page_types;  // several joined by "|"
    std::vector<std::string_view> layouts;
  };
  struct Budget {
    std::string_view page_types;
    std::string_view budget;
  };
  struct ImageRole {
    std::string_view role;
    std::vector<std::string_view> page_types;
    std::string_view rule;
  };
  std::string_view version;
  std::vector<Match> design_system_match;
  std::vector<Layouts> legal_layouts;
  std::vector<Budget> density_budget;
  std::vector<ImageRole> image_roles;
  std::vector<std::string_view> forbidden_combinations;
  std::vector<std::string_view> good_examples;
  std::vector<std::string_view> anti_examples;
};

struct SceneBlueprint {
  std::string_view title;
  std::vector<std::string_view> keywords;
  std::string_view preset_advice;
  std::string_view page_count_advice;
  std::vector<std::string_view> page_sequence;
  std::vector<std::string_view> reminders;
  const MachineRules* machine_rules = nullptr;
};

const std::vector<SceneDefinition>& scene_definitions();
const std::vector<KnowledgeCard>& knowledge_cards();
const std::vector<DimensionCard>& industry_cards();
const std::vector<DimensionCard>& audience_cards();
// The ten scored blueprints, in table order; the default stands apart.
const std::vector<SceneBlueprint>& scene_blueprints();
const SceneBlueprint& default_blueprint();
const std::vector<std::string_view>& launch_words();
const std::vector<std::string_view>& technology_words();
const std::vector<std::string_view>& business_data_words();
const std::vector<std::string_view>& data_signal_words();

// ---- intent and scene

// The scene of a deck request, handed to every ppt_create request as "scene_profile".
struct PptSceneProfile {
  uint8_t schema_version = 1;
  std::string id;
  std::string reader_task;
  std::string density;
  std::string visual_priority;
  std::string preferred_master;
  bool evidence_first = false;

  // The seven keys in field order.
  oxv::Json to_json() const;
};

// Full Unicode lower-casing (root locale, so the same result in every process locale).
std::string full_lower(std::string_view text);
// The first text, a line feed and the second text, lower-cased with full_lower.
std::string combined_text(std::string_view primary, std::string_view secondary);

// True when the combined text contains one of the intent phrases ("ppt", "幻灯", "slide", "deck", ...) as a
// plain substring: no word boundaries and no negation.
bool is_ppt_intent(std::string_view primary, std::string_view secondary);

// The keyword occurs at least once in a context of its clause that does not negate it. Both arguments are
// lower-cased already.
bool keyword_hit(std::string_view lowered_text, std::string_view lowered_keyword);
// 2 for a generic word; 12 + min(n, 6) with whitespace or 4+ characters; else 3, 8, 10 for 1, 2, 3.
unsigned keyword_weight(std::string_view lowered_keyword);
// The best-scoring scene of at least 8 points on a lower-cased text, earlier rows winning ties.
const SceneDefinition* best_scene(std::string_view lowered_text);
// None without PPT intent or without a scene.
std::optional<PptSceneProfile> selected_scene_profile(std::string_view prompt, std::string_view references);

// ---- office guidance

// The scene blueprint in second place joins the first (of score first >= 8) when it scores at least 8, at
// most 5 below the first and at least 70 % of it.
bool second_blueprint_joins(unsigned first, unsigned second);

// The Markdown guidance for a prompt and the session's reference digest: lines joined by line feeds.
std::string office_prompt_context(std::string_view prompt, std::string_view digest);

}  // namespace ppt_knowledge
