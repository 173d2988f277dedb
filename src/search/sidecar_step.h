#pragma once
// The page loop's sidecar step: once a photo's files have had their turn, its
// sidecars (download/sidecar.h), with the licence table the service is asked
// for at most once per run, and only when a sidecar needs it.
#include "search/page_loop.h"

namespace quillaby {

// The source with the sidecar step after its own photo_saved, when
// [advanced] metadata asks for sidecars; otherwise the source as it is.
PhotoSource with_sidecars(const PhotoSource& source);

// Whether the sidecars list the files' digests (the JSON sidecar does).
bool sidecars_list_digests();

// Forgets the licence table, so the next sidecar that needs it asks again.
// Called when a run starts.
void reset_sidecar_run();

}  // namespace quillaby
