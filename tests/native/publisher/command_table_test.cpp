// The options each command takes, held to its --help: what the usage lines
// show is what the command line accepts, and nothing else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cli.hpp"
#include "problem_code.hpp"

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

// build --help lists the rules it refuses with: each code build refuses
// with, and no other.
TEST(CommandTable, BuildHelpListsEveryRuleBuildRefusesWith) {
    const std::string help = help_text("build");
    const auto start = help.find("Refusal rules (build):");
    ASSERT_NE(start, std::string::npos);
    const std::string rules = help.substr(start, help.find("\n\n", start) - start);
    for (const auto& c : kProblemCodes) {
        const std::regex listed("(^|[\\s,(])" + std::string(c.name) + "([\\s,.;)]|$)");
        EXPECT_EQ(std::regex_search(rules, listed), c.build_refuses) << c.name << " in:\n" << rules;
    }
}

}  // namespace
}  // namespace hm
