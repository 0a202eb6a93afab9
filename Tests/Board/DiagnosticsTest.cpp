// SPDX-License-Identifier: BSD-2-Clause-Patent
// Both diagnostic channels on the simulated platform: the debug-output
// client (task-priority rule of its lookup, the level mask, halting and lost
// assertions) and the trace channel (the string record the status-code
// listeners receive, the overflow marker, a missing or failing service).
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "Diagnostics/DebugLib.h"
#include "Diagnostics/Trace.h"
#include "Kit/ServiceTables.h"
#include "ZuleDxe/ImageEntry.h"

namespace {

// Exercises the debug-output and trace channels inside a simulated image and compares what the
// platform recorded with what should have been sent. A test first adjusts config_ if it needs a
// missing or failing service, then hands RunInImage a lambda that brings the image up and sends
// messages. StartImage must come before the messages, because both channels reach their protocols
// through the cached service tables; the last test leaves half of it out on purpose. Lookup counts
// show whether a protocol pointer was cached or searched for again.
const char kOverflowMarker[] = "... DEBUG BUFFER OVERFLOW!!!\n";

class DiagnosticsTest : public BoardTest {
 protected:
  // What the image has done by the time the driver core sends its first
  // message: the kit's constructors and the entry's own pointer cache.
  void StartImage() { RunLibraryConstructors(Uefi().ImageHandle(), Uefi().SystemTable()); }
  // LocateProtocol calls for one protocol, by the platform's name for it.
  size_t Lookups(const std::string& protocol) {
    size_t count = 0;
    for (const auto& call : Uefi().CallsTo("LocateProtocol")) count += call.detail == protocol;
    return count;
  }
};

// --- Debug output ----------------------------------------------------------------

TEST_F(DiagnosticsTest, DebugOutputIsLookedUpOnlyAtNotifyOrBelow) {
  RunInImage([&] {
    StartImage();
    // One level above the limit: the lookup must not even be attempted, so the result is null and
    // the count stays at 0.
    gBS->RaiseTPL(TPL_NOTIFY + 1);
    EXPECT_EQ(GetDebugOutput(), nullptr);
    DebugMessage(DEBUG_INFO, "lost above notify\n");
    EXPECT_EQ(Lookups("debug-output"), 0u);
    gBS->RestoreTPL(TPL_APPLICATION);

    gBS->RaiseTPL(TPL_NOTIFY);
    EXPECT_NE(GetDebugOutput(), nullptr) << "the empty cache lets a lower level look";
    gBS->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(Lookups("debug-output"), 1u);

    // The pointer found at TPL_NOTIFY is already cached, so printing works at the highest level
    // without another LocateProtocol call.
    gBS->RaiseTPL(TPL_HIGH_LEVEL);
    DebugMessage(DEBUG_INFO, "from the cache at %d\n", TPL_HIGH_LEVEL);
    gBS->RestoreTPL(TPL_APPLICATION);
    EXPECT_EQ(Lookups("debug-output"), 1u);
  });
  // A message sent while no pointer was available is dropped, not queued for later, so the first
  // text never appears.
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"from the cache at 31\n"});
}

TEST_F(DiagnosticsTest, OnlyLevelsSharingABitWithTheMaskArePrinted) {
  struct Case {
    uint64_t level;
    const char* printed;
  };  // nullptr: dropped
  // The mask is 0x80000044. 0x40, 0x80000000 and 0x4 each share a bit with it; 0x2 and 0x40000000
  // share none, and 0x100000000 has only bit 32, above the whole mask.
  const Case cases[] = {
      {DEBUG_INFO, "level 40\n"}, {DEBUG_ERROR, "level 80000000\n"}, {0x4, "level 4\n"}, {0x2, nullptr},
      {0x40000000, nullptr},      {0x100000000ull, nullptr},
  };
  RunInImage([&] {
    StartImage();
    for (const auto& c : cases) DebugMessage(c.level, "level %lx\n", c.level);
  });
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.printed != nullptr) want.push_back(c.printed);
  }
  EXPECT_EQ(DebugLines(), want);
  for (const auto& print : Uefi().DebugPrints()) EXPECT_NE(print.level & 0x80000044u, 0u);
}

