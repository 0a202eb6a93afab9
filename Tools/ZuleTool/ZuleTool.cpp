// SPDX-License-Identifier: BSD-2-Clause-Patent
// ZuleTool: a UEFI shell application that asks the management firmware
// something over ZULE_PROTOCOL, for bring-up. It knows the driver only by
// its published headers and finds the protocol with LocateProtocol.
//
// Every command prints one fact a line as `name: value` and closes with
// `result: STATUS`; the application returns that status, which the shell
// keeps in %lasterror%. A bad command line prints one usage line and returns
// EFI_INVALID_PARAMETER without calling anything.
#include "CommandLine.h"
#include "Console.h"
#include "Guid/ZuleEopStatus.h"
#include "Guid/ZuleSetupFields.h"
#include "Protocol/ZuleProtocol.h"
#include "ZuleFirmwareStatus.h"
#include "ZuleMessageHeader.h"
#include "ZuleVersionQueries.h"

namespace zuletool {
namespace {

constexpr EFI_GUID kZuleProtocolGuid = ZULE_PROTOCOL_GUID;
constexpr EFI_GUID kSetupGuid = ZULE_SETUP_VENDOR_GUID;

// Message buffers: the indexed transport's messages up to 4 KiB, the primary
// transport's packets up to the header's 511-byte length (rounded to words).
constexpr UINTN kMessageBytes = 4096;
constexpr UINT32 kPrimaryRoom = 512;

// What a command's arguments asked for, parsed before anything is called.
// The message goes into the one buffer: a body for send, a header word and
// a body for primary, the reply for both and for read.
struct Request {
  UINT32 function = 0;
  UINT8 host = 0;
  UINT8 orvo = 0;
  UINT32 blocking = 1;
  UINTN length = 0;  // body bytes
};
UINT32 g_message[kMessageBytes / 4];

struct Context {
  EFI_SYSTEM_TABLE* system_table;
  ZULE_PROTOCOL* zule;
  Console* out;
  const CHAR16* const* args;  // after the command
  UINTN count;
  Request request;
};

// Why a command line was refused, for its usage line.
struct Refusal {
  const CHAR8* reason;
  const CHAR16* word;  // the word at fault, or null
};

using Parser = bool (*)(Context& c, Refusal* refusal);
using Handler = EFI_STATUS (*)(Context& c);

struct Command {
  const CHAR8* name;
  const CHAR8* arguments;  // for the usage line
  const CHAR8* summary;    // for help
  UINTN min_args;
  UINTN max_args;  // 0xFFFF: bounded by the buffers only
  bool needs_protocol;
  Parser parse;  // null: no arguments to parse
  Handler handler;
};

// --- Shared pieces --------------------------------------------------------------------

void Failed(Console& out, const CHAR8* call, EFI_STATUS status) { out.Field(call).Status(status).End(); }

const CHAR8* StateName(UINT8 state) {
  switch (state) {
    case ZULE_FIRMWARE_STATE_NORMAL: return "normal";
    case ZULE_FIRMWARE_STATE_DISABLED: return "disabled";
    case ZULE_FIRMWARE_STATE_RECOVERY: return "recovery";
    default: return "invalid";
  }
}

// `name: 0x........` and the named fields as `name_field: value`.
void DescribeHfSts1(Console& out, const CHAR8* name, UINT32 value) {
  out.Field(name).Hex(value, 8).End();
  out.Text(name).Field("_state").Text(StateName(ZULE_HFSTS1_STATE(value))).Text(" (").Decimal(ZULE_HFSTS1_STATE(value));
  out.Text(")").End();
  out.Text(name).Field("_ready").Yes((value & ZULE_HFSTS1_FIRMWARE_READY) != 0).End();
  out.Text(name).Field("_error_code").Decimal(ZULE_HFSTS1_ERROR_CODE(value));
  if (ZULE_HFSTS1_ERROR_CODE(value) != 0) out.Text(" (stopped)");
  out.End();
  out.Text(name).Field("_host_init_refused").Yes((value & ZULE_HFSTS1_HOST_INIT_REFUSED) != 0).End();
  out.Text(name).Field("_operating_mode").Decimal(ZULE_HFSTS1_OPERATING_MODE(value)).End();
}

UINT16 Little16(const UINT8* bytes) { return static_cast<UINT16>(bytes[0] | bytes[1] << 8); }
UINT32 Little32(const UINT8* bytes) {
  return static_cast<UINT32>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<UINT32>(bytes[3]) << 24);
}

// Major.minor, both as the firmware gives them.
void PutInterfaceVersion(Console& out, const CHAR8* name, UINT8 major, UINT8 minor) {
  out.Field(name).Decimal(major).Char(u'.').Decimal(minor).End();
}

// Words 0 to 3 as stored; the version reads word 1, 0, 3, 2.
void PutFirmwareVersion(Console& out, const CHAR8* name, const UINT8* words) {
  UINT16 w[4];
  for (UINTN i = 0; i < 4; ++i) w[i] = Little16(words + 2 * i);
  out.Field(name).Decimal(w[1]).Char(u'.').Decimal(w[0]).Char(u'.').Decimal(w[3]).Char(u'.').Decimal(w[2]).End();
}

// The Setup record into `data`; its size, or 0 after printing the failure.
UINTN ReadSetup(Context& c, UINT8* data, EFI_STATUS* status) {
  UINTN size = ZULE_SETUP_MAX_SIZE;
  EFI_GUID vendor = kSetupGuid;
  *status = c.system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(ZULE_SETUP_VARIABLE_NAME), &vendor,
                                                         nullptr, &size, data);
  if (EFI_ERROR(*status)) {
    Failed(*c.out, "setup", *status);
    return 0;
  }
  return size;
}

