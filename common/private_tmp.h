// The plan of a start with a private /tmp (SpawnOptions::private_tmp, common/process.h): what the started
// program sees where, prepared before the fork for the view its copy makes (common/private_tmp_view.h),
// and whether the kernel lets such a view be made here at all (private_tmp_refusal()). spawn() is the
// caller.
#pragma once
#include <string>
#include <vector>

#include "common/private_tmp_view.h"
#include "common/process.h"
#include "common/result.h"

namespace oxv::process {

// Everything a PrivateTmpPlan points at, alive until the fork is done.
struct PreparedPrivateTmp {
  PrivateTmpPlan plan;
  std::string uid_map, gid_map;
  struct Entry {
    std::string source, target;
    ViewKind kind;
    bool file;
  };
  std::vector<Entry> entries;
};

// The plan of a start with a private temporary folder; the error text names what is wrong.
Result<void> process_prepare_private_tmp(const SpawnOptions& options, const std::string& program,
                                         PreparedPrivateTmp& prepared);

// The failed step of a view (a PrivateTmpStep) as the kernel's call.
const char* private_tmp_step_text(int step);

}  // namespace oxv::process
