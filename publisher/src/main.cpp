/*
 * Runs the CLI on the arguments after the program name, with a stderr progress display told
 * whether stderr is a terminal; an escaping exception is printed and exits with 3.
 */
#include <iostream>
#include <unistd.h>

#include "cli.hpp"
#include "progress.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    const std::vector<std::string> args(argv + 1, argv + argc);
    int code;
    try {
        hm::Progress progress(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
        code = hm::run_cli(args, std::cout, std::cerr, &progress);
    } catch (const std::exception& e) {
        std::cerr << "hollowmere-publish: error: " << e.what() << "\n";
        code = 3;
    }
    std::cout.flush();
    return code;
}
