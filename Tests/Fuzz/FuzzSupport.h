// SPDX-License-Identifier: BSD-2-Clause-Patent
// What every fuzz target shares: a reader that turns the fuzzer's bytes into
// choices, caller buffers that end in a poisoned guard exactly where the
// driver's write bound lies, and the one way a target reports a finding.
//
// A target is a plain function over bytes; the libFuzzer build wraps it in
// LLVMFuzzerTestOneInput, the replay program in `make test` calls it for
// every file of the seed corpus. Both stop the process on a finding, so
// libFuzzer keeps the input and the replay test fails.
#ifndef TESTS_FUZZ_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

namespace fuzz {

using Target = int (*)(const uint8_t* data, size_t size);

// Prints what went wrong and aborts: libFuzzer saves the input as a crash,
// the replay program dies and its test fails.
[[noreturn]] inline void Finding(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void Finding(const char* format, ...) {
  std::fputs("fuzz finding: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// Choices drawn from the input, front to back. An exhausted input answers 0
// to everything, so every prefix of an input is itself a valid input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return used_ >= size_; }
  uint8_t Byte() { return Empty() ? 0 : data_[used_++]; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
  bool Bool() { return (Byte() & 1) != 0; }
  // 0..count-1.
  uint32_t Below(uint32_t count) { return count == 0 ? 0 : Byte() % count; }
  // One of `values`, or with the last choice any value below `any_below`.
  uint32_t Pick(std::span<const uint32_t> values, uint32_t any_below) {
    uint32_t choice = Below(static_cast<uint32_t>(values.size()) + 1);
    if (choice < values.size()) return values[choice];
    return any_below == 0 ? U32() : U32() % any_below;
  }
  // The rest, from here on, as a reader of its own.
  Input Rest() {
    Input rest(data_ + used_, size_ - std::min(used_, size_));
    used_ = size_;
    return rest;
  }
  // Splits off the next `count` bytes (fewer when the input ends first).
  Input Take(size_t count) {
    size_t left = Empty() ? 0 : size_ - used_;
    if (count > left) count = left;
    Input part(data_ + used_, count);
    used_ += count;
    return part;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t used_ = 0;
};

// A caller's buffer of `bound` bytes (a multiple of 4) followed by a guard,
// in storage from `allocate` (bytes -> 8-aligned memory that outlives the
// buffer: what the driver under test can reach). The guard is filled with a
// pattern and, under AddressSanitizer, poisoned: its first byte is exactly
// the first byte past the bound, so a write or a read there by host code is
// reported at once, and a write that got past (a build without the
// sanitizer, an emulated processor's store) still shows as a changed
// pattern in Check().
class GuardedBuffer {
 public:
  static constexpr size_t kGuardBytes = 64;
  static constexpr uint8_t kPattern = 0xA5;

  template <typename Allocate>
  GuardedBuffer(size_t bound, Allocate allocate) : bound_(bound) {
    if (bound % 4 != 0) Finding("guarded buffer of %zu bytes: not whole words", bound);
    // The poisoning granule is 8 bytes: start the words 4 bytes into the
    // storage when needed so that the guard starts on a granule.
    front_ = (bound % 8 == 4) ? 4 : 0;
    storage_ = allocate(front_ + bound + kGuardBytes);
    std::memset(storage_, kPattern, front_);
    std::memset(storage_ + front_ + bound_, kPattern, kGuardBytes);
    ASAN_POISON_MEMORY_REGION(Guard(), kGuardBytes);
  }
  ~GuardedBuffer() { ASAN_UNPOISON_MEMORY_REGION(Guard(), kGuardBytes); }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint32_t* Words() { return reinterpret_cast<uint32_t*>(Bytes()); }
  uint8_t* Bytes() { return storage_ + front_; }
  size_t bound() const { return bound_; }

  // Fails the target when anything changed the guard or the bytes in front.
  void Check(const char* what) {
    ASAN_UNPOISON_MEMORY_REGION(Guard(), kGuardBytes);
    for (size_t i = 0; i < front_; ++i) {
      if (storage_[i] != kPattern) Finding("%s: wrote %zu bytes before its buffer", what, front_ - i);
    }
    for (size_t i = 0; i < kGuardBytes; ++i) {
      if (Guard()[i] != kPattern) Finding("%s: wrote byte %zu past the bound of %zu bytes", what, i, bound_);
    }
    ASAN_POISON_MEMORY_REGION(Guard(), kGuardBytes);
  }

 private:
  uint8_t* Guard() { return Bytes() + bound_; }

  size_t bound_;
  size_t front_ = 0;
  uint8_t* storage_ = nullptr;
};

// Rounds a byte count up to whole 32-bit words, in bytes.
constexpr size_t WholeWords(size_t bytes) { return (bytes + 3) / 4 * 4; }

}  // namespace fuzz

#endif
