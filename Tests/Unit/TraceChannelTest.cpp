// The trace channel against a tiny boot-services table: the status-code
// lookup and its cache, the string record a listener receives, and the
// overflow marker at the end of the 2008-byte text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Diagnostics/Trace.h"
#include "ImageState.h"
#include "ZuleDxe/StartupTables.h"

namespace {

// {D2B2B828-0826-48A7-B3DF-983C006024F0}, the status-code runtime protocol.
const uint8_t kStatusCodeProtocolGuid[16] = {0x28, 0xB8, 0xB2, 0xD2, 0x26, 0x08, 0xA7, 0x48,
                                             0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0};
// {92D11080-496F-4D95-BE7E-037488382B0A}, the string data type.
const uint8_t kStringDataGuid[16] = {0x80, 0x10, 0xD1, 0x92, 0x6F, 0x49, 0x95, 0x4D,
                                     0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A};
const char kMarker[] = "... DEBUG BUFFER OVERFLOW!!!\n";

struct Report {
  UINT32 type;
  UINT32 value;
  UINT32 instance;
  const void* caller_id;
  const uint8_t* data;
  std::vector<uint8_t> record;  // the 40 bytes in front of the text
  std::string text;
};

class TraceChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ImageState::Process().Restore();
    current_ = this;
    boot_services_.LocateProtocol = &Locate;
    mZuleBootServices = &boot_services_;
  }
  void TearDown() override {
    sim::ImageState::Process().Restore();
    current_ = nullptr;
  }

  static EFI_STATUS EFIAPI Locate(EFI_GUID* protocol, VOID* registration, VOID** interface) {
    TraceChannel& self = *current_;
    EXPECT_EQ(std::memcmp(protocol, kStatusCodeProtocolGuid, 16), 0) << "looked up another protocol";
    EXPECT_EQ(registration, nullptr);
    ++self.lookups_;
    if (EFI_ERROR(self.locate_status_)) return self.locate_status_;
    *interface = &self.status_code_;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Listen(UINT32 type, UINT32 value, UINT32 instance, EFI_GUID* caller_id,
                                  EFI_STATUS_CODE_DATA* data) {
    Report report{type, value, instance, caller_id, reinterpret_cast<const uint8_t*>(data), {}, {}};
    if (data != nullptr) {
      report.record.assign(report.data, report.data + 40);
      const char* text = nullptr;
      std::memcpy(&text, report.data + 24, sizeof(text));
      // Bounded read: the text buffer holds 2008 bytes.
      report.text.assign(text, strnlen(text, 2008));
    }
    current_->reports_.push_back(report);
    return current_->report_status_;
  }

  static inline TraceChannel* current_ = nullptr;
  EFI_BOOT_SERVICES boot_services_{};
  EFI_STATUS_CODE_PROTOCOL status_code_{&Listen};
  EFI_STATUS locate_status_ = EFI_SUCCESS;
  EFI_STATUS report_status_ = EFI_SUCCESS;
  int lookups_ = 0;
  std::vector<Report> reports_;
};

TEST_F(TraceChannel, ListenerReceivesAnAsciiStringRecordFollowedByItsText) {
  TraceMessage(-1, "ZULE %d ready: %a\n", static_cast<UINT64>(3), reinterpret_cast<UINT64>("yes"));
  ASSERT_EQ(reports_.size(), 1u);
  const Report& r = reports_[0];
  EXPECT_EQ(r.type, 3u);
  EXPECT_EQ(r.value, 0x03000000u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_EQ(r.caller_id, nullptr);
  EXPECT_EQ(r.text, "ZULE 3 ready: yes\n");
  const uint8_t header[4] = {20, 0, 20, 0};
  EXPECT_EQ(std::memcmp(r.record.data(), header, 4), 0) << "header size and data size";
  EXPECT_EQ(std::memcmp(r.record.data() + 4, kStringDataGuid, 16), 0) << "type GUID";
  EXPECT_EQ(std::vector<uint8_t>(r.record.begin() + 20, r.record.begin() + 24), std::vector<uint8_t>(4, 0))
      << "string type ASCII";
  const uint8_t* text = nullptr;
  std::memcpy(&text, r.data + 24, sizeof(text));
  EXPECT_EQ(text, r.data + 40) << "text directly after the record";
  EXPECT_EQ(std::vector<uint8_t>(r.record.begin() + 32, r.record.end()), std::vector<uint8_t>(8, 0));
}

TEST_F(TraceChannel, MessageThatFillsTheTextEndsWithTheOverflowMarker) {
  const std::string truncated = std::string(1978, 'a') + kMarker;
  struct Case { std::string format; std::string want; };
  const Case cases[] = {
      {std::string(2006, 'a'), std::string(2006, 'a')},
      {std::string(2007, 'a'), truncated},
      {std::string(2008, 'a'), truncated},
      {std::string(5000, 'a'), truncated},
      // Fill that runs into the buffer end overflows the same way.
      {std::string(1978, 'a') + "%-1d", truncated},
  };
  for (const auto& c : cases) {
    reports_.clear();
    TraceMessage(-1, c.format.c_str(), static_cast<UINT64>(1));
    ASSERT_EQ(reports_.size(), 1u) << c.format.size();
    EXPECT_EQ(reports_[0].text.size(), c.want.size()) << c.format.size();
    EXPECT_EQ(reports_[0].text, c.want) << c.format.size();
  }
}

TEST_F(TraceChannel, LevelZeroAndNullFormatReportNothing) {
  TraceMessage(0, "dropped\n");
  TraceMessage(-1, nullptr);
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(lookups_, 0);
  TraceMessage(1, "any other level\n");
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].text, "any other level\n");
}

TEST_F(TraceChannel, ServiceIsLookedUpOnceAndItsResultReturned) {
  report_status_ = EFI_DEVICE_ERROR;
  EXPECT_EQ(ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x1234, nullptr), EFI_DEVICE_ERROR);
  report_status_ = EFI_SUCCESS;
  EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x5678, nullptr), EFI_SUCCESS);
  EXPECT_EQ(lookups_, 1);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].type, 0x80000002u);
  EXPECT_EQ(reports_[0].value, 0x1234u);
  EXPECT_EQ(reports_[0].data, nullptr);
  EXPECT_EQ(reports_[1].value, 0x5678u);
}

TEST_F(TraceChannel, MissingServiceDropsMessagesAndIsLookedUpAgain) {
  locate_status_ = EFI_NOT_FOUND;
  EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0, nullptr), EFI_NOT_FOUND);
  TraceMessage(-1, "lost\n");
  EXPECT_EQ(lookups_, 2);
  locate_status_ = EFI_SUCCESS;
  TraceMessage(-1, "found\n");
  EXPECT_EQ(lookups_, 3);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].text, "found\n");
}

TEST_F(TraceChannel, BeforeTheEntryCachedBootServicesNothingIsTouched) {
  mZuleBootServices = nullptr;
  EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0, nullptr), EFI_NOT_READY);
  TraceMessage(-1, "too early\n");
  EXPECT_EQ(lookups_, 0);
  EXPECT_TRUE(reports_.empty());
}

}  // namespace
