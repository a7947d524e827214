// Admission of public connections and unproven sessions: the caps per
// address, in total, and on both kinds together, and places given back.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "relay/net/admission.hpp"

namespace {

using tarvello::relay::Admission;
using tarvello::relay::AddressCounts;
using Taken = Admission::Taken;

struct Step {
    // Also the key the place is counted under, so the same text in two steps of a kind fills one
    // `perAddress` cap.
    const char* address;
    bool unproven;  // counted with the unproven sessions, else with the public connections
    Taken expected;
};

struct Case {
    const char* name;
    // Caps a row doesn't name keep their defaults, which its steps don't reach.
    Admission::Caps publicCaps, unprovenCaps;  // `others` is filled in
    std::vector<Step> steps;
};

TEST(Admission, CapsPerAddressInTotalAndOnBothKinds) {
    // In the third row a and c (public) and b (unproven) make 2 + 1 = 3 outside places, so d and e
    // are refused whichever kind they ask for. In the second, `total` binds its own kind only: c
    // is refused as unproven, then taken as public.
    const Case cases[] = {
        {"one address cannot take every place",
         {.perAddress = 2},
         {},
         {{"a", false, Taken::yes}, {"a", false, Taken::yes}, {"a", false, Taken::addressFull}, {"b", false, Taken::yes}}},
        {"a total of unproven sessions",
         {},
         {.total = 2},
         {{"a", true, Taken::yes}, {"b", true, Taken::yes}, {"c", true, Taken::totalFull}, {"c", false, Taken::yes}}},
        {"public and unproven share the descriptors left",
         {.outside = 3},
         {.outside = 3},
         {{"a", false, Taken::yes}, {"b", true, Taken::yes}, {"c", false, Taken::yes}, {"d", true, Taken::outsideFull},
          {"e", false, Taken::outsideFull}}},
        {"nothing outside when the reserve is all there is",
         {.outside = 0},
         {.outside = 0},
         {{"a", false, Taken::outsideFull}, {"a", true, Taken::outsideFull}}},
    };
    for (const auto& c : cases) {
        std::mutex mu;
        AddressCounts publics, unproven;
        Admission::Caps publicCaps = c.publicCaps, unprovenCaps = c.unprovenCaps;
        // Each kind's caps point at the other kind's counts, which exist only inside this
        // iteration; hence the copies of the row's caps.
        publicCaps.others = &unproven;
        unprovenCaps.others = &publics;
        // Declared after the mutex and the counts, so that if the test leaves early the places go
        // before what they give back to.
        std::vector<std::unique_ptr<Admission>> held;
        for (const auto& step : c.steps) {
            auto place = std::make_unique<Admission>(mu, step.unproven ? unproven : publics, step.address);
            EXPECT_EQ(place->take(step.unproven ? unprovenCaps : publicCaps), step.expected) << c.name << ", " << step.address;
            held.push_back(std::move(place));
        }
        // Refused places are destroyed here too and must give nothing back, or the sum would fall
        // below 0.
        held.clear();
        EXPECT_EQ(publics.total + unproven.total, 0) << c.name << ": every place given back";
        EXPECT_TRUE(publics.byAddress.empty() && unproven.byAddress.empty()) << c.name << ": no address left counted";
    }
}

TEST(Admission, APlaceReleasedEarlyIsFreeForTheNextAndNotGivenTwice) {
    std::mutex mu;
    AddressCounts counts;
    const Admission::Caps caps{.perAddress = 1};
    Admission first(mu, counts, "a");
    ASSERT_EQ(first.take(caps), Taken::yes);
    first.release();
    // Were this second call to subtract again, the count would go 1, 0, -1, and the next take
    // would leave `total` at 0 instead of 1.
    first.release();
    Admission second(mu, counts, "a");
    EXPECT_EQ(second.take(caps), Taken::yes);
    EXPECT_EQ(counts.total, 1);
}

}  // namespace
