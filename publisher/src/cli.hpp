// The command line of hollowmere-publish.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace hm {

class Progress;
class StoreIo;

// The whole help, or one command's ("build", "verify", "rollback").
std::string help_text(std::string_view command = {});
// Each command and the options it takes, as its --help's usage lines must name them.
struct CommandOptions {
    std::string name;
    std::vector<std::string> options;
};
std::vector<CommandOptions> command_options();
// "hollowmere-publish VERSION".
std::string version_text();

// Runs one command; `args` excludes the program name. Returns the exit code.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress = nullptr,
            StoreIo* io = nullptr);

}  // namespace hm