// --- Commands --------------------------------------------------------------------------

EFI_STATUS Status(Context& c) {
  UINT32 value = 0;
  EFI_STATUS status = c.zule->GetOrvoStatus(&value);
  if (EFI_ERROR(status)) {
    Failed(*c.out, "GetOrvoStatus", status);
    return status;
  }
  DescribeHfSts1(*c.out, "hfsts1", value);
  UINT32 mode = 0;
  status = c.zule->GetOrvoMode(&mode);
  if (EFI_ERROR(status)) {
    Failed(*c.out, "GetOrvoMode", status);
    return status;
  }
  c.out->Field("orvo_mode").Decimal(mode).End();
  return EFI_SUCCESS;
}

// The two start-up queries asked again, then what the driver recorded.
EFI_STATUS Versions(Context& c) {
  Console& out = *c.out;
  EFI_STATUS result = EFI_SUCCESS;

  UINT32 words[4] = {};
  auto* bytes = reinterpret_cast<UINT8*>(words);
  words[0] = ZULE_INTERFACE_VERSION_HEADER;
  bytes[ZULE_INTERFACE_VERSION_COMMAND_OFFSET] = ZULE_INTERFACE_VERSION_COMMAND;
  UINT32 room = ZULE_INTERFACE_VERSION_ROOM;
  EFI_STATUS status = c.zule->PrimarySendwAck(c.zule, words, &room);
  if (status != EFI_SUCCESS) {
    Failed(out, "interface_query", status);
    if (EFI_ERROR(status)) result = status;
  } else {
    // Bytes the reply did not fill read as the zeros the buffer started with.
    out.Field("interface_reply_length").Decimal(room).End();
    PutInterfaceVersion(out, "interface_version", bytes[ZULE_INTERFACE_VERSION_MAJOR_OFFSET],
                        bytes[ZULE_INTERFACE_VERSION_MINOR_OFFSET]);
    out.Field("interface_info").Hex(Little16(bytes + ZULE_INTERFACE_VERSION_INFO_OFFSET), 4).End();
  }

  UINT32 reply[1 + ZULE_FIRMWARE_VERSION_ROOM / 4] = {};
  reply[0] = ZULE_FIRMWARE_VERSION_HEADER;
  reply[1] = ZULE_FIRMWARE_VERSION_REQUEST;
  room = ZULE_FIRMWARE_VERSION_ROOM;
  status = c.zule->PrimarySendwAck(c.zule, reply, &room);
  if (status != EFI_SUCCESS) {
    Failed(out, "firmware_query", status);
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  } else {
    out.Field("firmware_reply_length").Decimal(room).End();
    PutFirmwareVersion(out, "firmware_version", reinterpret_cast<UINT8*>(reply) + ZULE_FIRMWARE_VERSION_WORDS_OFFSET);
  }

  static UINT8 setup[ZULE_SETUP_MAX_SIZE];
  UINTN size = ReadSetup(c, setup, &status);
  if (size == 0) return EFI_ERROR(result) ? result : status;
  if (size < ZULE_SETUP_DRIVER_FIELDS_END) {
    out.Field("setup_size").Decimal(size).Text(" (too short for the driver's fields)").End();
    return EFI_ERROR(result) ? result : EFI_BAD_BUFFER_SIZE;
  }
  PutInterfaceVersion(out, "setup_interface_version", setup[ZULE_SETUP_INTERFACE_MAJOR_OFFSET],
                      setup[ZULE_SETUP_INTERFACE_MINOR_OFFSET]);
  out.Field("setup_interface_info").Hex(Little16(setup + ZULE_SETUP_INTERFACE_INFO_OFFSET), 4).End();
  PutFirmwareVersion(out, "setup_firmware_version", setup + ZULE_SETUP_FIRMWARE_VERSION_OFFSET);
  return result;
}

