#include "stated/ItemStore.h"

#include <gtest/gtest.h>

#include <string>

using QelState::ItemStore;

namespace {

std::span<const uint8_t> Bytes(const std::string& s)
{
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Text(const std::vector<uint8_t>* value)
{
    return value ? std::string(value->begin(), value->end()) : std::string("<none>");
}

// A store with a 10 s time-out on a clock the test moves.
struct StoreFixture {
    int64_t now = 1000000;
    ItemStore store{std::chrono::seconds(10), [this] { return now; }};
};

}  // namespace

TEST(ItemStore, SetGetRemove)
{
    StoreFixture f;
    EXPECT_EQ(f.store.Get("k"), nullptr);
    f.store.Set("k", Bytes("one"));
    f.store.Set("empty", {});
    EXPECT_EQ(Text(f.store.Get("k")), "one");
    EXPECT_EQ(Text(f.store.Get("empty")), "");
    f.store.Set("k", Bytes("two"));  // replaces
    EXPECT_EQ(Text(f.store.Get("k")), "two");
    EXPECT_EQ(f.store.Count(), 2u);
    EXPECT_TRUE(f.store.Remove("k"));
    EXPECT_FALSE(f.store.Remove("k"));
    EXPECT_EQ(f.store.Get("k"), nullptr);
    EXPECT_EQ(f.store.Count(), 1u);
}

TEST(ItemStore, ItemsExpireAfterTheirLastSetOrGet)
{
    StoreFixture f;
    f.store.Set("read", Bytes("r"));
    f.store.Set("reset", Bytes("s"));
    f.store.Set("idle", Bytes("i"));
    f.now += 9999;
    EXPECT_EQ(Text(f.store.Get("read")), "r");  // starts its time anew
    f.store.Set("reset", Bytes("s2"));           // so does a set
    f.now += 1;                                  // 10 s after "idle" was set
    EXPECT_EQ(f.store.Get("idle"), nullptr);
    EXPECT_FALSE(f.store.Remove("idle"));
    f.now += 9998;
    EXPECT_EQ(Text(f.store.Get("read")), "r");
    EXPECT_EQ(Text(f.store.Get("reset")), "s2");
    f.now += 10000;
    EXPECT_FALSE(f.store.Remove("read"));  // an expired item is no item
    EXPECT_EQ(f.store.Get("reset"), nullptr);
    EXPECT_EQ(f.store.Count(), 0u);
}

TEST(ItemStore, SweepDropsOnlyExpiredItems)
{
    StoreFixture f;
    for (int i = 0; i < 100; ++i) {
        std::string key = "k";
        key += std::to_string(i);
        f.store.Set(key, Bytes("v"));
        f.now += 50;
    }
    // k0 and k1 were used 5 s after they were set.
    f.store.Get("k0");
    f.store.Set("k1", Bytes("w"));
    f.now += 6000;  // now k2..k20 were last used 10 s ago or earlier
    f.store.Sweep();
    EXPECT_EQ(f.store.Count(), 81u);
    EXPECT_EQ(Text(f.store.Get("k0")), "v");
    EXPECT_EQ(Text(f.store.Get("k1")), "w");
    EXPECT_EQ(f.store.Get("k20"), nullptr);
    EXPECT_EQ(Text(f.store.Get("k21")), "v");
    f.now += 10000;
    f.store.Sweep();
    EXPECT_EQ(f.store.Count(), 0u);
}

TEST(ItemStore, StaysWithinItsLimit)
{
    // Room for two items of 100 value bytes under one-byte keys, not three.
    const std::size_t itemCost = ItemStore::Cost(1, 100);
    int64_t now = 1000000;
    ItemStore store(std::chrono::seconds(10), [&] { return now; }, 2 * itemCost + 50);
    const std::string value(100, 'v');
    EXPECT_TRUE(store.Set("a", Bytes(value)));
    EXPECT_TRUE(store.Set("b", Bytes(value)));
    EXPECT_EQ(store.Used(), 2 * itemCost);
    EXPECT_FALSE(store.Set("c", Bytes(value)));  // full: nothing stored
    EXPECT_EQ(store.Get("c"), nullptr);
    EXPECT_EQ(store.Count(), 2u);

    // A replacing set that would pass the limit keeps the earlier value.
    EXPECT_FALSE(store.Set("a", Bytes(value + std::string(51, 'x'))));
    EXPECT_EQ(Text(store.Get("a")), value);
    EXPECT_TRUE(store.Set("a", Bytes(value + std::string(50, 'x'))));
    EXPECT_EQ(store.Used(), 2 * itemCost + 50);
    EXPECT_TRUE(store.Set("a", Bytes("")));  // shrinking frees its bytes
    EXPECT_EQ(store.Used(), itemCost + ItemStore::Cost(1, 0));

    // Removed and expired items give their room back.
    EXPECT_TRUE(store.Remove("a"));
    EXPECT_EQ(store.Used(), itemCost);
    EXPECT_TRUE(store.Set("c", Bytes(value)));
    EXPECT_FALSE(store.Set("d", Bytes(value)));
    now += 10000;  // b and c have expired, yet no sweep has run
    EXPECT_TRUE(store.Set("d", Bytes(value)));
    EXPECT_TRUE(store.Set("e", Bytes(value)));
    EXPECT_EQ(store.Count(), 2u);
    EXPECT_EQ(store.Used(), 2 * itemCost);
    store.Sweep();
    now += 10000;
    store.Sweep();
    EXPECT_EQ(store.Used(), 0u);

    // An expired item under the same key is replaced, not counted twice.
    EXPECT_TRUE(store.Set("a", Bytes(value)));
    EXPECT_TRUE(store.Set("b", Bytes(value)));
    now += 10000;
    EXPECT_TRUE(store.Set("a", Bytes(value + std::string(50, 'x'))));
    EXPECT_EQ(store.Used(), 2 * itemCost + 50);  // b counts until swept
    store.Sweep();
    EXPECT_EQ(store.Used(), itemCost + 50);
    EXPECT_EQ(Text(store.Get("a")), value + std::string(50, 'x'));
}
