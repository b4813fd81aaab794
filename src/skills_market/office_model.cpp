#include "skills_market/office_model.h"

#include "common/settings.h"
#include "common/text.h"

namespace skills_market {

std::string chat_model() {
  if (auto model = oxv::settings::get_trimmed("OXV_CHAT_MODEL")) return *model;
  return std::string(kDefaultChatModel);
}

oxv::Result<std::string> normalize_office_model(const std::optional<std::string>& model) {
  std::string id(model ? oxv::text::trim(*model) : std::string_view());
  if (id.empty()) id = chat_model();
  bool ok = id.size() <= 64;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '/' || c == '_';
    if (!allowed) ok = false;
  }
  for (size_t start = 0; ok && start <= id.size();) {
    size_t end = id.find('/', start);
    if (end == std::string::npos) end = id.size();
    if (std::string_view(id).substr(start, end - start) == "..") ok = false;
    start = end + 1;
  }
  if (!ok) return oxv::fail("unsupported office model: " + id);
  return id;
}

oxv::Result<std::string> normalize_reasoning_effort(const std::optional<std::string>& effort) {
  std::string value(effort ? oxv::text::trim(*effort) : std::string_view());
  if (value.empty()) return std::string("medium");
  if (value == "low" || value == "medium" || value == "high" || value == "xhigh") return value;
  return oxv::fail("unsupported reasoning effort: " + value);
}

}  // namespace skills_market
