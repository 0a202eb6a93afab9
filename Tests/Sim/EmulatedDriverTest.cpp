// SPDX-License-Identifier: BSD-2-Clause-Patent
// The emulated processor on small hand-made images: the loader's checks and
// relocations, guest faults as violations, service thunks, the interrupt
// flag, the caller's guard page and the stack figure. The images are a few
// instructions each, written out here with what they mean, so that a test
// shows the one behaviour it is about; the shipped driver itself runs in the
// CLI tests (label emulated).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"
#include "Machine.h"
#include "Uefi/UefiServices.h"

namespace sim {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uint64_t kPreferredBase = 0x140000000;
constexpr uint32_t kTextRva = 0x1000;
constexpr uint32_t kDataRva = 0x2000;
constexpr uint32_t kRelocRva = 0x3000;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// A PE32+ file as a linker would write one: headers, .text (the entry at
// its start), .data and, when there are fix-ups, .reloc with DIR64 entries.
struct PeBuilder {
  std::vector<uint8_t> code = {0xC3};  // ret
  std::vector<uint8_t> data;
  std::vector<uint32_t> dir64;  // RVAs of 8-byte fix-ups
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  uint32_t import_rva = 0;
  uint16_t reloc_type = 10;

  std::vector<uint8_t> Build() const {
    constexpr size_t kPe = 0x80, kOpt = kPe + 24, kOptSize = 240, kSections = kOpt + kOptSize;
    const uint16_t sections = dir64.empty() ? 2 : 3;
    std::vector<uint8_t> f(0x400, 0);
    Put16(f, 0, 0x5A4D);
    Put32(f, 0x3C, kPe);
    Put32(f, kPe, 0x00004550);
    Put16(f, kPe + 4, machine);
    Put16(f, kPe + 6, sections);
    Put16(f, kPe + 20, kOptSize);
    Put16(f, kOpt, 0x20B);
    Put32(f, kOpt + 16, kTextRva);
    Put64(f, kOpt + 24, kPreferredBase);
    Put32(f, kOpt + 32, 0x1000);  // section alignment
    Put32(f, kOpt + 36, 0x200);   // file alignment
    Put32(f, kOpt + 56, 0x4000);  // size of image
    Put32(f, kOpt + 60, 0x400);   // size of headers
    Put16(f, kOpt + 68, subsystem);
    Put32(f, kOpt + 108, 16);
    Put32(f, kOpt + 112 + 8, import_rva);
    Put32(f, kOpt + 112 + 12, import_rva != 0 ? 40 : 0);

    std::vector<uint8_t> relocs;
    if (!dir64.empty()) {
      relocs.resize(8 + 2 * dir64.size() + (dir64.size() % 2 ? 2 : 0), 0);
      Put32(relocs, 0, dir64.front() & ~0xFFFu);
      Put32(relocs, 4, static_cast<uint32_t>(relocs.size()));
      for (size_t i = 0; i < dir64.size(); ++i) {
        Put16(relocs, 8 + 2 * i, static_cast<uint16_t>((reloc_type << 12) | (dir64[i] & 0xFFF)));
      }
      Put32(f, kOpt + 112 + 40, kRelocRva);
      Put32(f, kOpt + 112 + 44, static_cast<uint32_t>(relocs.size()));
    }
    auto section = [&](unsigned n, const char* name, uint32_t rva, const std::vector<uint8_t>& bytes, uint32_t flags) {
      const size_t at = kSections + 40 * n;
      std::memcpy(&f[at], name, std::strlen(name));
      const auto raw = static_cast<uint32_t>((bytes.size() + 0x1FF) & ~size_t{0x1FF});
      Put32(f, at + 8, static_cast<uint32_t>(std::max<size_t>(bytes.size(), 1)));
      Put32(f, at + 12, rva);
      Put32(f, at + 16, raw);
      Put32(f, at + 20, static_cast<uint32_t>(f.size()));
      Put32(f, at + 36, flags);
      std::vector<uint8_t> padded = bytes;
      padded.resize(raw, 0);
      f.insert(f.end(), padded.begin(), padded.end());
    };
    section(0, ".text", kTextRva, code, 0x60000020);
    section(1, ".data", kDataRva, data.empty() ? std::vector<uint8_t>(8, 0) : data, 0xC0000040);
    if (!dir64.empty()) section(2, ".reloc", kRelocRva, relocs, 0x42000040);
    return f;
  }
};

// One emulated machine per test (the guest memory sits at a fixed address).
class EmulatedDriverTest : public ::testing::Test {
 protected:
  void Load(const PeBuilder& pe) { driver_ = std::make_unique<EmulatedDriver>(PeImage::Parse(pe.Build()), "t.efi"); }
  Machine& NewMachine() {
    machine_ = std::make_unique<Machine>(*driver_);
    return *machine_;
  }
  uint64_t Base() const { return driver_->load_address(); }

