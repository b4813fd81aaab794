/*
 * Supplies the answers given when no deck services are registered, and holds the one process-wide
 * registration. The defaults decline: they return false, no value or an "unavailable" error.
 * Lookup and registration share one mutex.
 */
#include "agent/run/deck_services.h"

#include <mutex>
#include <utility>

namespace agent {

bool DeckServices::is_native(const oxv::Json&) const { return false; }

oxv::Result<oxv::Json> DeckServices::read_existing(const std::filesystem::path&) const {
  return oxv::fail("native_edit unavailable");
}

std::optional<std::string> DeckServices::native_op_refusal(const oxv::Json&, const oxv::Json&) const {
  return std::nullopt;
}

bool DeckServices::refresh_run_state(oxv::Json&, const pptx_gen::PptxDocument&, const oxv::Json&) const { return false; }

std::optional<std::vector<std::size_t>> DeckServices::pages_needing_text_fix(const pptx_gen::PptxDocument&) const {
  return std::nullopt;
}

oxv::Result<std::optional<oxv::Json>> DeckServices::artifact_state(std::string_view) const {
  return oxv::fail("office_artifact_state_get unavailable");
}

namespace {

// A function-local static is built on first use, so registering during static initialisation works
// in any order.
std::mutex& deck_services_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const DeckServices>& deck_services_slot() {
  static std::shared_ptr<const DeckServices> slot;
  return slot;
}

}  // namespace

std::shared_ptr<const DeckServices> deck_services() {
  static const auto none = std::make_shared<const DeckServices>();
  std::lock_guard guard(deck_services_lock());
  // The caller gets its own shared reference, so the object outlives a later replacement; an empty
  // slot yields the defaults, never null.
  return deck_services_slot() ? deck_services_slot() : none;
}

std::shared_ptr<const DeckServices> register_deck_services(std::shared_ptr<const DeckServices> services) {
  std::lock_guard guard(deck_services_lock());
  // Returns the previous registration, null if there was none, so a caller can put it back;
  // registering null restores the defaults.
  return std::exchange(deck_services_slot(), std::move(services));
}

}  // namespace agent
