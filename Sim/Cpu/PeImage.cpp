// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Cpu/PeImage.h"
#include "Uefi/StatusText.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace sim {
namespace {

// Offsets and values of the PE/COFF layout.
constexpr uint16_t kDosMagic = 0x5A4D;         // "MZ"
constexpr uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
// The four bytes here give the file offset of the PE signature.
constexpr size_t kDosLfanewOffset = 0x3C;
constexpr uint16_t kMachineX64 = 0x8664;
constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
// Within the PE32+ optional header.
constexpr size_t kOptEntry = 16;
constexpr size_t kOptImageBase = 24;
constexpr size_t kOptSizeOfImage = 56;
constexpr size_t kOptSizeOfHeaders = 60;
constexpr size_t kOptSubsystem = 68;
constexpr size_t kOptNumberOfRvaAndSizes = 108;
constexpr size_t kOptDataDirectories = 112;
constexpr unsigned kDirImport = 1;
constexpr unsigned kDirBaseReloc = 5;
constexpr uint32_t kScnCntCode = 0x00000020;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr unsigned kRelAbsolute = 0;
constexpr unsigned kRelDir64 = 10;

// Reading byte by byte keeps the values little-endian and needs no alignment. None of the three
// readers checks bounds, so the caller must have shown that the bytes exist.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return U16(b, at) | (uint32_t{U16(b, at + 2)} << 16); }
uint64_t U64(const std::vector<uint8_t>& b, size_t at) { return U32(b, at) | (uint64_t{U32(b, at + 4)} << 32); }

[[noreturn]] void Bad(const std::string& why) { throw ImageError(why); }

// Null means a subsystem without a name here; Parse then prints its number.
const char* SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 10: return "a UEFI application";
    case 11: return "a boot-service driver";
    case 12: return "a runtime driver";
    case 13: return "a UEFI ROM image";
    default: return nullptr;
  }
}

}  // namespace

// The stat comes before the open, so a directory, a device or an oversized file is refused before
// a buffer is allocated for it.
PeImage PeImage::Read(const std::string& path, bool allow_application) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) Bad(std::strerror(errno));
  if (S_ISDIR(info.st_mode)) Bad("a directory, not an image file");
  if (!S_ISREG(info.st_mode)) Bad("not a regular file");
  if (static_cast<uint64_t>(info.st_size) > kMaxFileBytes) {
    Bad("larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, not read");
  }
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno; EIO keeps the message from reading as success.
  if (!in) Bad(std::strerror(errno != 0 ? errno : EIO));
  std::vector<uint8_t> file(static_cast<size_t>(info.st_size));
  in.read(reinterpret_cast<char*>(file.data()), static_cast<std::streamsize>(file.size()));
  // A file that shrank since the stat comes up short here. An empty one passes and is refused by
  // Parse.
  if (static_cast<size_t>(in.gcount()) != file.size()) Bad("could not be read whole");
  return Parse(std::move(file), allow_application);
}