  std::unique_ptr<EmulatedDriver> driver_;
  std::unique_ptr<Machine> machine_;
};

TEST(PeImageTest, RefusesWhatNoLoaderWouldRun) {
  struct Case {
    const char* what;
    std::function<void(PeBuilder&, std::vector<uint8_t>&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", [](PeBuilder&, std::vector<uint8_t>& f) { f.clear(); }, "empty file"},
      {"text", [](PeBuilder&, std::vector<uint8_t>& f) { f.assign(100, 'x'); }, "no MZ header"},
      {"i386", [](PeBuilder& pe, std::vector<uint8_t>& f) { pe.machine = 0x14C, f = pe.Build(); }, "not x86-64"},
      {"application", [](PeBuilder& pe, std::vector<uint8_t>& f) { pe.subsystem = 10, f = pe.Build(); },
       "a UEFI application, not a boot-service driver"},
      {"runtime driver", [](PeBuilder& pe, std::vector<uint8_t>& f) { pe.subsystem = 12, f = pe.Build(); },
       "a runtime driver"},
      {"imports", [](PeBuilder& pe, std::vector<uint8_t>& f) { pe.import_rva = kDataRva, f = pe.Build(); },
       "import table"},
      {"truncated", [](PeBuilder&, std::vector<uint8_t>& f) { f.resize(0x500); }, "past the end of the file"},
      {"odd relocation",
       [](PeBuilder& pe, std::vector<uint8_t>& f) {
         pe.dir64 = {kDataRva};
         pe.reloc_type = 3;
         f = pe.Build();
       },
       "relocation type 3"},
  };
  for (const Case& c : cases) {
    PeBuilder pe;
    std::vector<uint8_t> file = pe.Build();
    c.change(pe, file);
    try {
      PeImage::Parse(file);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ImageError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.reason)) << c.what;
    }
  }
}

TEST(PeImageTest, AnApplicationLoadsWhenTheCallerTakesOne) {
  PeBuilder pe;
  pe.subsystem = 10;
  EXPECT_EQ(PeImage::Parse(pe.Build(), /*allow_application=*/true).subsystem(), 10);
}

