/*
 * Converts points to EMU and back; only the integer direction rounds, halves away from zero.
 */
#include "pptx_gen/emu.h"

#include <cmath>

namespace pptx_gen {

int64_t points_to_emu(double points) { return static_cast<int64_t>(std::llround(points * kEmuPerPoint)); }

double emu_to_points(int64_t emu) { return static_cast<double>(emu) / kEmuPerPoint; }

}  // namespace pptx_gen
