// A minimal test harness for the C++ core: TEST_CASE registers a function,
// CHECK / CHECK_EQ record failures without stopping the case, REQUIRE stops it.
// The core is plain C++ with no interpreter, so its tests need nothing else.
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace check {

// One registered test: `name` is what main matches its optional argument against, and `body` is
// what it runs.
struct Case {
    const char* name;
    std::function<void()> body;
};

// A function-local static, so TEST_CASE registrations running during static initialisation of
// other files find the vector already built.
inline std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

// A running total for the whole run; main counts a case as failed when this grows while its body
// runs.
inline int& failures() {
    static int count = 0;
    return count;
}

// A static instance of this appends its case during static initialisation, before main walks the
// registry.
struct Register {
    Register(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

// REQUIRE throws this after recording the failure; main catches it, so the rest of the case is
// skipped and the next case still runs.
struct Abort {};

inline void fail(const char* file, int line, const std::string& what) {
    ++failures();
    std::fprintf(stderr, "%s:%d: FAILED %s\n", file, line, what.c_str());
}

template <class A, class B>
std::string describe(const char* ea, const char* eb, const A& a, const B& b) {
    std::ostringstream out;
    // Unary + promotes char-sized integers, so uint8_t values print as numbers rather than
    // characters.
    out << ea << " == " << eb << " (" << +a << " vs " << +b << ")";
    return out.str();
}

}  // namespace check

#define CHECK_CAT2(a, b) a##b
#define CHECK_CAT(a, b) CHECK_CAT2(a, b)
// Names are made unique with __LINE__, so two TEST_CASEs on one line would clash. The braces after
// the macro become the body definition.
#define TEST_CASE(name)                                                                        \
    static void CHECK_CAT(test_body_, __LINE__)();                                             \
    static check::Register CHECK_CAT(test_reg_, __LINE__)(name, CHECK_CAT(test_body_, __LINE__)); \
    static void CHECK_CAT(test_body_, __LINE__)()
#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) check::fail(__FILE__, __LINE__, #cond);         \
    } while (0)
// Each operand is bound once to a const reference, so an expression with side effects is evaluated
// only once. Then == is applied to the two bound values.
#define CHECK_EQ(a, b)                                                                      \
    do {                                                                                    \
        const auto& check_a_ = (a);                                                         \
        const auto& check_b_ = (b);                                                         \
        if (!(check_a_ == check_b_))                                                        \
            check::fail(__FILE__, __LINE__, check::describe(#a, #b, check_a_, check_b_));   \
    } while (0)
#define REQUIRE(cond)                                                \
    do {                                                             \
        if (!(cond)) {                                               \
            check::fail(__FILE__, __LINE__, #cond);                  \
            throw check::Abort{};                                    \
        }                                                            \
    } while (0)
