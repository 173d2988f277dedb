// The module's one exported function (everything else in it is hidden).
#include "site/image_module.h"

extern "C" __attribute__((visibility("default"))) const quillaby::site::ImageCalls*
quillaby_image_calls() {
  static const quillaby::site::ImageCalls calls{
      quillaby::site::kImageCallsVersion, &quillaby::site::make_images,
      &quillaby::site::image_size,        &quillaby::site::decode_small,
      &quillaby::site::end_image_thread,  &quillaby::site::serve_image_jobs};
  return &calls;
}
