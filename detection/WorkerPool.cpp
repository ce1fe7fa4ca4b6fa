#include "detection/WorkerPool.hpp"

#include <algorithm>
#include <memory>

namespace tessarune {

namespace {

constexpr int defaultThreads = 4;
constexpr unsigned minimumHardwareThreads = 4;

int initialLimit() {
    return std::thread::hardware_concurrency() >= minimumHardwareThreads ? defaultThreads : 1;
}

std::atomic<int>& limit() {
    static std::atomic<int> value{initialLimit()};
    return value;
}

}  // namespace

void WorkerPool::setThreadLimit(int threads) { limit().store(std::max(threads, 1), std::memory_order_relaxed); }

int WorkerPool::threadLimit() { return limit().load(std::memory_order_relaxed); }

WorkerPool* WorkerPool::shared() {
    const int wanted = threadLimit();
    if (wanted <= 1) return nullptr;
    // Created once, with as many workers as the limit asks for the first time; a later, lower
    // limit leaves workers idle, a higher one cannot add any. When the system refuses the threads,
    // detection runs on the calling thread alone (it never fails for want of a pool).
    static const std::unique_ptr<WorkerPool> pool = [&]() -> std::unique_ptr<WorkerPool> {
        try {
            return std::make_unique<WorkerPool>(wanted - 1);
        } catch (...) {
            return nullptr;
        }
    }();
    return pool.get();
}

std::size_t WorkerPool::partCount(std::size_t items, std::size_t grain, std::size_t maximum) {
    const WorkerPool* pool = shared();
    if (!pool) return 1;
    const std::size_t threads = static_cast<std::size_t>(std::min(pool->threads(), threadLimit()));
    return std::max<std::size_t>(1, std::min({4 * threads, items / std::max<std::size_t>(grain, 1), maximum}));
}

WorkerPool::WorkerPool(int workers) {
    try {
        workers_.reserve(static_cast<std::size_t>(std::max(workers, 0)));
        for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
        stop();  // the workers already started
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

bool WorkerPool::dispatch(std::size_t parts, Function function, void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || parts >= (std::size_t{1} << 31)) return false;
    std::uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++generation_ & 0xffffffffu;
        function_ = function;
        context_ = context;
        parts_ = parts;
        done_ = 0;
        next_.store(generation << 32, std::memory_order_relaxed);
    }
    wake_.notify_all();
    takeParts(generation, parts, function, context);
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return done_ == parts; });
    return true;
}

void WorkerPool::takeParts(std::uint64_t generation, std::size_t parts, Function function, void* context) {
    std::uint64_t claim = next_.load(std::memory_order_relaxed);
    for (;;) {
        if ((claim >> 32) != generation || (claim & 0xffffffffu) >= parts) return;
        if (!next_.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed)) continue;
        function(context, static_cast<std::size_t>(claim & 0xffffffffu));
        bool last;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last = ++done_ == parts;
        }
        if (last) finished_.notify_one();
        claim = next_.load(std::memory_order_relaxed);
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const std::uint64_t generation = generation_ & 0xffffffffu;
        const std::size_t parts = parts_;
        const Function function = function_;
        void* const context = context_;
        lock.unlock();
        takeParts(generation, parts, function, context);
        lock.lock();
    }
}

}  // namespace tessarune
