/*
 * Supplies matrices with pixel memory through OpenCV's allocator interface and recycles large
 * buffers. newTile sets the allocator before create, so the memory comes from take and, once the
 * last reference is gone, returns through deallocate to give. A large block stays in the capacity
 * table both while lent and while idle, until it is evicted; one lock guards that table, the idle
 * list and its total.
 */
#include "imaging/detail/TileAllocator.h"

#include "foundation/Mutex.h"

#include <cstdint>
#include <opencv2/core.hpp>
#include <unordered_map>
#include <vector>

namespace orvello::imaging::detail {

namespace {

// Buffers below this go straight to the C library.
constexpr std::size_t kSmallestKept = 256 * 1024;
// What the pool holds at most while nobody uses it.
constexpr std::size_t kLargestIdleTotal = 128u * 1024 * 1024;
constexpr std::size_t kMostIdleBuffers = 32;

class RecyclingAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                           cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        // Works outwards from the innermost dimension, so total is the stride in bytes at each
        // turn: 1080 rows of 1920 four-byte pixels give 4, then 7680, and 8294400 at the end. A
        // stride given with the caller's data replaces the computed one, so row padding counts.
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step != nullptr) {
                if (data != nullptr && step[i] != cv::Mat::AUTO_STEP) {
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data != nullptr ? static_cast<uchar*>(data) : take(total);
        u->size = total;
        if (data != nullptr) {
            u->flags |= cv::UMatData::USER_ALLOCATED;
        }
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override
    {
        return u != nullptr;
    }

    void deallocate(cv::UMatData* u) const override
    {
        if (u == nullptr) {
            return;
        }
        // Memory passed in by the caller is not ours to free or pool.
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            give(u->origdata);
            u->origdata = nullptr;
        }
        delete u;
    }

private:
    struct Block {
        uchar* data;
        std::size_t capacity;
    };

    uchar* take(std::size_t size) const
    {
        if (size >= kSmallestKept) {
            MutexLock lock(poolLock_);
            // The smallest idle block that holds the request without wasting
            // more than half of it.
            std::size_t best = idle_.size();
            for (std::size_t i = 0; i < idle_.size(); ++i) {
                const std::size_t capacity = idle_[i].capacity;
                // A request for 1000000 bytes accepts capacities from 1000000 to 1500000, and the
                // tightest fit wins.
                if (capacity >= size && capacity <= size + size / 2 &&
                    (best == idle_.size() || capacity < idle_[best].capacity)) {
                    best = i;
                }
            }
            if (best != idle_.size()) {
                uchar* data = idle_[best].data;
                idleTotal_ -= idle_[best].capacity;
                idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(best));
                return data;
            }
        }
        auto* data = static_cast<uchar*>(cv::fastMalloc(size));
        if (size >= kSmallestKept) {
            MutexLock lock(poolLock_);
            capacities_[data] = size;
        }
        return data;
    }

    void give(uchar* data) const
    {
        std::vector<uchar*> released;
        {
            MutexLock lock(poolLock_);
            const auto it = capacities_.find(data);
            // Blocks below kSmallestKept were never entered in the table, so an unknown address is
            // freed at once.
            if (it == capacities_.end()) {
                cv::fastFree(data);
                return;
            }
            // The capacity comes from the table because a reused block can be larger than its last
            // request.
            idle_.push_back({data, it->second});
            idleTotal_ += it->second;
            // The oldest idle blocks go first.
            while (idle_.size() > kMostIdleBuffers || idleTotal_ > kLargestIdleTotal) {
                released.push_back(idle_.front().data);
                idleTotal_ -= idle_.front().capacity;
                // The entry must go before the block is freed: afterwards another thread may get
                // the same address and record it anew. A block above the idle limit by itself
                // empties the whole list, itself included.
                capacities_.erase(idle_.front().data);
                idle_.erase(idle_.begin());
            }
        }
        // Freed after the lock is released, so other threads need not wait for it.
        for (uchar* block : released) {
            cv::fastFree(block);
        }
    }

    mutable Mutex poolLock_;
    mutable std::vector<Block> idle_ GUARDED_BY(poolLock_);
    mutable std::size_t idleTotal_ GUARDED_BY(poolLock_) = 0;
    mutable std::unordered_map<uchar*, std::size_t> capacities_ GUARDED_BY(poolLock_);
};

} // namespace

cv::MatAllocator* tileAllocator()
{
    // Never destroyed: matrices may outlive static destruction order.
    static auto* allocator = new RecyclingAllocator();
    return allocator;
}

cv::Mat newTile(int rows, int columns, int type)
{
    cv::Mat tile;
    tile.allocator = tileAllocator();
    tile.create(rows, columns, type);
    return tile;
}

} // namespace orvello::imaging::detail
