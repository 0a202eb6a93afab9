// SPDX-License-Identifier: BSD-2-Clause-Patent
// The built zulesim run as a user runs it: arguments quoted for the shell,
// standard output and error kept apart, the exit status. Shared by the CLI
// test programs.
#ifndef TESTS_CLI_ZULESIM_PROCESS_H_
#define TESTS_CLI_ZULESIM_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace zulesim_test {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each test runs in a process of its own, possibly beside the others.
inline std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "zulesim-cli-" + std::to_string(getpid()) + "-" + name;
}

inline std::string WriteScenario(const std::string& name, const std::string& content) {
  std::string path = TempPath(name);
  std::ofstream(path) << content;
  return path;
}

// `stdout_to`: a file standard output goes to instead of the pipe; `env`:
// NAME=VALUE settings of its environment.
inline Result Zulesim(const std::vector<std::string>& args, const std::string& stdout_to = "",
                      const std::vector<std::string>& env = {}) {
  static int runs = 0;
  std::string err_path = TempPath("stderr-" + std::to_string(++runs));
  std::string command;
  if (!env.empty()) {
    command = "env";
    for (const auto& setting : env) command += " " + Quote(setting);
    command += " ";
  }
  command += Quote(ZULESIM_PATH);
  for (const auto& arg : args) command += " " + Quote(arg);
  command += " 2>" + Quote(err_path);
  if (!stdout_to.empty()) command += " >" + Quote(stdout_to);
  Result result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = ReadFile(err_path);
  std::remove(err_path.c_str());
  return result;
}

inline nlohmann::json ZulesimJson(std::vector<std::string> args) {
  args.push_back("--json");
  Result result = Zulesim(args);
  EXPECT_EQ(result.status, 0) << result.err;
  nlohmann::json document = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(document.is_discarded()) << result.out.substr(0, 2000);
  return document.is_discarded() ? nlohmann::json::object() : document;
}

inline std::string Example(const std::string& name) { return std::string(ZULESIM_SCENARIOS) + "/" + name; }

}  // namespace zulesim_test

#endif