void DescribeRecordedStatus(Console& out, const CHAR8* name, UINT32 value) {
  if (value == ZULE_SETUP_STATUS_NOT_READ) {
    out.Field(name).Hex(value, 8).Text(" (not read)").End();
  } else {
    DescribeHfSts1(out, name, value);
  }
}

// The fields of Setup the driver reads and fills in, and its EOPStatus record.
EFI_STATUS Setup(Context& c) {
  Console& out = *c.out;
  static UINT8 setup[ZULE_SETUP_MAX_SIZE];
  EFI_STATUS status;
  UINTN size = ReadSetup(c, setup, &status);
  if (size == 0) return status;
  out.Field("setup_size").Decimal(size).End();
  if (size <= ZULE_SETUP_ORVO_ENABLE_OFFSET) return EFI_SUCCESS;
  out.Field("orvo_enable").Decimal(setup[ZULE_SETUP_ORVO_ENABLE_OFFSET]).End();
  if (size < ZULE_SETUP_DRIVER_FIELDS_END) {
    out.Field("driver_fields").Text("absent (the record ends at ").Decimal(size).Text(")").End();
  } else {
    out.Field("eop_condition_after_reset").Decimal(setup[ZULE_SETUP_EOP_CONDITION_OFFSET]).End();
    PutInterfaceVersion(out, "interface_version", setup[ZULE_SETUP_INTERFACE_MAJOR_OFFSET],
                        setup[ZULE_SETUP_INTERFACE_MINOR_OFFSET]);
    out.Field("interface_info").Hex(Little16(setup + ZULE_SETUP_INTERFACE_INFO_OFFSET), 4).End();
    PutFirmwareVersion(out, "firmware_version", setup + ZULE_SETUP_FIRMWARE_VERSION_OFFSET);
    DescribeRecordedStatus(out, "orvo_status", Little32(setup + ZULE_SETUP_ORVO_STATUS_OFFSET));
    DescribeRecordedStatus(out, "zule2_status", Little32(setup + ZULE_SETUP_ZULE2_STATUS_OFFSET));
  }

  UINT8 record[8] = {};
  UINTN record_size = sizeof(record);
  EFI_GUID vendor = kZuleProtocolGuid;
  status = c.system_table->RuntimeServices->GetVariable(const_cast<CHAR16*>(ZULE_EOP_STATUS_VARIABLE_NAME), &vendor,
                                                        nullptr, &record_size, record);
  if (status == EFI_NOT_FOUND) {
    out.Field("eop_status").Text("absent").End();
  } else if (EFI_ERROR(status)) {
    Failed(out, "eop_status", status);
    return status;
  } else {
    out.Field("eop_status").Bytes(record, record_size).End();
  }
  return EFI_SUCCESS;
}

// FUNCTION: 0, 1 or 4; refuses anything else before the driver sees it.
bool ParseFunction(const CHAR16* word, UINT32* function, Refusal* refusal) {
  UINT64 value = 0;
  if (!ParseNumber(word, 0xFF, &value) || (value != 0 && value != 1 && value != 4)) {
    *refusal = {"FUNCTION is 0, 1 or 4", word};
    return false;
  }
  *function = static_cast<UINT32>(value);
  return true;
}

bool ParseBody(Context& c, UINTN first, UINT8* data, UINTN capacity, Refusal* refusal) {
  for (UINTN i = first; i < c.count; ++i) {
    if (!ParseHexBytes(c.args[i], data, capacity, &c.request.length)) {
      *refusal = {c.request.length >= capacity ? "the message does not fit the buffer" : "HEX is pairs of hex digits",
                  c.args[i]};
      return false;
    }
  }
  return true;
}

