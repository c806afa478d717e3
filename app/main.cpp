#include <filesystem>
#include <iostream>

#include "app/app.h"
#include "app/command_line.h"
#include "app/render.h"
#include "platform/system/system.h"

namespace {

// A relative name on the command line is taken from where the user started
// the program, before it moves to its own folder.
std::string FromStartingFolder(const std::string& name) {
  // "-" is standard input or output, not a file.
  if (name.empty() || name == "-") return name;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(name, ec);
  return ec ? name : full.string();
}

}  // namespace

int main(int argc, char** argv) {
  const ParsedCommandLine parsed = ParseCommandLine(argc, argv, std::cout, std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  CommandLine options = parsed.options;
  options.file = FromStartingFolder(options.file);
  for (std::string& file : options.files) file = FromStartingFolder(file);
  options.output = FromStartingFolder(options.output);
  // "dhm.wav" is looked up beside the program, wherever it is started from.
  ChangeToProgramDirectory();
  if (!options.output.empty()) EndProcessWithStatus(RenderMain(options));
  AppMain(options, argc > 1);
  EndProcess();
}
