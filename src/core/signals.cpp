/*
 * Has the process ignore SIGXFSZ through one call to signal().
 */
#include "core/signals.h"

#include <signal.h>

namespace quillaby {

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

}  // namespace quillaby
