// SPDX-License-Identifier: BSD-2-Clause-Patent
// Fuzz target: the shipped image in the emulated processor, with the
// firmware side the fuzzer's as in firmware_side (FirmwareSide.h; the inputs
// read the same). The image starts through its entry point on the fuzzed
// firmware, whose knobs and HfSts1 the start-up sequence meets (its lies
// begin with the operations), and the operations go through the table the
// image published. A fault of the guest (unmapped memory, an exception, a
// runaway, a stack overflow) ends the boot with a violation: a finding.
//
// One emulated driver serves every input: each boot puts the image's pages
// back as they were loaded and each call into the guest starts from the
// saved processor state, so an input costs no emulator set-up and keeps the
// translated code. In the libFuzzer build a block hook on the image marks
// extra counters, libFuzzer's view of the guest's coverage (it instruments
// only the host).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"
#include "FirmwareSide.h"

namespace fuzz {
namespace {

constexpr EFI_GUID kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr EFI_GUID kZuleProtocolGuid = {0x237B7CD6, 0xB690, 0x4046, {0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13}};
constexpr size_t kSetupSize = 3458;
constexpr size_t kSetupOrvoEnable = 64;
constexpr uint32_t kSetupAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Basic blocks one call into the guest may run before it counts as a
// runaway, a finding that names where the guest was. The longest boots of the
// seed corpus (about 60 s of virtual time) run 0.4 to 0.6 million, some 9 a
// virtual millisecond; at that rate the longest call the worst cases allow
// (a boot, WorstCase.h's kBoot, about 2,300 s) would run some 25 million. A
// loop without an end reaches the budget within seconds, before libFuzzer's
// timeout, which could not say where the guest was.
constexpr uint64_t kBudgetBlocks = 100'000'000;

#ifdef ZULE_FUZZ_IMAGE_FILE
// The libFuzzer program carries the image it was built with, so that it runs
// wherever it is copied (a fuzzing cluster ships the program alone).
asm(".pushsection .rodata\n"
    ".balign 16\n"
    "zule_fuzz_image_begin:\n"
    ".incbin \"" ZULE_FUZZ_IMAGE_FILE
    "\"\n"
    "zule_fuzz_image_end:\n"
    ".popsection\n");
extern "C" const uint8_t zule_fuzz_image_begin[] __asm__("zule_fuzz_image_begin");
extern "C" const uint8_t zule_fuzz_image_end[] __asm__("zule_fuzz_image_end");

sim::PeImage ImageToFuzz(std::string& path) {
  path = "(built in) " ZULE_FUZZ_IMAGE_FILE;
  return sim::PeImage::Parse(std::vector<uint8_t>(zule_fuzz_image_begin, zule_fuzz_image_end));
}
#else
// The replay program reads the image of the UEFI build tree, or the file
// ZULE_IMAGE names.
sim::PeImage ImageToFuzz(std::string& path) {
  const char* chosen = std::getenv("ZULE_IMAGE");
  path = chosen != nullptr && *chosen != '\0' ? chosen : ZULE_UEFI_IMAGE;
  return sim::PeImage::Read(path);
}
#endif

#ifdef ZULE_LIBFUZZER
// One counter for each hash of a block's start address. libFuzzer clears
// them before every input and reads them after it like its own.
constexpr unsigned kCounterBits = 12;
__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t gGuestBlocks[1u << kCounterBits];

void OnGuestBlock(uc_engine*, uint64_t address, uint32_t, void*) {
  uint8_t& counter = gGuestBlocks[(address * 0x9E3779B97F4A7C15ull) >> (64 - kCounterBits)];
  counter += counter != 0xFF;
}
#endif

sim::EmulatedDriver& Image() {
  static std::unique_ptr<sim::EmulatedDriver> driver = [] {
    std::string path;
    try {
      const sim::PeImage image = ImageToFuzz(path);
      auto loaded = std::make_unique<sim::EmulatedDriver>(image, path);
      loaded->SetBudget(kBudgetBlocks);
#ifdef ZULE_LIBFUZZER
      uc_hook hook;
      const uint64_t begin = loaded->load_address();
      if (uc_hook_add(loaded->engine().uc(), &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&OnGuestBlock), nullptr,
                      begin, begin + image.size_of_image() - 1) != UC_ERR_OK) {
        throw std::runtime_error("emulator: cannot hook the image's blocks");
      }
#endif
      return loaded;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "fuzz_image: %s: %s\n", path.c_str(), error.what());
      std::exit(2);
    }
  }();
  return *driver;
}

// The fuzz board, with a Setup record that lets the driver start.
sim::MachineConfig ImageBoard() {
  sim::MachineConfig config = firmware_side::FuzzConfig();
  std::vector<uint8_t> setup(kSetupSize, 0);
  setup[kSetupOrvoEnable] = 1;
  config.variables.push_back({u"Setup", kSetupGuid, kSetupAttributes, std::move(setup)});
  return config;
}

}  // namespace

int FuzzImage(const uint8_t* data, size_t size) {
  Input in(data, size);
  firmware_side::FirmwareSideRun run(in, Image(), ImageBoard());
  sim::Machine& machine = run.machine();
  const sim::BootResult& boot = machine.Boot();
  CheckPlatform(machine, boot, "start-up");
  CheckTime(boot.start, boot.end, worst::kBoot, "start-up");
  if (!boot.entry_status) Finding("start-up: the entry point did not return");
  auto* table = static_cast<ZULE_PROTOCOL*>(machine.uefi().ProtocolOn(machine.uefi().ImageHandle(), kZuleProtocolGuid));
  // A firmware state the driver refuses publishes nothing: start-up was all.
  if (table != nullptr) run.Operate(table);
  return 0;
}

}  // namespace fuzz

#ifdef ZULE_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::FuzzImage(data, size); }
#endif
