// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "ImageState.h"

#include <cstring>

// The linker defines these around a section whose name is an identifier, in
// a program that contains the section; weak, so that a program without the
// driver sees null.
extern "C" {
extern uint8_t __start_zule_image_data[] __attribute__((weak));
extern uint8_t __stop_zule_image_data[] __attribute__((weak));
}

namespace sim {
namespace {

// Saved during static initialisation. The driver's globals are all constant
// initialised, so their bytes are already the load-time ones then, and no
// driver code can have run yet.
[[maybe_unused]] const ImageState& kSavedAtStart = ImageState::Process();

}  // namespace

ImageState& ImageState::Process() {
  static ImageState state(__start_zule_image_data, __stop_zule_image_data);
  return state;
}

ImageState::ImageState(uint8_t* begin, uint8_t* end) : begin_(begin) {
  if (begin != nullptr && end != nullptr && end > begin) saved_.assign(begin, end);
}

void ImageState::Restore() {
  if (!saved_.empty()) std::memcpy(begin_, saved_.data(), saved_.size());
}

bool ImageState::Pristine() const { return saved_.empty() || std::memcmp(begin_, saved_.data(), saved_.size()) == 0; }

}  // namespace sim
