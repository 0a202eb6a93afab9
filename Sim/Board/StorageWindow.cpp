// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Board/StorageWindow.h"

#include "Board/Lanes.h"

namespace sim {

// Backs a register window with five plain dwords. An access is rounded down to its dword, and the
// lanes it covers are extracted from or merged into that dword. No register has a side effect, so
// Register can serve both Read and Peek.
void StorageWindow::PowerOnReset() {
  host_write_window_ = 0;
  host_control_ = 0;
  orvo_read_window_ = 0;
  orvo_control_ = 0;
  d0i3_control_ = 0;
}

uint32_t* StorageWindow::Slot(uint32_t reg) {
  switch (reg) {
    case kHostWriteWindow: return &host_write_window_;
    case kHostControl: return &host_control_;
    case kOrvoReadWindow: return &orvo_read_window_;
    case kOrvoControl: return &orvo_control_;
    case kD0i3Control: return &d0i3_control_;
    default: return nullptr;
  }
}

uint32_t StorageWindow::Register(uint32_t offset) const {
  switch (offset & ~3u) {
    case kHostWriteWindow: return host_write_window_;
    case kHostControl: return host_control_;
    case kOrvoReadWindow: return orvo_read_window_;
    case kOrvoControl: return orvo_control_;
    case kD0i3Control: return d0i3_control_;
    default: return 0;  // the rest of the 4 KiB window is reserved
  }
}

uint32_t StorageWindow::Read(uint32_t offset, unsigned width) { return ExtractLanes(Register(offset), offset, width); }

void StorageWindow::Write(uint32_t offset, unsigned width, uint32_t value) {
  // A null slot is a reserved offset: the store is dropped, matching the zero that Register gives
  // there.
  if (uint32_t* slot = Slot(offset & ~3u)) {
    *slot = MergeLanes(*slot, value, offset, width);
  }
}

}  // namespace sim
