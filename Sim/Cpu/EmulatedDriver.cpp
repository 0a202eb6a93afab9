// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/EmulatedDriver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Uefi/UefiServices.h"

namespace sim {
namespace {

using L = ArenaLayout;

// Loads a PE image into the guest arena and runs its entry point and later calls against an
// attached board. The constructor keeps a copy of the bytes as loaded, which Restore writes back.
// A board has to be attached before guest code touches the bus. Enter prepares the service tables
// and goes through Call, which passes on the board's interrupt state and tracks the deepest stack
// use; applications run from a second slot through the same GuestCalls object.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

EmulatedDriver::EmulatedDriver(const PeImage& image, std::string path)
    : bus_(engine_),
      thunks_(engine_),
      calls_(engine_),
      path_(std::move(path)),
      sha256_(image.Sha256()),
      entry_(L::kImages + image.entry_rva()),
      loaded_(image.size_of_image()) {
  if (image.size_of_image() > L::kImageSlot) throw std::runtime_error("image larger than its slot");
  image.LoadInto(loaded_.data(), L::kImages);
  // The arena is already writable from the host, so the bytes can go in before the guest mapping
  // exists.
  std::memcpy(Engine::Host(L::kImages), loaded_.data(), loaded_.size());
  // Sections are not page aligned in a small image, so the image is one
  // region; what lies past it in its slot stays unmapped.
  engine_.Map(L::kImages, loaded_.size(), UC_PROT_ALL);
  for (const auto& section : image.sections()) {
    if (section.executable) {
      bus_.WatchInterruptFlag(L::kImages + section.rva, loaded_.data() + section.rva, section.virtual_size);
    }
  }
  calls_.AddImage(BaseName(path_), L::kImages, loaded_.size());
  engine_.MapThroughCallbacks(L::kCaller, L::kCallerSize);
}

void EmulatedDriver::Restore() {
  std::memcpy(Engine::Host(L::kImages), loaded_.data(), loaded_.size());
  calls_.FillStack();
}

void EmulatedDriver::Attach(kit_host::HardwareBackend& board) {
  board_ = &board;
  bus_.Attach(&board);
}

EFI_STATUS EmulatedDriver::Enter(UefiServices& uefi) {
  EFI_SYSTEM_TABLE* system = thunks_.Prepare(uefi);
  return Call(uefi, reinterpret_cast<const void*>(entry_),
              {reinterpret_cast<uint64_t>(uefi.ImageHandle()), reinterpret_cast<uint64_t>(system)});
}

uint64_t EmulatedDriver::Call(UefiServices& uefi, const void* code, std::initializer_list<uint64_t> args) {
  // Bit 9 of the x86 flags is IF: 0x202 counts as interrupts enabled, 0x002 as disabled. Having no
  // board counts as enabled.
  const bool interrupts = board_ == nullptr || (board_->ReadFlags() & 0x200) != 0;
  // A destructor takes the reading so that it also happens when the call leaves by an exception.
  struct Depth {
    EmulatedDriver& driver;
    ~Depth() { driver.deepest_stack_ = std::max(driver.deepest_stack_, driver.calls_.StackUsed()); }
  } depth{*this};
  return calls_.Call(uefi, reinterpret_cast<uint64_t>(code), args.begin(), args.size(), interrupts);
}

// Blocks are handed out downwards: with the cursor at offset 0x1000, 20 bytes aligned to 8 start
// at 0xFE8, which is 0xFEC rounded down.
uint8_t* EmulatedDriver::CallerMemory(size_t bytes, size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) throw std::invalid_argument("caller memory alignment");
  const uint64_t room = caller_cursor_ - L::kCaller;
  // Tested before the subtraction, which could otherwise wrap; rounding down may still cross the
  // lower bound, hence the second test.
  if (bytes > room) throw std::length_error("caller memory exhausted");
  const uint64_t start = (caller_cursor_ - bytes) & ~uint64_t{align - 1};
  if (start < L::kCaller) throw std::length_error("caller memory exhausted");
  caller_cursor_ = start;
  std::memset(Engine::Host(start), 0, bytes);
  return Engine::Host(start);
}

EFI_STATUS EmulatedDriver::RunApplication(UefiServices& uefi, const PeImage& app, const std::string& name,
                                          EFI_HANDLE handle, void* console) {
  constexpr uint64_t kSlot = L::kImages + L::kImageSlot;
  const uint64_t size = (uint64_t{app.size_of_image()} + L::kPage - 1) & ~(L::kPage - 1);
  if (size > L::kImageSlot) throw std::runtime_error("application larger than its slot");
  if (application_mapped_ == 0) calls_.AddImage(name, kSlot, L::kImageSlot);
  if (size > application_mapped_) {
    // Earlier mappings stay, so only the missing tail is added: after 0x3000 bytes, an image of
    // 0x5000 maps 0x2000 more.
    engine_.Map(kSlot + application_mapped_, size - application_mapped_, UC_PROT_ALL);
    application_mapped_ = size;
  }
  calls_.NameImage(kSlot, name);
  // Clears everything mapped, not just this image's size, so that nothing of a longer predecessor
  // remains.
  std::memset(Engine::Host(kSlot), 0, application_mapped_);
  app.LoadInto(Engine::Host(kSlot), kSlot);
  EFI_SYSTEM_TABLE* system = thunks_.ApplicationTable(console);
  const bool interrupts = board_ == nullptr || (board_->ReadFlags() & 0x200) != 0;
  const uint64_t args[] = {reinterpret_cast<uint64_t>(handle), reinterpret_cast<uint64_t>(system)};
  return calls_.Call(uefi, kSlot + app.entry_rva(), args, 2, interrupts);
}

DriverFacts EmulatedDriver::Facts() const { return {"image", path_, sha256_, L::kImages, deepest_stack_}; }

}  // namespace sim
