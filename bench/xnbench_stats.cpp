// Summaries of samples and the printing of rates.
#include <algorithm>
#include <cstdio>

#include "bench/xnbench.h"

// The samples come by value, so sorting leaves the caller's vector alone; with no samples the
// result stays as default-built.
xnb_Stats xnb_stats(std::vector<double> samples) {
  xnb_Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  size_t n = samples.size();
  // Samples 9, 1, 4, 2 sort to 1, 2, 4, 9 and give 3.
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.min = samples.front();
  s.max = samples.back();
  return s;
}

// The unit is picked before rounding: 999999 prints as 1000.0k.
std::string xnb_rateText(double perSecond) {
  char buf[32];
  if (perSecond >= 1e9) {
    std::snprintf(buf, sizeof buf, "%.2fG", perSecond / 1e9);
  } else if (perSecond >= 1e6) {
    std::snprintf(buf, sizeof buf, "%.2fM", perSecond / 1e6);
  } else if (perSecond >= 1e3) {
    std::snprintf(buf, sizeof buf, "%.1fk", perSecond / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f", perSecond);
  }
  return buf;
}
