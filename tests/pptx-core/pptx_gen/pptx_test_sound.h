// The soundness every written deck must have, whichever path wrote it: each part has a content type
// (its own or its extension's), and every internal relationship points at a part that is there.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "pptx_gen/document.h"

namespace pptx_test {

inline void expect_sound_package(const pptx_gen::PptxDocument& doc) {
  const std::string types = std::string(*doc.part_text("[Content_Types].xml"));
  const std::regex rel(R"re(<Relationship [^>]*Target="([^"]+)"[^>]*>)re");
  for (const auto& [name, bytes] : doc.parts) {
    if (name.ends_with("/")) continue;
    const std::string ext = name.substr(name.rfind('.') + 1);
    EXPECT_TRUE(types.find("PartName=\"/" + name + "\"") != std::string::npos ||
                types.find("Extension=\"" + ext + "\"") != std::string::npos)
        << name << " has no content type";
    if (!name.ends_with(".rels")) continue;
    const std::string dir = name.substr(0, name.find("_rels/"));
    for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), rel); it != std::sregex_iterator(); ++it) {
      if (it->str().find("TargetMode=\"External\"") != std::string::npos) continue;
      std::string target = (*it)[1];
      std::filesystem::path resolved =
          target.starts_with("/") ? std::filesystem::path(target.substr(1)) : std::filesystem::path(dir) / target;
      const std::string part = resolved.lexically_normal().generic_string();
      EXPECT_TRUE(doc.parts.contains(part)) << name << " -> " << target << " dangles";
    }
  }
}

}  // namespace pptx_test
