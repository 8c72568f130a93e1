// The command line of hollowmere-publish.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace hm {

class Progress;
class StoreIo;

std::string help_text();

// Runs one command; `args` excludes the program name. Returns the exit code.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Progress* progress = nullptr,
            StoreIo* io = nullptr);

}  // namespace hm