bool ParseAddress(const CHAR16* word, const CHAR8* reason, UINT8* address, Refusal* refusal) {
  UINT64 value = 0;
  if (!ParseNumber(word, 0xFF, &value)) {
    *refusal = {reason, word};
    return false;
  }
  *address = static_cast<UINT8>(value);
  return true;
}

// The driver reports at most the capacity; the bound keeps a faulty length
// from reading past the buffer.
void PutReply(Console& out, const UINT8* data, UINT32 length, UINT32 capacity) {
  if (length > capacity) length = capacity;
  out.Field("reply_length").Decimal(length).End();
  out.Field("reply").Bytes(data, length).End();
}

// send FUNCTION HOST ORVO HEX...
bool ParseSend(Context& c, Refusal* refusal) {
  return ParseFunction(c.args[0], &c.request.function, refusal) &&
         ParseAddress(c.args[1], "HOST is a number from 0 to 255", &c.request.host, refusal) &&
         ParseAddress(c.args[2], "ORVO is a number from 0 to 255", &c.request.orvo, refusal) &&
         ParseBody(c, 3, reinterpret_cast<UINT8*>(g_message), sizeof(g_message), refusal);
}

EFI_STATUS Send(Context& c) {
  UINT32 received = sizeof(g_message);
  EFI_STATUS status = c.zule->SendwAck(c.request.function, g_message, static_cast<UINT32>(c.request.length), &received,
                                       c.request.host, c.request.orvo);
  if (EFI_ERROR(status)) {
    Failed(*c.out, "SendwAck", status);
    return status;
  }
  PutReply(*c.out, reinterpret_cast<UINT8*>(g_message), received, sizeof(g_message));
  return status;
}

// primary HEADER HEX...: the header word, then at most kPrimaryRoom body bytes.
bool ParsePrimary(Context& c, Refusal* refusal) {
  UINT64 header = 0;
  if (!ParseNumber(c.args[0], 0xFFFFFFFFu, &header)) {
    *refusal = {"HEADER is a 32-bit number", c.args[0]};
    return false;
  }
  g_message[0] = static_cast<UINT32>(header);
  return ParseBody(c, 1, reinterpret_cast<UINT8*>(g_message + 1), kPrimaryRoom, refusal);
}

EFI_STATUS Primary(Context& c) {
  UINT32 room = kPrimaryRoom;
  EFI_STATUS status = c.zule->PrimarySendwAck(c.zule, g_message, &room);
  if (EFI_ERROR(status)) {
    Failed(*c.out, "PrimarySendwAck", status);
    return status;
  }
  c.out->Field("reply_header").Hex(g_message[0], 8).End();
  PutReply(*c.out, reinterpret_cast<UINT8*>(g_message + 1), room, kPrimaryRoom);
  return status;
}

// read FUNCTION [--no-wait]
bool ParseRead(Context& c, Refusal* refusal) {
  if (!ParseFunction(c.args[0], &c.request.function, refusal)) return false;
  if (c.count == 2) {
    if (!SameWord(c.args[1], "--no-wait")) {
      *refusal = {"the only option is --no-wait", c.args[1]};
      return false;
    }
    c.request.blocking = 0;
  }
  return true;
}

EFI_STATUS Read(Context& c) {
  UINT32 received = sizeof(g_message);
  EFI_STATUS status = c.zule->ReadMsg(c.request.function, c.request.blocking, g_message, &received);
  if (EFI_ERROR(status)) {
    Failed(*c.out, "ReadMsg", status);
    return status;
  }
  PutReply(*c.out, reinterpret_cast<UINT8*>(g_message), received, sizeof(g_message));
  return status;
}

EFI_STATUS Reset(Context& c) {
  EFI_STATUS status = c.zule->PrimaryInitialize();
  if (EFI_ERROR(status)) Failed(*c.out, "PrimaryInitialize", status);
  return status;
}

EFI_STATUS Wait(Context& c) {
  EFI_STATUS status = c.zule->PrimaryWaitOrvoReady();
  if (EFI_ERROR(status)) Failed(*c.out, "PrimaryWaitOrvoReady", status);
  return status;
}

EFI_STATUS Help(Context& c);

