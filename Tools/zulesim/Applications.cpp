// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "Applications.h"

#include <cstring>

#include "KitApplication.h"
#include "Uefi/ConsoleOutput.h"
#include "Uefi/Guid.h"
#include "Uefi/StatusText.h"
#include "Uefi/UefiServices.h"

namespace zulesim {
namespace {

// Checks UEFI application images before anything runs, then starts them one after another on a
// machine whose driver is emulated. Images and requests are paired by index, so the images given
// to RunApplications must come from LoadApplications on the same request list. Records start out
// as NotRun's and are filled in place, so the applications behind one that ends the boot keep an
// empty status, which AppsJson writes as null.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The words of a command line, split at spaces and tabs as the shell does
// (without its quoting).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  // The added space ends the last word, so the loop needs no step after it. Blanks in a row give
  // no empty words.
  for (char c : line + " ") {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The shell-parameters protocol for `argv`, in memory the guest can read:
// the interface, the pointer array, then the UCS-2 strings.
KIT_SHELL_PARAMETERS_PROTOCOL* ShellParameters(sim::Machine& machine, const std::vector<std::string>& argv) {
  // Each word needs one unit more for its ending null: "ab" and "c" take 3 + 2 = 5 units, or 10
  // bytes.
  size_t chars = 0;
  for (const auto& word : argv) chars += word.size() + 1;
  auto* params = reinterpret_cast<KIT_SHELL_PARAMETERS_PROTOCOL*>(
      machine.CallerMemory(sizeof(KIT_SHELL_PARAMETERS_PROTOCOL) + argv.size() * sizeof(CHAR16*) + chars * 2));
  auto** pointers = reinterpret_cast<CHAR16**>(params + 1);
  auto* text = reinterpret_cast<CHAR16*>(pointers + argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    pointers[i] = text;
    // The command line is ASCII: each byte one UCS-2 unit.
    for (unsigned char c : argv[i]) *text++ = c;
    *text++ = 0;
  }
  params->Argv = pointers;
  params->Argc = argv.size();
  return params;
}

// The path is cut to its file name: "StartImage(ZuleTool.efi status)", or
// "StartImage(ZuleTool.efi)" without arguments.
std::string Invocation(const AppRun& run) {
  return "StartImage(" + BaseName(run.path) + (run.args.empty() ? "" : " " + run.args) + ")";
}

}  // namespace

std::vector<sim::PeImage> LoadApplications(const std::vector<AppRequest>& requests) {
  std::vector<sim::PeImage> images;
  for (const auto& request : requests) {
    try {
      images.push_back(sim::PeImage::Read(request.path, /*allow_application=*/true));
      if (images.back().subsystem() != sim::PeImage::kSubsystemApplication) {
        throw sim::ImageError("not a UEFI application (subsystem " + std::to_string(images.back().subsystem()) + ")");
      }
    } catch (const sim::ImageError& error) {
      // Puts the path in front of a read failure and of the subsystem error thrown just above
      // alike.
      throw sim::ImageError(request.path + ": " + error.what());
    }
  }
  return images;
}

std::vector<AppRun> NotRun(const std::vector<AppRequest>& requests) {
  std::vector<AppRun> runs;
  for (const auto& request : requests) runs.push_back({request.path, request.args, std::nullopt, ""});
  return runs;
}

std::vector<AppRun> RunApplications(sim::Machine& machine, sim::EmulatedDriver& driver,
                                    const std::vector<AppRequest>& requests, const std::vector<sim::PeImage>& images) {
  std::vector<AppRun> runs = NotRun(requests);
  for (size_t i = 0; i < requests.size() && !machine.LastBoot().Ended(); ++i) {
    AppRun& run = runs[i];
    const std::string name = BaseName(run.path);
    sim::ConsoleOutput console(machine.uefi(), [&driver](const void* at, size_t bytes) {
      return driver.engine().Mapped(reinterpret_cast<uint64_t>(at), bytes);
    });
    machine.Call([&] {
      sim::UefiServices& uefi = machine.uefi();
      std::vector<std::string> argv = Words(run.args);
      // Argv[0] is the program's own name, so arguments of "status" give an Argc of 2.
      argv.insert(argv.begin(), name);
      EFI_HANDLE handle = uefi.InstallProtocol(sim::kShellParametersGuid, ShellParameters(machine, argv));
      uefi.AddLogLine("call", Invocation(run));
      run.status = driver.RunApplication(uefi, images[i], name, handle, console.Interface());
      console.Flush();
      uefi.AddLogLine("call", Invocation(run) + " = " + sim::StatusText(*run.status));
    });
    // Read outside the call, so an application that did not return still has its output recorded.
    run.console = console.Text();
  }
  return runs;
}

nlohmann::ordered_json AppsJson(const std::vector<AppRun>& runs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& run : runs) {
    out.push_back({{"path", run.path},
                   {"args", run.args},
                   {"status", run.status ? nlohmann::ordered_json(sim::StatusText(*run.status)) : nullptr},
                   {"console", run.console}});
  }
  return out;
}

}  // namespace zulesim
