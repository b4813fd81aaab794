// The ask_user_question tool: the agent asks the user one to four structured questions (two to six
// options each) when a requirement, scope or approach has several reasonable readings that the workspace
// cannot settle. The tool checks and normalises the questions, parks the run in the question broker and
// answers the model with the answers, or with a status and a hint on how to go on without them.
#pragma once
#include <memory>

#include "agent/builtin_tools.h"
#include "agent/brokers/question.h"

namespace agent::tools::ask_question {

class AskUserQuestionTool : public tool::BuiltinTool {
 public:
  // Without a broker the process-wide one is used; tests give their own.
  explicit AskUserQuestionTool(std::shared_ptr<question::QuestionBroker> broker = nullptr);

  std::string description() const override;
  oxv::Json params_schema() const override;
  agent_records::tool::ToolResult<agent_records::tool::ToolOutput> execute(oxv::Json args, const tool::ToolContext& context) const override;

 private:
  std::shared_ptr<question::QuestionBroker> broker_;
};

}  // namespace agent::tools::ask_question