// The checks run in an order where each one bounds the reads and subtractions after it, so moving
// one can let a later read run past the buffer. A returned image has also been through a full
// trial load.
PeImage PeImage::Parse(std::vector<uint8_t> file, bool allow_application) {
  PeImage image;
  const size_t size = file.size();
  if (size == 0) Bad("empty file");
  // 0x40 is the size of the DOS header, so the offset field at 0x3C lies inside the file.
  if (size < 0x40 || U16(file, 0) != kDosMagic) Bad("not a PE image (no MZ header)");
  const uint32_t pe = U32(file, kDosLfanewOffset);
  // Testing pe > size first keeps the unsigned subtraction from wrapping. The signature and file
  // header need 24 bytes: in a 1000-byte file a header offset of 980 leaves 20 and is refused.
  if (pe > size || size - pe < 4 + kFileHeaderSize || U32(file, pe) != kPeSignature) {
    Bad("not a PE image (no PE signature)");
  }
  const size_t coff = pe + 4;
  const uint16_t machine = U16(file, coff);
  if (machine != kMachineX64) Bad("machine " + HexText(machine) + ", not x86-64");
  const uint16_t section_count = U16(file, coff + 2);
  const uint16_t optional_size = U16(file, coff + 16);
  const size_t opt = coff + kFileHeaderSize;
  // The minimum of 112 bytes covers the fixed fields read below, up to the directory count. The
  // subtraction cannot wrap, as the file header was just shown to fit.
  if (optional_size < kOptDataDirectories || size - opt < optional_size) Bad("truncated optional header");
  // The field offsets used from here on are those of PE32+; PE32 places the image base and the
  // directories elsewhere.
  if (U16(file, opt) != kOptionalMagicPe32Plus) Bad("not PE32+");

  image.subsystem_ = U16(file, opt + kOptSubsystem);
  const bool accepted = image.subsystem_ == kSubsystemBootServiceDriver ||
                        (allow_application && image.subsystem_ == kSubsystemApplication);
  if (!accepted) {
    const char* name = SubsystemName(image.subsystem_);
    Bad(std::string(name != nullptr ? name : "subsystem " + std::to_string(image.subsystem_)) +
        (allow_application ? ", not a boot-service driver or an application" : ", not a boot-service driver"));
  }
  image.entry_rva_ = U32(file, opt + kOptEntry);
  image.preferred_base_ = U64(file, opt + kOptImageBase);
  image.size_of_image_ = U32(file, opt + kOptSizeOfImage);
  image.size_of_headers_ = U32(file, opt + kOptSizeOfHeaders);
  // The limit equals one image slot of ArenaLayout, so an accepted image fits its slot. It also
  // keeps the 32-bit sums of RVAs and sizes below from overflowing.
  if (image.size_of_image_ == 0 || image.size_of_image_ > kMaxImageBytes) {
    Bad("image size " + std::to_string(image.size_of_image_) + " out of range");
  }
  // LoadInto copies this many bytes from the file into the image, so both must be large enough.
  if (image.size_of_headers_ > size || image.size_of_headers_ > image.size_of_image_) {
    Bad("headers larger than the file or the image");
  }
  if (image.entry_rva_ == 0 || image.entry_rva_ >= image.size_of_image_) Bad("entry point outside the image");

  const uint32_t directories = U32(file, opt + kOptNumberOfRvaAndSizes);
  // A directory the image does not declare, or that its optional header is too short to hold,
  // reads as zero address and size. The relocation directory, index 5, needs an optional header of
  // at least 112 + 48 = 160 bytes.
  auto directory = [&](unsigned index, uint32_t& rva, uint32_t& dir_size) {
    rva = dir_size = 0;
    if (index >= directories || kOptDataDirectories + 8 * (index + 1) > optional_size) return;
    rva = U32(file, opt + kOptDataDirectories + 8 * index);
    dir_size = U32(file, opt + kOptDataDirectories + 8 * index + 4);
  };
  uint32_t import_rva, import_size;
  directory(kDirImport, import_rva, import_size);
  if (import_rva != 0 || import_size != 0) Bad("has an import table; nothing would resolve it");
  directory(kDirBaseReloc, image.reloc_rva_, image.reloc_size_);
  if (image.reloc_size_ != 0 &&
      (image.reloc_rva_ > image.size_of_image_ || image.size_of_image_ - image.reloc_rva_ < image.reloc_size_)) {
    Bad("relocation table outside the image");
  }

  const size_t table = opt + optional_size;
  if (size - table < size_t{section_count} * kSectionHeaderSize) Bad("truncated section table");
  for (unsigned s = 0; s < section_count; ++s) {
    const size_t at = table + s * kSectionHeaderSize;
    PeSection section;
    // A name that fills its eight bytes has no terminator, so the loop bounds it by count as well.
    for (size_t i = 0; i < 8 && file[at + i] != 0; ++i) section.name += static_cast<char>(file[at + i]);
    section.virtual_size = U32(file, at + 8);
    section.rva = U32(file, at + 12);
    const uint32_t raw_size = U32(file, at + 16);
    section.file_offset = U32(file, at + 20);
    const uint32_t flags = U32(file, at + 36);
    section.executable = (flags & (kScnCntCode | kScnMemExecute)) != 0;
    section.writable = (flags & kScnMemWrite) != 0;
    // The larger of the two sizes must fit in the image. With a virtual size of 0x180 and a raw
    // size of 0x200, 0x200 bytes must fit although 0x180 are copied; with 0x300 and 0x200, the
    // last 0x100 stay zero.
    const uint32_t extent = std::max(section.virtual_size, raw_size);
    // A section may not start inside the headers, or its copy would overwrite them. Comparing the
    // RVA first keeps the subtraction from wrapping.
    if (section.rva < image.size_of_headers_ || section.rva > image.size_of_image_ ||
        image.size_of_image_ - section.rva < extent) {
      Bad("section " + section.name + " outside the image");
    }
    // Only what the section's size covers comes from the file.
    section.file_size = section.virtual_size != 0 ? std::min(raw_size, section.virtual_size) : raw_size;
    // A section with no bytes in the file, such as zero-initialised data, may carry any file
    // offset, since nothing is read from it.
    if (section.file_size != 0 && (section.file_offset > size || size - section.file_offset < section.file_size)) {
      Bad("section " + section.name + " extends past the end of the file (truncated?)");
    }
    if (section.virtual_size == 0) section.virtual_size = raw_size;
    image.sections_.push_back(std::move(section));
  }

  // Walk the relocations once now, so that LoadInto has nothing to refuse.
  if (image.reloc_size_ != 0) {
    // LoadInto reads the relocation table from the file, so the whole table must lie in the
    // file-backed bytes of a single section, not in a zero-filled tail.
    const PeSection* holder = nullptr;
    for (const auto& section : image.sections_) {
      if (image.reloc_rva_ >= section.rva && image.reloc_rva_ + image.reloc_size_ <= section.rva + section.file_size) {
        holder = &section;
      }
    }
    if (holder == nullptr) Bad("relocation table not held in a section of the file");
  }
  image.file_ = std::move(file);
  // A trial layout, so that a relocation LoadInto would refuse is refused now.
  std::vector<uint8_t> scratch(image.size_of_image_);
  // LoadInto reads file_, so the move has to come first. What it refuses depends on the file and
  // not on the load address, so one trial at any address settles it for later loads.
  image.LoadInto(scratch.data(), image.preferred_base_ + 0x1000);
  return image;
}