TEST_F(DiagnosticsTest, AssertionHaltsTheBootWhenDebugOutputIsPublished) {
  AllowHalt();
  bool returned = false;
  const sim::BootResult& boot = RunInImage([&] {
    StartImage();
    // A success status must pass silently: the single debug line and the halt expected below both
    // belong to the second call.
    AssertEfiError(EFI_SUCCESS, "Quiet.c", 1);
    AssertEfiError(EFI_TIMEOUT, "ZuleDxe.c", 214);
    // Reached only if the assertion returns; the halt ends the image's run inside the call before
    // it.
    returned = true;
  });
  EXPECT_FALSE(returned);
  ASSERT_TRUE(boot.halt.has_value());
  EXPECT_EQ(boot.halt->file, "ZuleDxe.c");
  EXPECT_EQ(boot.halt->line, 214u);
  EXPECT_EQ(boot.halt->description, "!EFI_ERROR (Status)");
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"\nASSERT_EFI_ERROR (Status = EFI_TIMEOUT)\n"});
}

TEST_F(DiagnosticsTest, WithoutDebugOutputAssertionsReturnAndEveryCallLooksAgain) {
  config_.uefi.debug_output = false;
  bool returned = false;
  const sim::BootResult& boot = RunInImage([&] {
    StartImage();
    const size_t before = Lookups("debug-output");  // the constructors may have asserted
    DebugMessage(DEBUG_ERROR, "nowhere to go\n");
    AssertFailed("ZuleDxe.c", 99, "Length != 0");
    returned = true;
    // One lookup for the message and one for the assertion: a failed search is not remembered, so
    // each call tries again.
    EXPECT_EQ(Lookups("debug-output") - before, 2u);
  });
  EXPECT_TRUE(returned);
  EXPECT_FALSE(boot.halt.has_value());
  EXPECT_EQ(Uefi().CallCount("Assert"), 0u);
}

// --- Trace channel -----------------------------------------------------------------

TEST_F(DiagnosticsTest, ListenerReceivesTheTextInAnAsciiStringRecord) {
  // The bytes all differ, so a wrong byte order in the %G output would show in the text.
  static const EFI_GUID kSome = {0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  RunInImage([&] {
    StartImage();
    // Pointers travel through the variable arguments as 64-bit integers, the same width as the
    // number for %d.
    TraceMessage(-1, "ZULE-%d %a, %G\n", static_cast<UINT64>(1), reinterpret_cast<UINT64>("ready"),
                 reinterpret_cast<UINT64>(&kSome));
  });
  const auto reports = Uefi().StatusCodes();
  ASSERT_EQ(reports.size(), 1u);
  const sim::StatusCodeReport& r = reports[0];
  EXPECT_EQ(r.type, 3u);
  EXPECT_EQ(r.value, 0x03000000u);
  EXPECT_EQ(r.instance, 0u);
  EXPECT_FALSE(r.caller.has_value());
  // 20 bytes of header plus 20 of data: a 4-byte string type and 16 bytes that begin with the
  // string pointer.
  ASSERT_EQ(r.data.size(), 40u) << "header size plus data size";
  const std::vector<uint8_t> head = {
      20,   0,    20,   0,                             // header size, data size
      0x80, 0x10, 0xD1, 0x92, 0x6F, 0x49, 0x95, 0x4D,  // {92D11080-496F-4D95-
      0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A,  //  BE7E-037488382B0A}
      0,    0,    0,    0,                             // ASCII
  };
  // Covers the header and the string type. Bytes 24 to 31 hold the text's address, which is not
  // predictable, so they are left out of both comparisons; the 8 bytes after them must be zero.
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 24), head);
  EXPECT_EQ(std::vector<uint8_t>(r.data.begin() + 32, r.data.end()), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(r.text, "ZULE-1 ready, 01234567-89AB-CDEF-FEDC-BA9876543210\n");
}

