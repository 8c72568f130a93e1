// The options each command takes, held to its --help: what the usage lines
// show is what the command line accepts, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cli.hpp"

namespace hm {
namespace {

// The usage lines of a command's --help: from "Usage:" to the first blank line.
std::string usage_lines(const std::string& help) {
    const auto start = help.find("Usage:\n");
    return help.substr(start, help.find("\n\n", start) - start);
}

TEST(CommandTable, UsageLinesNameEveryOptionACommandTakesAndNoOther) {
    const std::vector<CommandOptions> commands = command_options();
    ASSERT_FALSE(commands.empty());
    for (const auto& c : commands) {
        const std::string usage = usage_lines(help_text(c.name));
        std::set<std::string> shown;
        const std::regex option("--[a-z][a-z-]*");
        for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it)
            shown.insert(it->str());
        const std::set<std::string> taken(c.options.begin(), c.options.end());
        EXPECT_EQ(shown, taken) << c.name << "'s usage lines:\n" << usage;
    }
}

}  // namespace
}  // namespace hm
