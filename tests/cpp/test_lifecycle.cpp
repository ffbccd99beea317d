// The processor test of engine_init on CPUID answers of real and made-up processors.
#include "engine/interface/lifecycle.hpp"
#include "tests/cpp/check.hpp"

TEST_CASE("processor check: leaf 7 must exist and report AVX2 (EBX bit 5)") {
    struct Case {
        unsigned maxLeaf, leaf7Ebx;
        bool accepted;
    };
    const Case cases[] = {
        {0x16, 0x029C67AF, true},   // a Skylake desktop
        {0x10, 0x219C91A9, true},   // a Zen 2
        {7, 1u << 5, true},         // the bit alone is enough
        {0x0D, 0x00000281, false},  // a Sandy Bridge: AVX but no AVX2
        {7, ~(1u << 5), false},     // every other leaf-7 feature but AVX2
        {6, 0xFFFFFFFF, false},     // leaf 7 absent: its register content means nothing
        {0, 0, false},
    };
    for (const Case& c : cases) CHECK_EQ(brakka::processor_supports_engine(c.maxLeaf, c.leaf7Ebx), c.accepted);
}
