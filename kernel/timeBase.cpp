// timeBase.cpp - the processor time base: 300 MHz from the monotonic clock.
#include "core.h"

extern "C" void vxTimeBaseGet(uint32_t *pUpper, uint32_t *pLower) {
    // 3 ticks every 10 ns; the product stays in 64 bits for 195 years.
    unsigned long long ticks = vx_now_ns() * 3ULL / 10ULL;
    *pUpper = static_cast<uint32_t>(ticks >> 32);
    *pLower = static_cast<uint32_t>(ticks);
}
