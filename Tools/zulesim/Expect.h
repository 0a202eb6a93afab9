// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a scenario says a run must show: its [expect] and [boot.N.expect]
// tables, read with the scenario and checked against the report after the
// run, so that a scenario file is a regression test by itself.
//
// [expect] holds for every boot; [boot.N.expect] adds keys for boot N and
// replaces the [expect] keys it repeats.
#ifndef ZULESIM_EXPECT_H_
#define ZULESIM_EXPECT_H_

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <string>
#include <vector>

#include "Scenario.h"
#include "Simulation.h"

namespace zulesim {

// Reads one expect table; `prefix` is its dotted name ("expect",
// "boot.2.expect"). Throws ScenarioError naming the key and line of an
// unknown key or a value of the wrong kind.
std::vector<Expectation> ReadExpectations(const std::string& file, const toml::table& table, const std::string& prefix);

// "file.toml:12", or "--set" for a value a --set put in.
std::string SourceOf(const std::string& file, const toml::node& node);

// One line per expectation of `boot` that failed, in the scenario's order:
// "scenario:line: expect.key: want X, got Y" (with the boot's number when the
// run has more than one). The lines keys need the boot's log.
std::vector<std::string> CheckExpectations(const std::vector<Expectation>& expectations, const BootReport& boot,
                                           size_t boots);

// Whether some expectation reads the boot log, which a quiet run does not
// otherwise put together.
bool NeedsLog(const Scenario& scenario);

}  // namespace zulesim

#endif
