#include "detection/WorkerPool.hpp"

#include <algorithm>
#include <chrono>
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

namespace {

// How long a thread watches for the next job, or the caller for the last part, before it blocks:
// long enough to span the short serial steps between a detection's jobs, short enough that an
// idle pool soon uses no processor time.
constexpr std::chrono::microseconds spinTime{100};

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` until it holds (true) or the spin time has passed (false).
template <typename Ready>
bool spinUntil(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (unsigned round = 1;; ++round) {
        if (ready()) return true;
        relax();
        // (The clock is read every few rounds only: a read costs more than a pause.)
        if (round % 16 == 0 && std::chrono::steady_clock::now() >= deadline) return ready();
    }
}

}  // namespace

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
}

bool WorkerPool::dispatch(std::size_t parts, Function function, void* context) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || parts >= (std::size_t{1} << 31)) return false;
    std::uint64_t generation;
    bool sleeping;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = (generation_.load(std::memory_order_relaxed) + 1) & 0xffffffffu;
        function_ = function;
        context_ = context;
        parts_ = parts;
        failure_ = nullptr;
        done_.store(0, std::memory_order_relaxed);
        next_.store(generation << 32, std::memory_order_relaxed);
        generation_.store(generation, std::memory_order_release);
        sleeping = sleepers_ > 0;
    }
    if (sleeping) wake_.notify_all();
    takeParts(generation, parts, function, context);
    const auto finished = [&] { return done_.load(std::memory_order_acquire) == parts; };
    if (!spinUntil(finished)) {
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, finished);
    }
    std::exception_ptr failure;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failure.swap(failure_);
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

void WorkerPool::takeParts(std::uint64_t generation, std::size_t parts, Function function, void* context) {
    std::uint64_t claim = next_.load(std::memory_order_relaxed);
    for (;;) {
        if ((claim >> 32) != generation || (claim & 0xffffffffu) >= parts) return;
        if (!next_.compare_exchange_weak(claim, claim + 1, std::memory_order_relaxed)) continue;
        try {
            function(context, static_cast<std::size_t>(claim & 0xffffffffu));
        } catch (...) {
            // Kept for the caller; the part still counts as done, so the job ends.
            std::lock_guard<std::mutex> lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == parts) {
            // The caller may have stopped watching: passing through the mutex orders this after
            // its last look at done_, so that it is either waiting or sees the count.
            { std::lock_guard<std::mutex> lock(mutex_); }
            finished_.notify_one();
        }
        claim = next_.load(std::memory_order_relaxed);
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    for (;;) {
        const auto called = [&] {
            return stopping_.load(std::memory_order_relaxed) || generation_.load(std::memory_order_relaxed) != seen;
        };
        std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
        if (spinUntil(called)) {
            lock.lock();
        } else {
            lock.lock();
            ++sleepers_;
            wake_.wait(lock, called);
            --sleepers_;
        }
        if (stopping_.load(std::memory_order_relaxed)) return;
        const std::uint64_t generation = generation_.load(std::memory_order_relaxed);
        seen = generation;
        const std::size_t parts = parts_;
        const Function function = function_;
        void* const context = context_;
        lock.unlock();
        takeParts(generation, parts, function, context);
    }
}

}  // namespace tessarune
