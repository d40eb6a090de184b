// Objects that live as long as the process: built in place, never destroyed.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {
namespace {

// A trivial destructor is what keeps a static of this type off the exit's list of destructors.
static_assert(std::is_trivially_destructible_v<NeverDestroyed<std::string>>);
static_assert(!std::is_copy_constructible_v<NeverDestroyed<std::string>>);
static_assert(!std::is_copy_assignable_v<NeverDestroyed<std::string>>);

struct alignas(64) Probe {
    Probe(int first, std::string second) : first(first), second(std::move(second)) {}
    ~Probe() { ++destroyed; }
    int first;
    std::string second;
    static inline int destroyed = 0;
};

// Builds only through its friend, as a process-wide object with a private constructor does.
class Hidden {
public:
    static const Hidden& shared() {
        static const NeverDestroyed<Hidden> instance;
        return *instance;
    }
    int value = 7;

private:
    friend class NeverDestroyed<Hidden>;
    Hidden() = default;
};

TEST(NeverDestroyed, BuildsInPlaceFromArgumentsAndNeverRunsTheDestructor) {
    {
        NeverDestroyed<Probe> probe(3, "short");  // too short to hold heap memory the leak check would see
        const NeverDestroyed<Probe>& constant = probe;
        EXPECT_EQ(probe->first, 3);
        EXPECT_EQ((*constant).second, "short");
        EXPECT_EQ(constant.get(), probe.get());
        const auto address = reinterpret_cast<std::uintptr_t>(probe.get());
        EXPECT_EQ(address % alignof(Probe), 0u);
        EXPECT_GE(address, reinterpret_cast<std::uintptr_t>(&probe));  // its own storage, not the heap
        EXPECT_LT(address, reinterpret_cast<std::uintptr_t>(&probe) + sizeof(probe));
        probe->first = 4;
        EXPECT_EQ(constant->first, 4);
    }
    EXPECT_EQ(Probe::destroyed, 0);
}

TEST(NeverDestroyed, ListsAreGivenAsValuesAndPrivateConstructorsOpenToIt) {
    static const NeverDestroyed<std::vector<int>> list(std::vector<int>{1, 2, 3});
    EXPECT_EQ(*list, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Hidden::shared().value, 7);
    EXPECT_EQ(&Hidden::shared(), &Hidden::shared());
}

}  // namespace
}  // namespace TessivaneSensors