TEST(PeImageTest, RelocationsMoveAbsolutePointersByTheLoadOffset) {
  PeBuilder pe;
  pe.data.assign(16, 0);
  Put64(pe.data, 0, kPreferredBase + kTextRva);
  Put64(pe.data, 8, 0x1234);  // not fixed up: stays
  pe.dir64 = {kDataRva};
  const PeImage image = PeImage::Parse(pe.Build());
  std::vector<uint8_t> memory(image.size_of_image());
  image.LoadInto(memory.data(), 0x40200000);
  uint64_t fixed, plain;
  std::memcpy(&fixed, &memory[kDataRva], 8);
  std::memcpy(&plain, &memory[kDataRva + 8], 8);
  EXPECT_EQ(fixed, 0x40200000u + kTextRva);
  EXPECT_EQ(plain, 0x1234u);
  EXPECT_EQ(Sha256Hex(reinterpret_cast<const uint8_t*>("abc"), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(EmulatedDriverTest, CodeSeesItsRelocatedPointers) {
  PeBuilder pe;
  // mov rax, [rip + (kDataRva - (kTextRva + 7))]; ret
  pe.code = {0x48, 0x8B, 0x05, 0, 0, 0, 0, 0xC3};
  Put32(pe.code, 3, kDataRva - (kTextRva + 7));
  pe.data.assign(8, 0);
  Put64(pe.data, 0, kPreferredBase + kTextRva + 7);
  pe.dir64 = {kDataRva};
  Load(pe);
  const BootResult boot = NewMachine().Boot();
  ASSERT_TRUE(boot.entry_status.has_value()) << boot.violation.value_or("");
  EXPECT_EQ(*boot.entry_status, Base() + kTextRva + 7);
  EXPECT_NE(Base(), kPreferredBase);
}

TEST_F(EmulatedDriverTest, GuestFaultsEndTheBootWithAViolationAndTheNextBootRuns) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    std::string violation;
  };
  const Case cases[] = {
      {"int3", {0x90, 0xCC}, "guest fault: breakpoint (int3) at RVA 0x1001 of t.efi"},
      {"ud2", {0x0F, 0x0B}, "guest fault: invalid opcode (#UD) at RVA 0x1000 of t.efi"},
      {"divide by zero", {0x31, 0xC9, 0xF7, 0xF1}, "guest fault: divide error (#DE) at RVA 0x1002 of t.efi"},
      {"non-canonical read",
       {0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x48, 0x8B, 0x00},  // mov rax, 1 << 63; mov rax, [rax]
       "guest fault: read of unmapped memory 0x8000000000000000 at RVA 0x100A of t.efi"},
      {"bad selector",
       {0x66, 0xB8, 0x34, 0x12, 0x8E, 0xD8},  // mov ax, 0x1234; mov ds, ax
       "guest fault: general protection (#GP) at RVA 0x1004 of t.efi"},
      {"null read", {0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0}, "guest fault: read of unmapped memory 0x0 at RVA 0x1000"},
      {"write past the image",
       {0x90, 0xC6, 0x05, 0xF8, 0x3F, 0, 0, 1},  // nop; mov byte [rip + 0x3FF8], 1: RVA 0x5000
       "guest fault: write to unmapped memory 0x40205000 at RVA 0x1001"},
      {"endless recursion",
       {0xE8, 0xFB, 0xFF, 0xFF, 0xFF},  // call itself
       "guest fault: stack overflow (write to unmapped memory"},
      {"jump into nowhere",
       {0x48, 0x31, 0xC0, 0xFF, 0xE0},  // xor rax, rax; jmp rax
       "guest fault: jump to unmapped memory 0x0 at 0x0, outside any image (address 0x0)"},
  };
  for (const Case& c : cases) {
    PeBuilder pe;
    pe.code = c.code;
    Load(pe);
    Machine& machine = NewMachine();
    const BootResult first = machine.Boot();
    ASSERT_TRUE(first.violation.has_value()) << c.what;
    EXPECT_THAT(*first.violation, StartsWith(c.violation)) << c.what;
    EXPECT_FALSE(first.entry_status.has_value()) << c.what;
    // The machine goes on: the next boot starts from a power-on.
    const BootResult second = machine.Boot();
    EXPECT_TRUE(second.power_on) << c.what;
    EXPECT_TRUE(second.violation.has_value()) << c.what;
    machine_.reset();
    driver_.reset();
  }
}

TEST_F(EmulatedDriverTest, ACallPastItsBudgetIsARunaway) {
  PeBuilder pe;
  pe.code = {0xEB, 0xFE};  // jmp $
  Load(pe);
  driver_->SetBudget(1000);
  const BootResult boot = NewMachine().Boot();
  ASSERT_TRUE(boot.violation.has_value());
  EXPECT_EQ(*boot.violation, "guest runaway: 1000 basic blocks without returning, at RVA 0x1000 of t.efi");
}

TEST_F(EmulatedDriverTest, AServiceCallReachesTheBootsServicesAndCanEndTheBoot) {
  PeBuilder pe;
  pe.code = {
      0x48, 0x8B, 0x42, 0x58,        // mov rax, [rdx + 0x58]   SystemTable->RuntimeServices
      0xB9, 0x01, 0x00, 0x00, 0x00,  // mov ecx, 1              EfiResetWarm
      0xBA, 0x05, 0x00, 0x00, 0x80,  // mov edx, 0x80000005     a status with the high bit
      0x45, 0x31, 0xC0,              // xor r8d, r8d
      0x45, 0x31, 0xC9,              // xor r9d, r9d
      0x48, 0x83, 0xEC, 0x28,        // sub rsp, 40
      0xFF, 0x50, 0x68,              // call [rax + 0x68]       ResetSystem
      0x48, 0x83, 0xC4, 0x28,        // add rsp, 40
      0xC3,                          // ret
  };
  Load(pe);
  const BootResult boot = NewMachine().Boot();
  ASSERT_TRUE(boot.reset.has_value()) << boot.violation.value_or("");
  EXPECT_EQ(boot.reset->type, EfiResetWarm);
  EXPECT_EQ(boot.reset->status, 0x80000005u);
  EXPECT_FALSE(boot.entry_status.has_value());
}

TEST_F(EmulatedDriverTest, APointerArgumentOutsideGuestMemoryIsAViolationNotAHostCrash) {
  PeBuilder pe;
  pe.code = {
      0x48, 0x8B, 0x42, 0x60,                             // mov rax, [rdx + 0x60]   BootServices
      0x48, 0xB9, 0,    0,    0,    0,    0, 0x7F, 0, 0,  // mov rcx, 0x7F0000000000 a GUID pointer nowhere
      0x31, 0xD2,                                         // xor edx, edx
      0x4D, 0x31, 0xC0,                                   // xor r8, r8
      0x48, 0x83, 0xEC, 0x28,                             // sub rsp, 40
      0xFF, 0x90, 0x40, 0x01, 0x00, 0x00,                 // call [rax + 0x140]     LocateProtocol
      0x48, 0x83, 0xC4, 0x28,                             // add rsp, 40
      0xC3,
  };
  Load(pe);
  const BootResult boot = NewMachine().Boot();
  ASSERT_TRUE(boot.violation.has_value());
  EXPECT_EQ(*boot.violation, "LocateProtocol: argument 1 (0x7F0000000000) points outside guest memory");
}

TEST_F(EmulatedDriverTest, TheInterruptFlagIsSetAtEntryAndFollowsCliAndSti) {
  PeBuilder pe;
  pe.code = {
      0xBA, 0xF8, 0x0C, 0x00, 0x00,  // mov edx, 0xCF8
      0xB8, 0x00, 0x00, 0x00, 0x80,  // mov eax, 0x80000000
      0xFA,                          // cli
      0xEF,                          // out dx, eax
      0xFB,                          // sti
      0xEF,                          // out dx, eax
      0x9C,                          // pushfq
      0x58,                          // pop rax
      0xC3,                          // ret
  };
  Load(pe);
  Machine& machine = NewMachine();
  const BootResult boot = machine.Boot();
  ASSERT_TRUE(boot.entry_status.has_value()) << boot.violation.value_or("");
  EXPECT_NE(*boot.entry_status & 0x200, 0u);
  const auto accesses = machine.board().AccessLog();
  ASSERT_EQ(accesses.size(), 2u);
  EXPECT_FALSE(accesses[0].interrupts_enabled);
  EXPECT_TRUE(accesses[1].interrupts_enabled);
  EXPECT_EQ(accesses[0].address, 0xCF8u);
  EXPECT_EQ(accesses[0].value, 0x80000000u);
  const auto flags = machine.board().InterruptFlagHistory();
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_FALSE(flags[0].enabled);
  EXPECT_TRUE(flags[1].enabled);
}

TEST_F(EmulatedDriverTest, TheNotifyFunctionOfTheGuestsEventRunsInTheGuestWhenItsGroupIsSignalled) {
  PeBuilder pe;
  // The entry: CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, NULL, &group at .data, &event at .data + 16).
  // notify (RVA 0x103F): writes 0x8000B000 to port 0xCF8.
  pe.code = {0x48, 0x83, 0xEC, 0x38,                    // sub rsp, 0x38
             0x48, 0x8B, 0x42, 0x60,                    // mov rax, [rdx + 0x60]   BootServices
             0xB9, 0x00, 0x02, 0x00, 0x00,              // mov ecx, 0x200
             0xBA, 0x08, 0x00, 0x00, 0x00,              // mov edx, 8
             0x4C, 0x8D, 0x05, 0x26, 0x00, 0x00, 0x00,  // lea r8, [rip + notify]
             0x45, 0x31, 0xC9,                          // xor r9d, r9d
             0x4C, 0x8D, 0x15, 0xDD, 0x0F, 0x00, 0x00,  // lea r10, [rip + group]
             0x4C, 0x89, 0x54, 0x24, 0x20,              // mov [rsp + 0x20], r10
             0x4C, 0x8D, 0x15, 0xE1, 0x0F, 0x00, 0x00,  // lea r10, [rip + event]
             0x4C, 0x89, 0x54, 0x24, 0x28,              // mov [rsp + 0x28], r10
             0xFF, 0x90, 0x70, 0x01, 0x00, 0x00,        // call [rax + 0x170]      CreateEventEx
             0x48, 0x83, 0xC4, 0x38,                    // add rsp, 0x38
             0xC3,                                      // ret
             0xBA, 0xF8, 0x0C, 0x00, 0x00,              // notify: mov edx, 0xCF8
             0xB8, 0x00, 0xB0, 0x00, 0x80,              // mov eax, 0x8000B000
             0xEF,                                      // out dx, eax
             0xC3};                                     // ret
  const EFI_GUID group = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  pe.data.assign(24, 0);
  std::memcpy(pe.data.data(), &group, sizeof group);
  Load(pe);
  Machine& machine = NewMachine();
  const BootResult boot = machine.Boot();
  ASSERT_EQ(boot.entry_status, std::optional<EFI_STATUS>(EFI_SUCCESS)) << boot.violation.value_or("");
  ASSERT_EQ(machine.uefi().Events().size(), 1u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(machine.uefi().Events()[0].notify), Base() + kTextRva + 0x3F);
  EXPECT_TRUE(machine.board().AccessLog().empty());
  size_t notified = 0;
  ASSERT_TRUE(machine.Call([&] { notified = machine.uefi().SignalEventGroup(group); }));
  EXPECT_EQ(notified, 1u);
  const auto accesses = machine.board().AccessLog();
  ASSERT_EQ(accesses.size(), 1u);
  EXPECT_EQ(accesses[0].value, 0x8000B000u);
  EXPECT_EQ(machine.uefi().Tpl(), TPL_APPLICATION);
}

TEST_F(EmulatedDriverTest, CallerMemoryEndsAtAGuardPageAndTheStackIsMeasured) {
  PeBuilder pe;
  // The entry returns; the function at +1 stores EDX at [RCX + RDX] and returns.
  pe.code = {0xC3, 0x89, 0x14, 0x11, 0xC3};
  Load(pe);
  Machine& machine = NewMachine();
  ASSERT_TRUE(machine.Boot().entry_status.has_value());
  const void* store = reinterpret_cast<const void*>(Base() + kTextRva + 1);
  bool alive = machine.Call([&] {
    uint8_t* buffer = machine.CallerMemory(16, 4);
    machine.CallSlot(store, {reinterpret_cast<uint64_t>(buffer), 12});
    uint32_t stored;
    std::memcpy(&stored, buffer + 12, 4);
    EXPECT_EQ(stored, 12u);
  });
  ASSERT_TRUE(alive);
  alive = machine.Call([&] {
    uint8_t* buffer = machine.CallerMemory(16, 4);
    machine.CallSlot(store, {reinterpret_cast<uint64_t>(buffer), 16});
  });
  EXPECT_FALSE(alive);
  ASSERT_TRUE(machine.LastBoot().violation.has_value());
  EXPECT_THAT(*machine.LastBoot().violation, StartsWith("guest fault: write to unmapped memory"));
  const DriverFacts facts = driver_->Facts();
  EXPECT_EQ(facts.build, "image");
  EXPECT_EQ(facts.load_address, Base());
  EXPECT_GT(facts.stack_bytes, 0u);
  EXPECT_LT(facts.stack_bytes, 256u);
}

}  // namespace
}  // namespace sim
