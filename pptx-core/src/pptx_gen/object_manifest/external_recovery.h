// Recovery of a generated deck that the user changed in an office suite: new params for the changed deck,
// accepted only when every external slide can be matched to a saved slide (by its identity markers or its
// slide part), with the texts read back from the named shapes and the notes, the manifest rebuilt from the
// external slides and only text editing left open. Anything that cannot be proved is refused, and the
// caller treats the deck as read-only. The office session store calls it on reload and when an edit job
// finds the identity binding broken.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace pptx_gen {
class PptxDocument;
}

namespace pptx_gen::object_manifest {

struct ExternalSemanticRecovery {
  oxv::Json params;
  std::string identity_source;  // "slide_marker" or "slide_part"
  std::uint64_t recovered_objects = 0;
  std::uint64_t unsupported_objects = 0;
  // For each slide of the external deck, the position of the saved slide it is (0..n-1 in order when
  // the saved params carry no semantic identity).
  std::vector<std::size_t> slide_map;
};

// The saved params are never changed; all work happens on a copy.
oxv::Result<ExternalSemanticRecovery> recover_external_semantic_params(const oxv::Json& saved_params,
                                                                       const PptxDocument& external,
                                                                       const oxv::Json* embedded_identity,
                                                                       const std::string& previous_revision,
                                                                       const std::string& external_revision);

}  // namespace pptx_gen::object_manifest
