// The interface through which the application uses an outside tool app's methods: a fixed selector of
// methods and one call taking a JSON object of parameters. The paired format-converter app implements it
// through the converter bridge.
#pragma once
#include <array>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace external_tool {

// The converter methods, numbered 0 to 11 in this order.
enum class ExternalToolMethod {
  kCapabilitiesGet,
  kScopeOpen,
  kInputProbe,
  kPlanCreate,
  kPlanApprove,
  kJobSubmit,
  kJobGet,
  kEventsSubscribe,
  kEventsNext,
  kEventsUnsubscribe,
  kReportGet,
  kArtifactGet,
};

inline constexpr std::array<std::string_view, 12> kMethodNames = {
    "converter.capabilities.get", "converter.scope.open",    "converter.input.probe", "converter.plan.create",
    "converter.plan.approve",     "converter.job.submit",    "converter.job.get",     "events.subscribe",
    "events.next",                "events.unsubscribe",      "converter.report.get",  "converter.artifact.get",
};

inline std::string_view method_name(ExternalToolMethod method) { return kMethodNames[static_cast<size_t>(method)]; }

class ExternalToolProvider {
 public:
  virtual ~ExternalToolProvider() = default;
  // The method's result, or the error text.
  virtual oxv::Result<oxv::Json> invoke(ExternalToolMethod method, oxv::Json params) = 0;
};

}  // namespace external_tool