// The buffer must hold size_of_image_ bytes. Copies go unchecked here because Parse has bounded
// the headers and sections against both the file and the image.
void PeImage::LoadInto(uint8_t* memory, uint64_t load_address) const {
  std::memset(memory, 0, size_of_image_);
  std::memcpy(memory, file_.data(), size_of_headers_);
  for (const auto& section : sections_) {
    if (section.file_size != 0)
      std::memcpy(memory + section.rva, file_.data() + section.file_offset, section.file_size);
  }
  if (reloc_size_ == 0) return;
  // Unsigned arithmetic wraps, so loading below the preferred base works too. From 0x180000000 to
  // 0x40200000 the delta is 0xFFFFFFFEC0200000, and a stored pointer 0x180001000 becomes
  // 0x40201000.
  const uint64_t delta = load_address - preferred_base_;
  // The relocation blocks as the file holds them (the loaded copy of the
  // section could have been changed by an earlier fix-up).
  uint32_t offset_in_file = 0;
  for (const auto& section : sections_) {
    if (reloc_rva_ >= section.rva && reloc_rva_ < section.rva + section.file_size) {
      offset_in_file = section.file_offset + (reloc_rva_ - section.rva);
    }
  }
  size_t at = 0;
  // A remainder shorter than a block header ends the walk without an error.
  while (at + 8 <= reloc_size_) {
    const uint32_t page = U32(file_, offset_in_file + at);
    const uint32_t block = U32(file_, offset_in_file + at + 4);
    // The minimum of eight covers the block's own header and makes the walk advance; a size of
    // zero would otherwise loop forever. The upper bound keeps the entries inside the table.
    if (block < 8 || block > reloc_size_ - at) Bad("relocation block of " + std::to_string(block) + " bytes");
    for (size_t e = 8; e + 2 <= block; e += 2) {
      const uint16_t entry = U16(file_, offset_in_file + at + e);
      // The top four bits are the type and the low twelve the offset in the page: entry 0xA123 in
      // a block for page 0x2000 is type 10 with target 0x2123.
      const unsigned type = entry >> 12;
      const uint64_t target = uint64_t{page} + (entry & 0xFFF);
      // Absolute entries are padding that rounds a block up to a multiple of four bytes.
      if (type == kRelAbsolute) continue;
      if (type != kRelDir64) Bad("relocation type " + std::to_string(type) + " is not one an x86-64 image uses");
      // The target is 64 bits wide, so a page near the top of the 32-bit range cannot wrap past
      // this check.
      if (target + 8 > size_of_image_) Bad("relocation at " + HexText(target) + " outside the image");
      uint64_t value;
      // The target may be unaligned, hence the copies through memcpy.
      std::memcpy(&value, memory + target, sizeof value);
      value += delta;
      std::memcpy(memory + target, &value, sizeof value);
    }
    at += block;
  }
}

// The hash is taken over the bytes as read, before relocation, so it does not depend on where the
// image is loaded.
std::string PeImage::Sha256() const { return Sha256Hex(file_.data(), file_.size()); }

// --- SHA-256 ---------------------------------------------------------------------------

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The count must be 1 to 31, since a shift by 32 is undefined; the callers pass constants from 2
// to 25.
uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the running state. The result depends on the state left by the
// previous block, so blocks must be given in order.
void Compress(std::array<uint32_t, 8>& h, const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) {
    // SHA-256 reads words big-endian: bytes 61 62 63 80 become 0x61626380.
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 | uint32_t{block[4 * i + 2]} << 8 |
           block[4 * i + 3];
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The eighth working variable is k because h already names the state.
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = k + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

}  // namespace

// Full blocks are hashed where they lie; the remainder goes to a local buffer with the padding.
// For 130 bytes that is two blocks in place and a remainder of 2.
std::string Sha256Hex(const uint8_t* data, size_t size) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  size_t whole = size & ~size_t{63};
  for (size_t at = 0; at < whole; at += 64) Compress(h, data + at);
  uint8_t tail[128] = {};
  const size_t rest = size - whole;
  if (rest != 0) std::memcpy(tail, data + whole, rest);
  tail[rest] = 0x80;
  // The padding needs one marker byte and eight length bytes. A remainder of 55 just fits in 64
  // bytes; 56 needs a second block.
  const size_t tail_size = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{size} * 8;
  // The length in bits is stored big-endian in the last eight bytes: 3 bytes of input give 24
  // bits, so the final byte is 0x18.
  for (int i = 0; i < 8; ++i) tail[tail_size - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t at = 0; at < tail_size; at += 64) Compress(h, tail + at);
  std::string out;
  char digits[9];
  for (uint32_t word : h) {
    // The zero padding keeps leading zeros, so the result has 64 digits; the ninth byte of the
    // buffer is the terminator.
    std::snprintf(digits, sizeof digits, "%08x", word);
    out += digits;
  }
  return out;
}

}  // namespace sim
