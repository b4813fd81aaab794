// The dispatcher resolves a deck job's pictures before the job's runner, with the account token: a
// "ppt_edit" whose operation asks for a picture sends the images request even when the edit itself then
// fails, and a cancelled job sends none.
#include <gtest/gtest.h>

#include "agent_records/cancel.h"
#include "common/settings.h"
#include "office_engine/office_job.h"
#include "support/image_files.h"
#include "support/images_standin.h"
#include "support/scripted_gateway.h"
#include "support/temp_home.h"

namespace {

using oxv::Json;

TEST(OfficeJobVisuals, EditJobsResolveTheirPicturesFirst) {
  oxv::testing::TempHome home;
  oxv::settings::ScopedOverrides env;
  oxv::testing::ScriptedGateway images;
  env.set("OXV_IMAGE_ENDPOINT", oxv::testing::images_script::endpoint(images));
  images.push(oxv::testing::images_script::b64(oxv::testing::png_of(oxv::testing::pattern_pixels(8, 8, 3), 8, 8, 3)));
  office_engine::OfficeAuth auth;
  auth.token = "tok-ojv";
  const Json params = {{"target", (home.root() / "missing.pptx").string()},
                       {"ops", Json::array({Json{{"op", "set_visual"}, {"slide", 1}, {"prompt", "a lighthouse"}}})}};
  auto edited = office_engine::execute_office_job("ppt_edit", params, auth, office_engine::TemplateTrust::session_roots(std::nullopt),
                                                  nullptr, office_engine::PresentationEngineHandle());
  EXPECT_FALSE(edited);
  ASSERT_EQ(images.request_count(), 1u);
  EXPECT_EQ(images.requests()[0].header("Authorization"), "Bearer tok-ojv");

  agent_records::CancelToken cancel;
  cancel.cancel();
  auto cancelled = office_engine::execute_office_job("ppt_edit", params, auth,
                                                     office_engine::TemplateTrust::session_roots(std::nullopt), &cancel,
                                                     office_engine::PresentationEngineHandle());
  EXPECT_EQ(cancelled.error(), "agent_cancelled");
  EXPECT_EQ(images.request_count(), 1u);
}

}  // namespace
