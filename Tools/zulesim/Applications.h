// SPDX-License-Identifier: BSD-2-Clause-Patent
// --app: UEFI applications (ZuleTool.efi) run after the last boot, in order,
// in the same emulated machine as the driver, each with its command line in
// the shell-parameters protocol on its image handle and a console whose
// lines go into the boot's log (channel `console`).
#ifndef ZULESIM_APPLICATIONS_H_
#define ZULESIM_APPLICATIONS_H_

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Cpu/EmulatedDriver.h"
#include "Cpu/PeImage.h"
#include "Machine.h"

namespace zulesim {

struct AppRun {
  std::string path;
  std::string args;
  std::optional<EFI_STATUS> status;  // none: it did not return (the boot ended), or never ran
  std::string console;               // what it printed, lines ending in "\n"
};

// Reads and checks each file as a UEFI application; throws sim::ImageError
// with the path in front of the reason.
std::vector<sim::PeImage> LoadApplications(const std::vector<AppRequest>& requests);

// Runs the applications on `machine`, whose driver is `driver`; returns one
// record per request (those after one that ended the boot did not run).
std::vector<AppRun> RunApplications(sim::Machine& machine, sim::EmulatedDriver& driver,
                                    const std::vector<AppRequest>& requests, const std::vector<sim::PeImage>& images);

// Records for applications that never ran (the last boot had ended).
std::vector<AppRun> NotRun(const std::vector<AppRequest>& requests);

// [{"path", "args", "status", "console"}, ...], for ReportWriter::Apps.
nlohmann::ordered_json AppsJson(const std::vector<AppRun>& runs);

}  // namespace zulesim

#endif
