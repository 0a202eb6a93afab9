// Load-time state of the driver's writable globals for the trace unit tests.
//
// Every writable driver global lives in the zule_image_data section. The copy
// below is taken while the test binary starts, before any test runs, so a test
// can put the driver back to the state a freshly loaded image has, whatever
// earlier tests cached (service pointers, the status-code service).
#ifndef TESTS_UNIT_TRACE_IMAGE_STATE_H_
#define TESTS_UNIT_TRACE_IMAGE_STATE_H_

#include <algorithm>
#include <vector>

extern "C" char __start_zule_image_data[];
extern "C" char __stop_zule_image_data[];

namespace trace_test {

inline const std::vector<char> kLoadTimeImageData(__start_zule_image_data, __stop_zule_image_data);

inline void RestoreLoadTimeImageData() {
  std::copy(kLoadTimeImageData.begin(), kLoadTimeImageData.end(), __start_zule_image_data);
}

}  // namespace trace_test

#endif
