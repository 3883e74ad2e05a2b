#pragma once

// The heap bytes this test binary holds through operator new, counted by its own
// replacement of the global operator new and delete (livebytes.cpp).

#include <cstdint>

namespace Testing {

std::int64_t LiveBytes();
// The most LiveBytes() has been since the last ResetPeakLiveBytes().
std::int64_t PeakLiveBytes();
void ResetPeakLiveBytes();

}  // namespace Testing
