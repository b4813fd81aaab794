// Keeping both versions of a deck that was changed outside the application: the managed snapshot of the
// session's own last revision is copied next to the deck under a new name and registered with the session.
#pragma once
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/record.h"
#include "common/result.h"

namespace office_store {

struct OfficeArtifactSnapshotCopy {
  std::string output_path;
  std::string artifact_revision;
};
const oxv::Record<OfficeArtifactSnapshotCopy>& record_fields(oxv::Of<OfficeArtifactSnapshotCopy>);

// "{stem}-沃凡缇副本-{ms}[-n].pptx" beside the deck, created exclusively, byte-identical to the snapshot.
oxv::Result<OfficeArtifactSnapshotCopy> office_artifact_snapshot_copy(std::string_view session_id,
                                                                      std::string_view expected_revision,
                                                                      std::string_view actual_revision);

}  // namespace office_store
