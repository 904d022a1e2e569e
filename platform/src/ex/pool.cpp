// Non-paged pool for drivers, with tags, tracking, poisoning and leak
// reports. Blocks come from the C heap with a small header in front; freed
// blocks up to kLargestCached go to a lookaside list of their size class (as
// Windows keeps lookaside lists for IRPs, MDLs and small pool blocks), so that
// a steady flow of requests takes nothing from the heap.
#include "internal/pool.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "internal/inuse.h"
#include "internal/thread.h"
#include "internal/verifier.h"
#include "yk/pool_stats.hpp"
#include "yk/verifier.hpp"

namespace yk::pool {
namespace {

constexpr size_t kHeaderBytes = 32;   // keeps the body 16-byte aligned
constexpr uint8_t kNewFill = 0xC5;    // new memory is not zero, as on Windows
constexpr size_t kRecentFrees = 4096;

struct Block {
    ULONG tag;
    SIZE_T bytes;
    const void *site;
};

// Size classes: 64 bytes, then four steps per power of two (so a class
// wastes at most a fifth of its size) up to kLargestCached with the header.
constexpr size_t kLargestCached = (size_t(256) << 10) + kHeaderBytes;
constexpr size_t kClasses = 4 * 13 + 1;
constexpr size_t kCachedBytesPerClass = size_t(4) << 20;

// The class of a block of `total` bytes (header included), and its size;
// kClasses when too large to cache.
size_t SizeClass(size_t total, size_t *classBytes)
{
    if (total <= 64) {
        *classBytes = 64;
        return 0;
    }
    if (total > kLargestCached) {
        *classBytes = total;
        return kClasses;
    }
    int k = 63 - __builtin_clzll(total - 1);  // 2^k < total <= 2^(k+1)
    size_t base = size_t(1) << k;
    size_t step = base / 4;
    size_t n = (total - base + step - 1) / step;  // 1..4
    *classBytes = base + n * step;
    size_t index = static_cast<size_t>(k - 6) * 4 + n;
    return index < kClasses ? index : kClasses;
}

struct Pool {
    std::mutex lock;
    std::unordered_map<const void *, Block> live;
    // The last kRecentFrees blocks freed, oldest overwritten first: a block
    // freed again is told from a pointer that never was one. Searched only
    // when a free finds no live block, so it costs nothing on the way, and
    // it takes nothing from the heap.
    std::array<const void *, kRecentFrees> recentlyFreed{};
    size_t nextFree = 0;
    // Lookaside lists: freed heap blocks by size class, poisoned for ASan.
    std::array<std::vector<uint8_t *>, kClasses> cached;
};

Pool &P()
{
    static Pool &pool = *new Pool;
    return pool;
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

}  // namespace

std::atomic<uint64_t> gBlocksAllocated{0};  // taken from the heap
std::atomic<uint64_t> gLookasideHits{0};    // taken from a lookaside list

PVOID Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, const void *site, bool injectable)
{
    (void)type;
    if (injectable && yk::verifier::ShouldFailAllocation(tag)) {
        return nullptr;
    }
    if (bytes > (SIZE_T(1) << 32)) {
        return nullptr;  // larger than any non-paged pool
    }
    size_t classBytes = 0;
    size_t cls = SizeClass(kHeaderBytes + (bytes ? bytes : 1), &classBytes);
    Pool &p = P();
    uint8_t *raw = nullptr;
    if (cls < kClasses) {
        std::lock_guard<std::mutex> guard(p.lock);
        if (!p.cached[cls].empty()) {
            raw = p.cached[cls].back();
            p.cached[cls].pop_back();
        }
    }
    if (raw != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(raw, classBytes);
        gLookasideHits.fetch_add(1, std::memory_order_relaxed);
    } else {
        raw = static_cast<uint8_t *>(std::malloc(classBytes));
        if (raw == nullptr) {
            return nullptr;
        }
        gBlocksAllocated.fetch_add(1, std::memory_order_relaxed);
    }
    uint8_t *body = raw + kHeaderBytes;
    std::memset(body, kNewFill, bytes);
    yk::inuse::NewMemory(body, bytes);
    std::lock_guard<std::mutex> guard(p.lock);
    p.live[body] = Block{tag, bytes, site};
    return body;
}

bool Free(PVOID block, ULONG tag, const void *site)
{
    Pool &p = P();
    Block info{};
    bool found = false;
    bool twice = false;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        auto it = p.live.find(block);
        found = it != p.live.end();
        if (found) {
            info = it->second;
        } else {
            // A live block is found above, so a block freed, reused and freed
            // again is not taken for a double free.
            twice = std::find(p.recentlyFreed.begin(), p.recentlyFreed.end(), block) != p.recentlyFreed.end();
        }
    }
    if (!found) {
        if (twice) {
            yk::verifier::Report(yk::verifier::Rule::PoolDoubleFree, site, "pool block %p freed twice", block);
        } else {
            yk::verifier::Report(yk::verifier::Rule::PoolBadPointer, site,
                                 "ExFreePool of %p, which is not the start of a pool block", block);
        }
        return false;
    }
    if (tag != 0 && tag != info.tag) {
        yk::verifier::Report(yk::verifier::Rule::PoolWrongTag, site,
                             "pool block %p allocated with tag '%s' freed with tag '%s'", block,
                             TagText(info.tag).c_str(), TagText(tag).c_str());
    }
    if (!yk::inuse::FreeMemory(block, info.bytes, site)) {
        return false;  // still in use: reported, and the block stays
    }
    auto *body = static_cast<uint8_t *>(block);
    uint8_t *raw = body - kHeaderBytes;
    std::memset(body, 0xDF, info.bytes);
    size_t classBytes = 0;
    size_t cls = SizeClass(kHeaderBytes + (info.bytes ? info.bytes : 1), &classBytes);
    bool kept = false;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        p.live.erase(block);
        p.recentlyFreed[p.nextFree] = block;
        p.nextFree = (p.nextFree + 1) % kRecentFrees;
        if (cls < kClasses && p.cached[cls].size() * classBytes < kCachedBytesPerClass) {
            // Poisoned before the lock goes: a use after free still trips ASan.
            ASAN_POISON_MEMORY_REGION(raw, classBytes);
            p.cached[cls].push_back(raw);
            kept = true;
        }
    }
    if (!kept) {
        std::free(raw);
    }
    return true;
}