TEST_F(DiagnosticsTest, MessageThatFillsTheTextEndsWithTheOverflowMarker) {
  // The marker is 29 characters long, so a truncated message has 1978 + 29 = 2007 characters.
  const std::string truncated = std::string(1978, 'a') + kOverflowMarker;
  // 2006 characters pass unchanged. At 2007 the text counts as full, and its last 29 characters
  // give way to the marker even though nothing more would follow; longer input gives the same
  // result.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(2006, 'a'), std::string(2006, 'a')},
      {std::string(2007, 'a'), truncated},
      {std::string(2008, 'a'), truncated},
      {std::string(5000, 'a'), truncated},
      {std::string(1978, 'a') + "%-1d", truncated},  // fill that runs into the end
  };
  RunInImage([&] {
    StartImage();
    // Only the last format consumes the argument; the others contain no conversion.
    for (const auto& [format, want] : cases) TraceMessage(-1, format.c_str(), static_cast<UINT64>(1));
  });
  const auto texts = TraceLines();
  // Must stop the test on a mismatch, since the loop indexes texts by case number.
  ASSERT_EQ(texts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(texts[i].size(), cases[i].second.size()) << "format of " << cases[i].first.size();
    EXPECT_EQ(texts[i], cases[i].second) << "format of " << cases[i].first.size();
  }
}

TEST_F(DiagnosticsTest, LevelZeroAndNullFormatReportNothing) {
  RunInImage([&] {
    StartImage();
    TraceMessage(0, "suppressed\n");
    TraceMessage(-1, nullptr);
    // Checked before the third message, which does look up the service and report. The zero lookup
    // count shows that both calls return before searching for it.
    EXPECT_EQ(Uefi().CallCount("ReportStatusCode"), 0u);
    EXPECT_EQ(Lookups("status-code"), 0u);
    TraceMessage(1, "any other level\n");
  });
  EXPECT_EQ(TraceLines(), std::vector<std::string>{"any other level\n"});
}

TEST_F(DiagnosticsTest, ReportStatusLooksTheServiceUpOnceAndPassesCodesOn) {
  RunInImage([&] {
    StartImage();
    EXPECT_EQ(ReportStatus(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x05008001, nullptr), EFI_SUCCESS);
    EXPECT_EQ(ReportStatus(EFI_PROGRESS_CODE, 0x1234, nullptr), EFI_SUCCESS);
  });
  // The second report uses the pointer cached by the first.
  EXPECT_EQ(Lookups("status-code"), 1u);
  const auto reports = Uefi().StatusCodes();
  ASSERT_EQ(reports.size(), 2u);
  // The error type and severity arrive combined: 0x2 | 0x80000000.
  EXPECT_EQ(reports[0].type, 0x80000002u);
  EXPECT_EQ(reports[0].value, 0x05008001u);
  EXPECT_TRUE(reports[0].data.empty());
  EXPECT_EQ(reports[1].type, EFI_PROGRESS_CODE);
  EXPECT_EQ(reports[1].value, 0x1234u);
}

TEST_F(DiagnosticsTest, ReportStatusReturnsTheServiceFailure) {
  config_.uefi.failing_services["ReportStatusCode"] = EFI_DEVICE_ERROR;
  RunInImage([&] {
    StartImage();
    EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0, nullptr), EFI_DEVICE_ERROR);
    TraceMessage(-1, "the result is ignored\n");
  });
  // The earlier failure does not stop the trace message from reaching the service, and
  // TraceMessage has no result to hand the error back.
  EXPECT_EQ(Uefi().CallCount("ReportStatusCode"), 2u);
}

TEST_F(DiagnosticsTest, WithoutStatusCodeServiceMessagesAreDroppedAndTheLookupRetried) {
  config_.uefi.status_code = false;
  RunInImage([&] {
    StartImage();
    EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0x03000000, nullptr), EFI_NOT_FOUND);
    TraceMessage(-1, "lost\n");
  });
  // ReportStatus and TraceMessage each search once, because a missing service leaves the cache
  // empty.
  EXPECT_EQ(Lookups("status-code"), 2u);
  EXPECT_TRUE(Uefi().StatusCodes().empty());
}

// Before the library constructors have cached the boot services there is no
// way to find the status-code service, and the channel gives up quietly.
TEST_F(DiagnosticsTest, BeforeTheConstructorsCachedBootServicesTheChannelTouchesNothing) {
  RunInImage([&] {
    EXPECT_EQ(ReportStatus(EFI_DEBUG_CODE, 0x03000000, nullptr), EFI_NOT_READY);
    TraceMessage(-1, "too early\n");
  });
  EXPECT_EQ(Lookups("status-code"), 0u);
  EXPECT_EQ(Uefi().CallCount("ReportStatusCode"), 0u);
}

}  // namespace