constexpr UINTN kUnbounded = 0xFFFF;
constexpr Command kCommands[] = {
    {"status", "", "HfSts1 of ZULE-1, decoded, and the operating mode", 0, 0, true, nullptr, Status},
    {"versions", "", "interface and firmware version, asked now and as recorded in Setup", 0, 0, true, nullptr,
     Versions},
    {"setup", "", "the Setup fields the driver fills in, and EOPStatus", 0, 0, false, nullptr, Setup},
    {"send", " FUNCTION HOST ORVO HEX...", "SendwAck on function 0, 1 or 4; the reply in hex", 3, kUnbounded, true,
     ParseSend, Send},
    {"primary", " HEADER HEX...", "PrimarySendwAck of one packet on ZULE-1", 1, kUnbounded, true, ParsePrimary,
     Primary},
    {"read", " FUNCTION [--no-wait]", "ReadMsg of one message", 1, 2, true, ParseRead, Read},
    {"reset", "", "PrimaryInitialize", 0, 0, true, nullptr, Reset},
    {"wait", "", "PrimaryWaitOrvoReady", 0, 0, true, nullptr, Wait},
    {"help", "", "this list (also -h)", 0, 0, false, nullptr, Help},
};

EFI_STATUS Help(Context& c) {
  Console& out = *c.out;
  for (const Command& command : kCommands) {
    out.Text("ZuleTool ").Text(command.name).Text(command.arguments).Text(": ").Text(command.summary).End();
  }
  out.Text("Numbers are decimal or 0x-hex; HEX is bytes as pairs of hex digits (01 02 or 0102).").End();
  return EFI_SUCCESS;
}

const Command* FindCommand(const CHAR16* word) {
  if (SameWord(word, "-h") || SameWord(word, "--help")) return &kCommands[sizeof(kCommands) / sizeof(kCommands[0]) - 1];
  for (const Command& command : kCommands) {
    if (SameWord(word, command.name)) return &command;
  }
  return nullptr;
}

bool IsCommand(const CHAR16* word) { return FindCommand(word) != nullptr; }

// One line: the usage of the command (or of all), and what was wrong.
EFI_STATUS Usage(Console& out, const Command* command, const Refusal& refusal) {
  out.Text("usage: ZuleTool ");
  if (command != nullptr) {
    out.Text(command->name).Text(command->arguments);
  } else {
    out.Text("status|versions|setup|send|primary|read|reset|wait|help");
  }
  out.Text(" (").Text(refusal.reason);
  if (refusal.word != nullptr) out.Text(": '").Text(refusal.word).Text("'");
  out.Text(")").End();
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS Run(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table, Console& out) {
  static Words words;
  switch (ReadWords(system_table->BootServices, image, IsCommand, &words)) {
    case WordsResult::kOk: break;
    case WordsResult::kTooMany: return Usage(out, nullptr, {"too many words", nullptr});
    case WordsResult::kTooLong: return Usage(out, nullptr, {"the command line is too long", nullptr});
  }
  if (words.count == 0) return Usage(out, nullptr, {"no command", nullptr});
  const Command* command = FindCommand(words.word[0]);
  if (command == nullptr) return Usage(out, nullptr, {"unknown command", words.word[0]});
  UINTN count = words.count - 1;
  if (count < command->min_args) return Usage(out, command, {"too few arguments", nullptr});
  if (count > command->max_args) return Usage(out, command, {"too many arguments", words.word[1 + command->max_args]});

  Context context{system_table, nullptr, &out, words.word + 1, count, {}};
  for (UINT32& word : g_message) word = 0;
  Refusal refusal{nullptr, nullptr};
  if (command->parse != nullptr && !command->parse(context, &refusal)) return Usage(out, command, refusal);
  if (command->needs_protocol) {
    EFI_GUID guid = kZuleProtocolGuid;
    void* interface = nullptr;
    EFI_STATUS status = system_table->BootServices->LocateProtocol(&guid, nullptr, &interface);
    if (EFI_ERROR(status) || interface == nullptr) {
      out.Field("protocol").Text("ZULE_PROTOCOL not found (is ZuleDxe loaded and started?)").End();
      out.Field("result").Status(EFI_NOT_FOUND).End();
      return EFI_NOT_FOUND;
    }
    context.zule = static_cast<ZULE_PROTOCOL*>(interface);
  }
  EFI_STATUS status = command->handler(context);
  out.Field("result").Status(status).End();
  return status;
}

}  // namespace
}  // namespace zuletool

extern "C" EFI_STATUS EFIAPI ZuleToolMain(EFI_HANDLE image, EFI_SYSTEM_TABLE* system_table) {
  zuletool::Console out(static_cast<KIT_SIMPLE_TEXT_OUTPUT*>(system_table->ConOut));
  return zuletool::Run(image, system_table, out);
}
