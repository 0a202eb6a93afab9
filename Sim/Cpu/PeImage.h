// SPDX-License-Identifier: BSD-2-Clause-Patent
// A PE32+ image as the DXE core takes it: read and checked once, then laid
// out at any load address with its base relocations applied.
//
// The checks are those a platform's loader makes before it runs anything:
// an x86-64 PE32+ file, the subsystem the caller accepts (a boot-service
// driver, or with `allow_application` also an application), every section
// and table inside the file and the image, no import table (nothing here
// would resolve one) and relocations of the kinds an x86-64 image uses.
#ifndef SIM_CPU_PE_IMAGE_H_
#define SIM_CPU_PE_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Why a file is not a loadable image; what() is one line, without the path.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t file_offset = 0;
  uint32_t file_size = 0;  // bytes the file holds; the rest is zero-filled
  bool executable = false;
  bool writable = false;
};

class PeImage {
 public:
  static constexpr uint16_t kSubsystemApplication = 10;
  static constexpr uint16_t kSubsystemBootServiceDriver = 11;
  // Larger than any driver we would put in a flash image.
  static constexpr size_t kMaxFileBytes = size_t{16} << 20;
  static constexpr uint32_t kMaxImageBytes = uint32_t{8} << 20;

  // Reads and checks `path`. Throws ImageError naming the reason.
  static PeImage Read(const std::string& path, bool allow_application = false);
  // Checks the bytes of a file already read.
  static PeImage Parse(std::vector<uint8_t> file, bool allow_application = false);

  // Lays the image out in `memory` (SizeOfImage bytes, to be loaded at
  // `load_address`): headers and sections copied, the rest zero, base
  // relocations applied for the difference to the preferred base.
  void LoadInto(uint8_t* memory, uint64_t load_address) const;

  uint16_t subsystem() const { return subsystem_; }
  uint32_t entry_rva() const { return entry_rva_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint64_t preferred_base() const { return preferred_base_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  const std::vector<uint8_t>& file() const { return file_; }
  // Lowercase hex SHA-256 of the file.
  std::string Sha256() const;

 private:
  PeImage() = default;

  std::vector<uint8_t> file_;
  uint16_t subsystem_ = 0;
  uint32_t entry_rva_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint64_t preferred_base_ = 0;
  uint32_t reloc_rva_ = 0;
  uint32_t reloc_size_ = 0;
  std::vector<PeSection> sections_;
};

// Lowercase hex SHA-256 of `size` bytes.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace sim

#endif
