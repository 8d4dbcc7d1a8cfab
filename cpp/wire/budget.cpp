#include "wire/budget.hpp"

#include <bit>
#include <random>

namespace wire {

namespace {

// Table positions come from the hash mixed with a key drawn once per process, so that a message
// cannot choose hash values that crowd one position of this table.  For one node the mixing is one
// to one: each step (xor with the key, adding a constant, the xor-shifts and odd multipliers of the
// finaliser) can be undone.
const std::uint64_t MIX_KEY = (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();

std::uint64_t mix(std::uint32_t node, std::int64_t hash) {
    std::uint64_t x = (std::uint64_t(hash) ^ MIX_KEY) + std::uint64_t(node) * 0x9e3779b97f4a7c15ULL;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

}  // namespace

Budget::Budget(std::size_t message_size) : limit_(BUDGET_PER_BYTE * message_size + BUDGET_ALLOWANCE) {}

void Budget::over(const char *what, const char *unit) const {
    throw PickleRefused(std::string("the message is over its budget: ") + what + " " + std::to_string(limit_) + " " +
                        unit + " (" + std::to_string(BUDGET_PER_BYTE) + " times its size plus " +
                        std::to_string(BUDGET_ALLOWANCE >> 20) + " MiB); nothing was loaded");
}

// A key's place is the top bits of its mixed hash, so that the entries of a table, read in order,
// go to places in order in the table twice its size: moving to it reads and writes memory in order
// instead of at random.
void Budget::grow() {
    ZeroTable<Count> old(counts_.empty() ? 64 : counts_.size() * 2);
    old.swap(counts_);
    made(counts_.size() * sizeof(Count));
    shift_ = 64 - std::countr_zero(counts_.size());
    std::size_t mask = counts_.size() - 1;
    for (std::size_t k = 0; k < old.size(); ++k) {
        const Count &c = old[k];
        if (c.node1 == 0) continue;
        std::size_t i = c.mixed >> shift_;
        while (counts_[i].node1 != 0) i = (i + 1) & mask;
        counts_[i] = c;
    }
}

void Budget::prefetch(std::uint32_t node, std::int64_t hash) const {
    if (!counts_.empty()) __builtin_prefetch(&counts_[mix(node, hash) >> shift_]);
}

std::uint32_t Budget::key(std::uint32_t node, std::int64_t hash) {
    if ((used_ + 1) * 2 > counts_.size()) grow();
    std::size_t mask = counts_.size() - 1;
    std::uint64_t mixed = mix(node, hash);
    std::uint32_t node1 = node + 1;
    std::size_t i = mixed >> shift_;
    while (counts_[i].node1 != 0) {
        if (counts_[i].node1 == node1 && counts_[i].mixed == mixed) {
            std::uint32_t before = counts_[i].count++;
            if (before >= KEYS_PER_HASH)
                throw PickleRefused("more than " + std::to_string(KEYS_PER_HASH) +
                                    " keys of one container have the same hash value (keys that all hash alike make "
                                    "each insertion compare with every one before it); nothing was loaded");
            return before;
        }
        i = (i + 1) & mask;
    }
    counts_[i] = Count{node1, 1, mixed};
    ++used_;
    return 0;
}

}  // namespace wire
