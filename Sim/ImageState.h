// SPDX-License-Identifier: BSD-2-Clause-Patent
// The driver image's writable data, as it was when the image was loaded.
//
// Every writable driver global lives in the section zule_image_data (the
// driver's IMAGE_DATA marker; a build check rejects any that does not). The
// process start is the load: its bytes are saved once, before anything can
// run driver code, and put back before every simulated boot, so no boot and
// no test sees what an earlier one left behind. Nothing has to list the
// globals by name.
#ifndef SIM_IMAGE_STATE_H_
#define SIM_IMAGE_STATE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class ImageState {
 public:
  // The driver's section in this process (empty when no driver is linked),
  // saved at process start.
  static ImageState& Process();

  // Any writable range: its current bytes become the load-time state.
  ImageState(uint8_t* begin, uint8_t* end);

  // Puts the load-time bytes back.
  void Restore();
  // True when the range holds its load-time bytes.
  bool Pristine() const;

  uint8_t* begin() const { return begin_; }
  size_t size() const { return saved_.size(); }

 private:
  uint8_t* begin_;
  std::vector<uint8_t> saved_;
};

}  // namespace sim

#endif
