// A stand-in for Wine's loader: a real compiled program (so that /proc/<pid>/exe names it,
// as it names the loader) started as `wine64 <program> <args…>`. Like the loader, it takes
// on the Windows program's name (comm, cut by the kernel to 15 bytes) and drops its own path
// from its argument area, which then starts with the program's path as given. When
// TARVELS_FAKE_WINE_RECORDS names a folder, it writes there, as <pid>.json, what it was
// given: its arguments, its working folder and WINEPREFIX. Then it sleeps until a signal
// ends it, or the process that started it ends, or ten minutes have passed: it never
// outlives the test that started it.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stand_in.h"

int main(int argc, char** argv) {
    tie_to_starter();
    if (argc < 2) return 2;
    const std::vector<std::string> given(argv, argv + argc);
    const std::string program = given[1];

    if (const char* records = ::getenv("TARVELS_FAKE_WINE_RECORDS")) {
        nlohmann::ordered_json record;
        record["argv"] = given;
        char cwd[4096];
        record["cwd"] = ::getcwd(cwd, sizeof cwd) ? nlohmann::ordered_json(cwd) : nullptr;
        const char* prefix = ::getenv("WINEPREFIX");
        record["WINEPREFIX"] = prefix ? nlohmann::ordered_json(prefix) : nullptr;
        // Written whole under another name first, so that a reader never sees half of it.
        const std::string final = std::string(records) + "/" + std::to_string(::getpid()) + ".json";
        const std::string partial = final + ".partial";
        {
            std::ofstream out(partial, std::ios::binary);
            out << record.dump(2);
            if (!out) return 3;
        }
        if (::rename(partial.c_str(), final.c_str()) != 0) return 3;
    }

    const std::size_t slash = program.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    // The argument strings lie back to back: the loader's own path is dropped, so the
    // program's path and its arguments move to the front, and the freed tail is cleared, as
    // the loader leaves it.
    char* area = argv[0];
    const std::size_t area_size =
        static_cast<std::size_t>(argv[argc - 1] - area) + ::strlen(argv[argc - 1]) + 1;
    const std::size_t kept = area_size - static_cast<std::size_t>(argv[1] - area);
    ::memmove(area, argv[1], kept);
    ::memset(area + kept, 0, area_size - kept);

    for (;;) ::pause();
}
