// Fitting a picture into a rectangle: full width, or full height when the full-width picture would
// be too tall; integer arithmetic, aspect kept. Used for the decoder's target size and for painting.
#pragma once

#include <cstdint>

namespace tube {

struct FitSize {
  int64_t w = 0;
  int64_t h = 0;
};

// pw x ph into W x H (pw, ph > 0). The result may be below 1 in either dimension.
inline FitSize fit_size(int64_t pw, int64_t ph, int64_t W, int64_t H) {
  FitSize f{W, W * ph / pw};
  if (f.h > H) f = FitSize{pw * H / ph, H};
  return f;
}

}  // namespace tube
