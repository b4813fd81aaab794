/*
 * Pins the conversion between points and EMU at 12700 per point and the slide size at 960 by 540
 * points.
 */
#include "pptx_gen/emu.h"

#include <gtest/gtest.h>

TEST(Emu, PointsRoundTrip) {
  EXPECT_EQ(pptx_gen::points_to_emu(1.0), 12700);
  EXPECT_EQ(pptx_gen::points_to_emu(960.0), pptx_gen::kSlideWidthEmu);
  EXPECT_EQ(pptx_gen::points_to_emu(540.0), pptx_gen::kSlideHeightEmu);
  EXPECT_DOUBLE_EQ(pptx_gen::emu_to_points(6350), 0.5);
}
