// brevonctl: the scriptable companion of BrevonEdit for production lines.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/cli_common.h"
#include "cli/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: brevonctl project new|show|import ...\n"
    "       brevonctl token read-memory|write-memory|read-counters|write-counters|write-counter-config|\n"
    "                       increment|decrement|read-encrypted|encrypt|decrypt|format|program|verify ...\n"
    "       brevonctl sim list|add|remove|show|plug|unplug|fault|latency|feed ...\n"
    "       brevonctl line run|report|show ...\n"
    "Run 'brevonctl GROUP --help' for the options of a group.";

}  // namespace

int main(int argc, char** argv) {
    using namespace brevon::cli;
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0] == "--help" || words[0] == "-h") {
        std::puts(kUsage);
        return words.empty() ? kExitUsage : kExitOk;
    }
    const std::string group = words[0];
    words.erase(words.begin());
    try {
        if (group == "project") return RunProject(words);
        if (group == "token") return RunToken(words);
        if (group == "sim") return RunSim(words);
        if (group == "line") return RunLine(words);
        throw UsageError{"unknown command group '" + group + "'"};
    } catch (const UsageError& e) {
        std::fprintf(stderr, "brevonctl: %s\n%s\n", e.message.c_str(), kUsage);
        return kExitUsage;
    } catch (const std::exception& e) {
        PrintError(e.what());
        return kExitFailure;
    }
}
