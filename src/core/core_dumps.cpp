#include "core/core_dumps.h"

#include <sys/prctl.h>

namespace quillaby {

void no_core_dumps() noexcept {
  // Best effort: where it fails there is nothing better to do, and the
  // program must still run.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace quillaby
