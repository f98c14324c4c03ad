// brevonctl's JSON import over arbitrary text. A refused document must leave
// the project exactly as it was and say why; an accepted one must survive
// show -> import -> show unchanged.
#include <string>
#include <string_view>

#include "cli/project_json.h"
#include "fuzz_support.h"
#include "project_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brevon;
    using namespace brevon::fuzz;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    Project project;
    FillSample(project);
    const auto before = Snapshot(project);
    if (const Result r = cli::ProjectFromJson(text, project); !r) {
        FUZZ_CHECK(!r.message().empty());
        FUZZ_CHECK(Snapshot(project) == before);
        return 0;
    }
    FUZZ_CHECK(CheckTableSizes(project.properties()).ok());

    const std::string shown(cli::ProjectToJson(project).view());
    Project copy;
    FUZZ_CHECK(cli::ProjectFromJson(shown, copy).ok());
    FUZZ_CHECK(SameProject(copy, project));
    FUZZ_CHECK(cli::ProjectToJson(copy).view() == shown);
    return 0;
}
