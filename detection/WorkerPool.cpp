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
    // limit leaves workers idle, a higher one cannot add any.
    static const std::unique_ptr<WorkerPool> pool = std::make_unique<WorkerPool>(wanted - 1);
    return pool.get();
}

std::size_t WorkerPool::partCount(std::size_t items, std::size_t grain, std::size_t maximum) {
    const WorkerPool* pool = shared();
    if (!pool) return 1;
    const std::size_t threads = static_cast<std::size_t>(std::min(pool->threads(), threadLimit()));
    return std::max<std::size_t>(1, std::min({2 * threads, items / std::max<std::size_t>(grain, 1), maximum}));
}

WorkerPool::WorkerPool(int workers) {
    workers_.reserve(static_cast<std::size_t>(std::max(workers, 0)));
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool WorkerPool::dispatch(std::size_t parts, Function function, void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    // Workers beyond the current limit stay asleep.
    const std::size_t helpers =
        std::min({workers_.size(), parts - 1, static_cast<std::size_t>(std::max(threadLimit() - 1, 0))});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        function_ = function;
        context_ = context;
        parts_ = parts;
        next_.store(0, std::memory_order_relaxed);
        places_ = helpers;
        active_ = helpers;
        ++generation_;
    }
    wake_.notify_all();
    takeParts();
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [&] { return active_ == 0; });
    function_ = nullptr;
    context_ = nullptr;
    return true;
}

void WorkerPool::takeParts() {
    for (;;) {
        const std::size_t part = next_.fetch_add(1, std::memory_order_relaxed);
        if (part >= parts_) return;
        function_(context_, part);
    }
}

void WorkerPool::work() {
    std::size_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // A job has places for as many helpers as it counts in active_: exactly that many workers
        // join it, each once.
        wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && places_ > 0); });
        if (stopping_) return;
        seen = generation_;
        --places_;
        lock.unlock();
        takeParts();
        lock.lock();
        if (--active_ == 0) finished_.notify_one();
    }
}

}  // namespace tessarune
