// The converter program and the workbench as a user runs them together: `oxvantis-converter` started on
// a test home prints its deep link, and `oxvantis --headless` given that link at start-up pairs with it.
#pragma once
#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <optional>

#include "common/process.h"
#include "support/child_output.h"
#include "support/headless.h"
#include "support/temp_home.h"

namespace oxv::testing {

struct ConverterPair {
  std::optional<oxv::process::Child> converter;
  std::unique_ptr<HeadlessApp> app;
  oxv::Json paired;  // the bridge status event of the pairing
};

// Starts both on `home` into `pair`; a failure is fatal to the test (use ASSERT_NO_FATAL_FAILURE).
inline void start_converter_pair(TempHome& home, ConverterPair& pair) {
  oxv::process::SpawnOptions spawn;
  spawn.environment = home.child_environment();
  spawn.stderr_mode = oxv::process::Stdio::null;
  auto converter = oxv::process::spawn({OXV_CONVERTER_PROGRAM, "--no-open"}, spawn);
  ASSERT_TRUE(converter) << converter.error();
  pair.converter = std::move(*converter);
  const std::string link = first_output_line(*pair.converter);
  ASSERT_TRUE(link.starts_with("oxvantis://converter/connect?request=")) << link;
  HeadlessAppOptions options;
  options.home = &home;
  options.args = {"--headless", link};
  pair.app = std::make_unique<HeadlessApp>(options);
  pair.paired = pair.app->wait_event_payload("converter-bridge-status");
  ASSERT_EQ(pair.paired["ok"], true) << pair.paired.dump();
}

// The workbench quits, then the converter on SIGTERM; both must end cleanly.
inline void stop_converter_pair(ConverterPair& pair) {
  EXPECT_EQ(pair.app->quit().code, 0);
  ::kill(pair.converter->pid(), SIGTERM);
  auto ended = pair.converter->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended && ended->has_value()) << "the converter did not quit on SIGTERM";
  EXPECT_EQ(**ended, (oxv::process::ExitStatus{.code = 0, .signal = std::nullopt}));
}

}  // namespace oxv::testing
