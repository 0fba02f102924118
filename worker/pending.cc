// Branches whose modules are not part of this build yet. Each function here is the whole seam: the
// module that provides the real behaviour replaces its function and removes it from this file.
//
// Every branch is built now; the file stays as the place for the next seam.
#include "worker.h"

namespace mvw {}  // namespace mvw
