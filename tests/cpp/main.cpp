// Runs every registered C++ test case; an optional argument selects the cases
// whose name contains it.  Ends with the "N passed, N failed" line.
#include <cstring>

#include "tests/cpp/check.hpp"

int main(int argc, char** argv) {
    int passed = 0, failed = 0;
    for (const auto& c : check::registry()) {
        if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
        const int before = check::failures();
        try {
            c.body();
        } catch (const check::Abort&) {
        } catch (const std::exception& e) {
            check::fail(__FILE__, __LINE__, std::string("exception in ") + c.name + ": " + e.what());
        }
        if (check::failures() == before) {
            ++passed;
        } else {
            ++failed;
            std::fprintf(stderr, "case failed: %s\n", c.name);
        }
    }
    std::printf("cpp: %d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
