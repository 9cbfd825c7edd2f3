// budget: one atomic count of the bytes the folder answers in flight hold, every loop's.
#include "budget.h"
#include <atomic>

static std::atomic<long long> held_bytes{0};

int budget_take(long long bytes, long long limit) {
    if (bytes <= 0) return 1;
    long long now = held_bytes.fetch_add(bytes) + bytes;
    if (limit > 0 && now > limit) {
        held_bytes.fetch_sub(bytes);
        return 0;
    }
    return 1;
}

void budget_give(long long bytes) {
    if (bytes > 0) held_bytes.fetch_sub(bytes);
}

long long budget_held(void) { return held_bytes.load(); }
