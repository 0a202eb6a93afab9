// SPDX-License-Identifier: BSD-2-Clause-Patent
// The published headers as a C driver sees them, held against the C++ view
// and against the values other drivers rely on.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "Guid/ZuleSetupFields.h"
#include "Protocol/ZuleProtocol.h"

extern "C" {
size_t ZuleProtocolLayoutFromC(size_t* offsets);
void ZuleGuidsFromC(EFI_GUID* protocol, EFI_GUID* setup);
void ZuleConstantsFromC(UINT32* values);
}

namespace {

TEST(ProtocolHeader, CAndCxxAgreeOnTheTableLayout) {
  const size_t cxx[] = {
      offsetof(ZULE_PROTOCOL, PrimaryInitialize),
      offsetof(ZULE_PROTOCOL, GetOrvoStatus),
      offsetof(ZULE_PROTOCOL, PrimaryWaitOrvoReady),
      offsetof(ZULE_PROTOCOL, PrimarySendwAck),
      offsetof(ZULE_PROTOCOL, SendwAck),
      offsetof(ZULE_PROTOCOL, NotSupported),
      offsetof(ZULE_PROTOCOL, PrimarySendMsg),
      offsetof(ZULE_PROTOCOL, PrimaryReadMsg),
      offsetof(ZULE_PROTOCOL, ReadMsg),
      offsetof(ZULE_PROTOCOL, SendMsg),
      offsetof(ZULE_PROTOCOL, GetOrvoMode),
      offsetof(ZULE_PROTOCOL, FlowControlAddress),
  };
  size_t from_c[12] = {};
  EXPECT_EQ(ZuleProtocolLayoutFromC(from_c), sizeof(ZULE_PROTOCOL));
  for (size_t i = 0; i < 12; ++i) {
    // Eleven 8-byte slots in order, then the byte member.
    EXPECT_EQ(from_c[i], i * 8) << "member " << i;
    EXPECT_EQ(cxx[i], from_c[i]) << "member " << i;
  }
}

TEST(ProtocolHeader, GuidsMatchTheirPublishedText) {
  // {237B7CD6-B690-4046-8014-E9E581219313} and {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9},
  // written out byte by byte as they lie in memory.
  const uint8_t kProtocol[16] = {0xD6, 0x7C, 0x7B, 0x23, 0x90, 0xB6, 0x46, 0x40,
                                 0x80, 0x14, 0xE9, 0xE5, 0x81, 0x21, 0x93, 0x13};
  const uint8_t kSetup[16] = {0x43, 0xD6, 0x87, 0xEC, 0xA4, 0xEB, 0xB5, 0x4B,
                              0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9};
  EFI_GUID protocol{}, setup{};
  ZuleGuidsFromC(&protocol, &setup);
  EXPECT_EQ(0, std::memcmp(&protocol, kProtocol, 16));
  EXPECT_EQ(0, std::memcmp(&setup, kSetup, 16));
  const EFI_GUID cxx_protocol = ZULE_PROTOCOL_GUID;
  EXPECT_EQ(0, std::memcmp(&cxx_protocol, kProtocol, 16));
}

TEST(ProtocolHeader, SetupOffsetsAndHeaderBuilderInC) {
  UINT32 values[10] = {};
  ZuleConstantsFromC(values);
  const UINT32 kWant[10] = {64, 65, 66, 67, 68, 76, 80, 84, 3458, 0x80010020};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(values[i], kWant[i]) << "value " << i;
}

}  // namespace
