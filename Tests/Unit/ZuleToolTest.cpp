// SPDX-License-Identifier: BSD-2-Clause-Patent
// ZuleTool's commands, compiled for the host and run against a stand-in
// protocol and stand-in services: what each command prints and returns,
// and that a bad command line is refused before anything is called. The
// tool on the real driver runs in the emulated machine and in OVMF.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Guid/ZuleSetupFields.h"
#include "KitApplication.h"
#include "Protocol/ZuleProtocol.h"

extern "C" EFI_STATUS EFIAPI ZuleToolMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table);

namespace {

// What the stand-in protocol and services answer, and what they were asked.
struct World {
  bool shell = true;
  std::vector<std::u16string> argv;  // with the program's name first
  std::u16string load_options;       // used when there is no shell
  bool protocol = true;
  UINT32 hfsts1 = 0x00000205;
  EFI_STATUS status_result = EFI_SUCCESS;
  EFI_STATUS send_result = EFI_SUCCESS;
  std::vector<UINT8> reply;  // what a send or read answers
  std::vector<UINT8> setup;  // empty: no Setup
  std::vector<UINT8> eop;    // empty: no EOPStatus
  std::vector<std::string> calls;
  std::string console;
};

World* g_world = nullptr;

std::string Hex(UINT64 v) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

EFI_STATUS EFIAPI OutputString(KIT_SIMPLE_TEXT_OUTPUT*, CHAR16* text) {
  for (; *text != 0; ++text) {
    if (*text != u'\r') g_world->console += static_cast<char>(*text);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetOrvoStatus(UINT32* status) {
  g_world->calls.push_back("GetOrvoStatus");
  *status = g_world->hfsts1;
  return g_world->status_result;
}
EFI_STATUS EFIAPI GetOrvoMode(UINT32* mode) {
  g_world->calls.push_back("GetOrvoMode");
  *mode = 3;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PrimaryInitialize() {
  g_world->calls.push_back("PrimaryInitialize");
  return g_world->send_result;
}
EFI_STATUS EFIAPI PrimaryWaitOrvoReady() {
  g_world->calls.push_back("PrimaryWaitOrvoReady");
  return g_world->send_result;
}
// Answers the two version queries the way healthy firmware does, and any
// other packet with World::reply.
EFI_STATUS EFIAPI PrimarySendwAck(ZULE_PROTOCOL*, UINT32* message, UINT32* length) {
  g_world->calls.push_back("PrimarySendwAck " + Hex(message[0]) + " room " + std::to_string(*length));
  if (g_world->send_result != EFI_SUCCESS) return g_world->send_result;
  auto* bytes = reinterpret_cast<UINT8*>(message);
  if (message[0] == 0x80010020u) {
    const UINT8 body[] = {0x81, 1, 2, 0x34, 0x12};
    std::memcpy(bytes + 4, body, sizeof(body));
    *length = sizeof(body);
  } else if (message[0] == 0x80040007u) {
    const UINT8 body[] = {0xFF, 0x82, 0, 0, 4, 0, 1, 0, 0x2A, 0, 3, 0};
    std::memcpy(bytes + 4, body, sizeof(body));
    *length = sizeof(body);
  } else {
    message[0] = 0x80020000u | (message[0] & 0xFF);
    std::memcpy(bytes + 4, g_world->reply.data(), g_world->reply.size());
    *length = static_cast<UINT32>(g_world->reply.size());
  }
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SendwAck(UINT32 function, UINT32* message, UINT32 send_length, UINT32* receive_length, UINT8 host,
                           UINT8 orvo) {
  std::string call = "SendwAck " + std::to_string(function) + " " + std::to_string(host) + " " + std::to_string(orvo) +
                     " room " + std::to_string(*receive_length) + ":";
  for (UINT32 i = 0; i < send_length; ++i) call += " " + std::to_string(reinterpret_cast<UINT8*>(message)[i]);
  g_world->calls.push_back(call);
  if (g_world->send_result != EFI_SUCCESS) return g_world->send_result;
  std::memcpy(message, g_world->reply.data(), g_world->reply.size());
  *receive_length = static_cast<UINT32>(g_world->reply.size());
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ReadMsg(UINT32 function, UINT32 blocking, UINT32* message, UINT32* length) {
  g_world->calls.push_back("ReadMsg " + std::to_string(function) + " blocking " + std::to_string(blocking));
  if (g_world->send_result != EFI_SUCCESS) return g_world->send_result;
  std::memcpy(message, g_world->reply.data(), g_world->reply.size());
  *length = static_cast<UINT32>(g_world->reply.size());
  return EFI_SUCCESS;
}

ZULE_PROTOCOL g_protocol = {PrimaryInitialize, GetOrvoStatus, PrimaryWaitOrvoReady,
                            PrimarySendwAck,   SendwAck,      nullptr,
                            nullptr,           nullptr,       ReadMsg,
                            nullptr,           GetOrvoMode,   0};

struct Fixture {
  explicit Fixture(World& world) : world(world) {
    g_world = &world;
    current = this;
    for (const auto& word : world.argv) pointers.push_back(const_cast<CHAR16*>(word.c_str()));
    shell = {pointers.data(), pointers.size(), nullptr, nullptr, nullptr};
    loaded = {};
    loaded.LoadOptions = const_cast<char16_t*>(world.load_options.c_str());
    loaded.LoadOptionsSize = static_cast<UINT32>(world.load_options.size() * 2);
    console = {};
    console.OutputString = OutputString;
    boot = {};
    boot.HandleProtocol = HandleProtocol;
    boot.LocateProtocol = LocateProtocol;
    runtime = {};
    runtime.GetVariable = GetVariable;
    table = {};
    table.ConOut = &console;
    table.BootServices = &boot;
    table.RuntimeServices = &runtime;
  }
  ~Fixture() {
    g_world = nullptr;
    current = nullptr;
  }

  EFI_STATUS Run() { return ZuleToolMain(&loaded, &table); }

  static bool Is(const EFI_GUID* guid, EFI_GUID want) { return std::memcmp(guid, &want, sizeof(want)) == 0; }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, EFI_GUID* guid, void** interface) {
    Fixture* self = Self(handle);
    if (self == nullptr) return EFI_INVALID_PARAMETER;
    if (Is(guid, KIT_SHELL_PARAMETERS_PROTOCOL_GUID) && self->world.shell) {
      *interface = &self->shell;
      return EFI_SUCCESS;
    }
    if (Is(guid, KIT_LOADED_IMAGE_PROTOCOL_GUID)) {
      *interface = &self->loaded;
      return EFI_SUCCESS;
    }
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* guid, void*, void** interface) {
    if (!Is(guid, ZULE_PROTOCOL_GUID) || !g_world->protocol) return EFI_NOT_FOUND;
    *interface = &g_protocol;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetVariable(CHAR16* name, EFI_GUID* vendor, UINT32*, UINTN* size, void* data) {
    std::u16string which(name);
    const std::vector<UINT8>* value = nullptr;
    if (which == u"Setup" && Is(vendor, ZULE_SETUP_VENDOR_GUID)) value = &g_world->setup;
    if (which == u"EOPStatus" && Is(vendor, ZULE_PROTOCOL_GUID)) value = &g_world->eop;
    if (value == nullptr || value->empty()) return EFI_NOT_FOUND;
    if (*size < value->size()) {
      *size = value->size();
      return EFI_BUFFER_TOO_SMALL;
    }
    *size = value->size();
    std::memcpy(data, value->data(), value->size());
    return EFI_SUCCESS;
  }
  // The image handle is the loaded-image record of the fixture running.
  static Fixture* Self(EFI_HANDLE handle) { return handle == &current->loaded ? current : nullptr; }
  static inline Fixture* current = nullptr;

  World& world;
  std::vector<CHAR16*> pointers;
  KIT_SHELL_PARAMETERS_PROTOCOL shell;
  KIT_LOADED_IMAGE_PROTOCOL loaded;
  KIT_SIMPLE_TEXT_OUTPUT console;
  EFI_BOOT_SERVICES boot;
  EFI_RUNTIME_SERVICES runtime;
  EFI_SYSTEM_TABLE table;
};

std::vector<std::u16string> Argv(const std::string& line) {
  std::vector<std::u16string> words{u"ZuleTool.efi"};
  size_t at = 0;
  while (at < line.size()) {
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.emplace_back(line.begin() + at, line.begin() + end);
    at = end + 1;
  }
  return words;
}

std::vector<UINT8> HealthySetup() {
  std::vector<UINT8> setup(ZULE_SETUP_MAX_SIZE, 0xA5);
  const UINT8 fields[] = {1, 0,    1,    2,    4,    0,    1,    0,    0x2A, 0,    3,
                          0, 0x05, 0x02, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x34, 0x12};
  std::memcpy(&setup[ZULE_SETUP_ORVO_ENABLE_OFFSET], fields, sizeof(fields));
  return setup;
}

TEST(ZuleTool, StatusDecodesHfSts1AndAsksTheMode) {
  World world;
  world.argv = Argv("status");
  world.hfsts1 = 0x00032225;  // normal, ready, error code 2, host init refused, operating mode 3
  EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS);
  EXPECT_EQ(world.console,
            "hfsts1: 0x00032225\nhfsts1_state: normal (5)\nhfsts1_ready: yes\nhfsts1_error_code: 2 (stopped)\n"
            "hfsts1_host_init_refused: yes\nhfsts1_operating_mode: 3\norvo_mode: 3\nresult: EFI_SUCCESS\n");
}

TEST(ZuleTool, VersionsAsksBothQueriesAndShowsWhatSetupRecorded) {
  World world;
  world.argv = Argv("versions");
  world.setup = HealthySetup();
  EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS);
  EXPECT_EQ(world.calls,
            (std::vector<std::string>{"PrimarySendwAck 0x80010020 room 11", "PrimarySendwAck 0x80040007 room 32"}));
  EXPECT_EQ(world.console,
            "interface_reply_length: 5\ninterface_version: 1.2\ninterface_info: 0x1234\n"
            "firmware_reply_length: 12\nfirmware_version: 1.4.3.42\n"
            "setup_interface_version: 1.2\nsetup_interface_info: 0x1234\nsetup_firmware_version: 1.4.3.42\n"
            "result: EFI_SUCCESS\n");
}

TEST(ZuleTool, SetupNeedsNoProtocolAndDecodesTheRecordedStatus) {
  World world;
  world.argv = Argv("setup");
  world.protocol = false;
  world.setup = HealthySetup();
  world.eop = {1};
  EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS);
  EXPECT_EQ(world.console,
            "setup_size: 3458\norvo_enable: 1\neop_condition_after_reset: 0\ninterface_version: 1.2\n"
            "interface_info: 0x1234\nfirmware_version: 1.4.3.42\norvo_status: 0x00000205\n"
            "orvo_status_state: normal (5)\norvo_status_ready: yes\norvo_status_error_code: 0\n"
            "orvo_status_host_init_refused: no\norvo_status_operating_mode: 0\n"
            "zule2_status: 0xFFFFFFFF (not read)\neop_status: 01\nresult: EFI_SUCCESS\n");
}

TEST(ZuleTool, SendReadAndPrimaryPassTheirArgumentsAndPrintTheReply) {
  struct Case {
    const char* line;
    const char* call;
    const char* output;
  };
  const Case kCases[] = {
      {"send 4 0x10 32 01 0203 0xff", "SendwAck 4 16 32 room 4096: 1 2 3 255",
       "reply_length: 3\nreply: de ad 01\nresult: EFI_SUCCESS\n"},
      {"read 1 --no-wait", "ReadMsg 1 blocking 0", "reply_length: 3\nreply: de ad 01\nresult: EFI_SUCCESS\n"},
      {"read 0", "ReadMsg 0 blocking 1", "reply_length: 3\nreply: de ad 01\nresult: EFI_SUCCESS\n"},
      {"primary 0x80020021 aa bb", "PrimarySendwAck 0x80020021 room 512",
       "reply_header: 0x80020021\nreply_length: 3\nreply: de ad 01\nresult: EFI_SUCCESS\n"},
      {"reset", "PrimaryInitialize", "result: EFI_SUCCESS\n"},
      {"wait", "PrimaryWaitOrvoReady", "result: EFI_SUCCESS\n"},
  };
  for (const Case& c : kCases) {
    World world;
    world.argv = Argv(c.line);
    world.reply = {0xDE, 0xAD, 0x01};
    EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS) << c.line;
    EXPECT_EQ(world.calls, std::vector<std::string>{c.call}) << c.line;
    EXPECT_EQ(world.console, c.output) << c.line;
  }
}

TEST(ZuleTool, AFailedCallPrintsItsStatusByNameAndReturnsIt) {
  struct Case {
    const char* line;
    EFI_STATUS status;
    const char* output;
  };
  const Case kCases[] = {
      {"send 0 0 0x20 01", EFI_TIMEOUT, "SendwAck: EFI_TIMEOUT\nresult: EFI_TIMEOUT\n"},
      {"wait", EFI_TIMEOUT, "PrimaryWaitOrvoReady: EFI_TIMEOUT\nresult: EFI_TIMEOUT\n"},
      {"read 4", ENCODE_ERROR(99), "ReadMsg: 0x8000000000000063\nresult: 0x8000000000000063\n"},
      {"versions", EFI_DEVICE_ERROR,
       "interface_query: EFI_DEVICE_ERROR\nfirmware_query: EFI_DEVICE_ERROR\nsetup: EFI_NOT_FOUND\n"
       "result: EFI_DEVICE_ERROR\n"},
  };
  for (const Case& c : kCases) {
    World world;
    world.argv = Argv(c.line);
    world.send_result = c.status;
    EXPECT_EQ(Fixture(world).Run(), c.status) << c.line;
    EXPECT_EQ(world.console, c.output) << c.line;
  }
  World world;
  world.argv = Argv("status");
  world.status_result = EFI_DEVICE_ERROR;
  EXPECT_EQ(Fixture(world).Run(), EFI_DEVICE_ERROR);
  EXPECT_EQ(world.console, "GetOrvoStatus: EFI_DEVICE_ERROR\nresult: EFI_DEVICE_ERROR\n");
}

TEST(ZuleTool, WithoutTheProtocolItSaysSoAndReturnsNotFound) {
  World world;
  world.argv = Argv("status");
  world.protocol = false;
  EXPECT_EQ(Fixture(world).Run(), EFI_NOT_FOUND);
  EXPECT_EQ(world.console,
            "protocol: ZULE_PROTOCOL not found (is ZuleDxe loaded and started?)\nresult: EFI_NOT_FOUND\n");
}

TEST(ZuleTool, ABadCommandLineGivesOneUsageLineAndCallsNothing) {
  std::string long_body = "primary 0";
  for (int i = 0; i < 40; ++i) long_body += " " + std::string(26, 'a');  // 520 bytes: past the 512-byte room
  std::string many = "send 0 0 0";
  for (int i = 0; i < 70; ++i) many += " 00";
  struct Case {
    std::string line;
    const char* output;
  };
  const Case kCases[] = {
      {"", "usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (no command)\n"},
      {"frob", "usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (unknown command: 'frob')\n"},
      {"status now", "usage: ZuleTool status (too many arguments: 'now')\n"},
      {"send 0 0", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (too few arguments)\n"},
      {"send 2 0 0 01", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (FUNCTION is 0, 1 or 4: '2')\n"},
      {"send 0 256 0", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (HOST is a number from 0 to 255: '256')\n"},
      {"send 0 0 0x", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (ORVO is a number from 0 to 255: '0x')\n"},
      {"send 0 0 0 123", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (HEX is pairs of hex digits: '123')\n"},
      {"send 0 0 0 0g", "usage: ZuleTool send FUNCTION HOST ORVO HEX... (HEX is pairs of hex digits: '0g')\n"},
      {"primary 0x100000000", "usage: ZuleTool primary HEADER HEX... (HEADER is a 32-bit number: '0x100000000')\n"},
      {"primary 18446744073709551616",
       "usage: ZuleTool primary HEADER HEX... (HEADER is a 32-bit number: "
       "'18446744073709551616')\n"},
      {long_body, nullptr},
      {"read 1 --wait", "usage: ZuleTool read FUNCTION [--no-wait] (the only option is --no-wait: '--wait')\n"},
      {many, "usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (too many words)\n"},
  };
  for (const Case& c : kCases) {
    World world;
    world.argv = Argv(c.line);
    world.protocol = false;  // the line is judged before the protocol is looked for
    EXPECT_EQ(Fixture(world).Run(), EFI_INVALID_PARAMETER) << c.line;
    EXPECT_TRUE(world.calls.empty()) << c.line;
    if (c.output != nullptr) {
      EXPECT_EQ(world.console, c.output) << c.line;
    } else {
      EXPECT_EQ(world.console, "usage: ZuleTool primary HEADER HEX... (the message does not fit the buffer: '" +
                                   std::string(26, 'a') + "')\n")
          << c.line;
    }
  }
}

TEST(ZuleTool, WithoutAShellTheLoadOptionsAreTheCommandLine) {
  struct Case {
    std::u16string options;
    size_t chars;  // LoadOptionsSize in characters: the text need not end in a terminator
    const char* call;
  };
  const Case kCases[] = {
      {u"ZuleTool.efi read 4 --no-wait", 29, "ReadMsg 4 blocking 0"},
      {u"\tread  1 ", 9, "ReadMsg 1 blocking 1"},  // a boot option's data holds the command alone
      {u"fs0:\\ZuleTool read 0 --no-wait-and-more", 30, "ReadMsg 0 blocking 0"},
  };
  for (const Case& c : kCases) {
    World world;
    world.shell = false;
    world.load_options = c.options.substr(0, c.chars);
    world.reply = {1};
    EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS);
    EXPECT_EQ(world.calls, std::vector<std::string>{c.call});
  }
  World world;
  world.shell = false;
  world.load_options = u"ZuleTool " + std::u16string(1100, u'a');
  EXPECT_EQ(Fixture(world).Run(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(world.console,
            "usage: ZuleTool status|versions|setup|send|primary|read|reset|wait|help (the command line is too "
            "long)\n");
}

TEST(ZuleTool, HelpListsEveryCommand) {
  for (const char* line : {"help", "-h", "--help"}) {
    World world;
    world.argv = Argv(line);
    world.protocol = false;
    EXPECT_EQ(Fixture(world).Run(), EFI_SUCCESS);
    for (const char* command : {"status", "versions", "setup", "send", "primary", "read", "reset", "wait"}) {
      EXPECT_NE(world.console.find(std::string("ZuleTool ") + command), std::string::npos) << command;
    }
  }
}

}  // namespace