SIZE_T BlockSize(const void *block)
{
    Pool &p = P();
    std::lock_guard<std::mutex> guard(p.lock);
    auto it = p.live.find(block);
    return it == p.live.end() ? 0 : it->second.bytes;
}

}  // namespace yk::pool

using yk::verifier::CheckIrql;

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    CheckIrql((PoolType & 1) ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag", YK_CALLER());
    return yk::pool::Allocate(PoolType, NumberOfBytes, Tag, YK_CALLER(), true);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    CheckIrql(DISPATCH_LEVEL, "ExFreePoolWithTag", YK_CALLER());
    if (P == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "ExFreePoolWithTag(NULL)");
        return;
    }
    yk::pool::Free(P, Tag, YK_CALLER());
}

extern "C" VOID ExFreePool(PVOID P)
{
    CheckIrql(DISPATCH_LEVEL, "ExFreePool", YK_CALLER());
    if (P == nullptr) {
        yk::verifier::Report(yk::verifier::Rule::NullParameter, YK_CALLER(), "ExFreePool(NULL)");
        return;
    }
    yk::pool::Free(P, 0, YK_CALLER());
}

namespace yk::platform {

uint64_t PoolBlocksAllocated() { return yk::pool::gBlocksAllocated.load(std::memory_order_relaxed); }

uint64_t PoolLookasideHits() { return yk::pool::gLookasideHits.load(std::memory_order_relaxed); }

size_t TrimPoolLookaside()
{
    auto &p = yk::pool::P();
    std::vector<uint8_t *> released;
    {
        std::lock_guard<std::mutex> guard(p.lock);
        for (auto &list : p.cached) {
            released.insert(released.end(), list.begin(), list.end());
            list.clear();  // keeps its capacity: refilling takes nothing from the heap
        }
    }
    for (uint8_t *raw : released) {
        std::free(raw);  // ASan takes a block back poisoned
    }
    return released.size();
}

std::vector<PoolBlock> OutstandingPool()
{
    auto &p = yk::pool::P();
    std::vector<PoolBlock> out;
    std::lock_guard<std::mutex> guard(p.lock);
    for (const auto &[body, block] : p.live) {
        out.push_back(PoolBlock{block.tag, block.bytes, yk::verifier::DescribeAddress(block.site)});
    }
    return out;
}

size_t CheckPoolLeaks(const char *when)
{
    auto blocks = OutstandingPool();
    for (const auto &b : blocks) {
        yk::verifier::Report(yk::verifier::Rule::PoolLeak, nullptr,
                             "%llu bytes with tag '%s' allocated in %s still allocated at %s",
                             static_cast<unsigned long long>(b.bytes), yk::pool::TagText(b.tag).c_str(),
                             b.site.c_str(), when);
    }
    return blocks.size();
}

}  // namespace yk::platform
