// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the firmware side of the message interface is the fuzzer's
// (FirmwareSide.h), against the host build: the operations run without the
// start-up sequence in front of them, through the driver's own table, on
// functions whose BARs the board has programmed, so every function and
// transport is reachable.
#include "FirmwareSide.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"
#include "ZuleDxe/ProtocolTable.h"

namespace fuzz {

int FuzzFirmwareSide(const uint8_t* data, size_t size) {
  static sim::LinkedDriver host(&ZuleImageEntryPoint);
  Input in(data, size);
  firmware_side::FirmwareSideRun run(in, host);
  sim::Machine& machine = run.machine();
  const sim::BootResult& boot =
      machine.RunInImage([&] { RunLibraryConstructors(machine.uefi().ImageHandle(), machine.uefi().SystemTable()); });
  CheckPlatform(machine, boot, "set-up");
  run.Operate(&ZuleProtocol);
  return 0;
}

}  // namespace fuzz

#ifdef ZULE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FuzzFirmwareSide(data, size); }
#endif
