#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace tessarune {

// A few long-lived threads that share the image passes of one detection with the thread that runs
// it. Work is split into numbered parts that write disjoint memory, and the caller combines the
// parts' results in part order, so a detection gives the same result on any number of threads.
//
// The process has at most one pool, created on first use, and only on machines with at least four
// hardware threads (on fewer, sharing a frame's work would only compete with the rest of the
// application). One detection at a time uses it; a detection that finds it busy, or no pool at
// all, runs every part itself.
class WorkerPool {
public:
    // The shared pool, or nothing when detection runs on the calling thread alone.
    static WorkerPool* shared();

    // Most threads (the caller included) that detection may use; 1 turns the pool off. The default
    // is 4, or 1 with fewer than four hardware threads. For benchmarks and tests.
    static void setThreadLimit(int threads);
    static int threadLimit();

    // Runs part(i) for every i in 0 … parts − 1, on the pool's threads and the caller, and returns
    // once all have finished. A part that throws stops no other part: once every part has ended,
    // the caller gets the first exception thrown.
    template <typename Part>
    static void run(std::size_t parts, Part&& part) {
        if (parts == 0) return;
        using Callable = std::remove_reference_t<Part>;
        WorkerPool* pool = parts > 1 ? shared() : nullptr;
        if (!pool || !pool->dispatch(parts, &invoke<Callable>, const_cast<void*>(static_cast<const void*>(&part)))) {
            std::exception_ptr first;
            for (std::size_t i = 0; i < parts; ++i) {
                try {
                    part(i);
                } catch (...) {
                    if (!first) first = std::current_exception();
                }
            }
            if (first) std::rethrow_exception(first);
        }
    }

    // How many parts to cut `items` into for run(): about four per thread that may take part (a
    // thread that the system holds up then delays the others by a small part only), with
    // at least `grain` items per part and at most `maximum` parts; 1 when the caller works alone.
    static std::size_t partCount(std::size_t items, std::size_t grain, std::size_t maximum);

    // Threads that take part in run(): the pool's workers and the caller.
    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Starts the workers; throws what std::thread throws when the system refuses one (then none
    // is left running).
    explicit WorkerPool(int workers);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    using Function = void (*)(void* context, std::size_t part);
    template <typename Callable>
    static void invoke(void* context, std::size_t part) {
        (*static_cast<Callable*>(context))(part);
    }

    // False when another detection is using the pool. Rethrows the first exception of a part
    // once every part has ended.
    bool dispatch(std::size_t parts, Function function, void* context);
    void work();
    // Stops and joins the workers.
    void stop();
    // Takes and runs parts of the job `generation` until none is left.
    void takeParts(std::uint64_t generation, std::size_t parts, Function function, void* context);

    std::mutex busy_;  // held by the detection that uses the pool
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::vector<std::thread> workers_;
    // The current job, set under mutex_. A part is claimed through next_, which holds the job's
    // generation in its upper and the next part's number in its lower 32 bits: a worker that comes
    // late, after its job has ended, cannot claim a part of the next one. The caller waits for the
    // parts to be done, never for a worker to wake up.
    //
    // Jobs come in quick succession (a dozen per frame), so a worker that has finished one watches
    // generation_ for a short while before it sleeps on wake_, and the caller watches done_ before
    // it sleeps on finished_: a job then costs neither a wake-up nor a scheduling delay. Both are
    // written under mutex_ and may be read without it; sleepers_ (under mutex_) spares the caller
    // a notification when every worker is still watching.
    Function function_ = nullptr;
    void* context_ = nullptr;
    std::size_t parts_ = 0;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::size_t> done_{0};  // parts finished
    std::atomic<bool> stopping_{false};
    int sleepers_ = 0;  // workers waiting on wake_, under mutex_
    std::atomic<std::uint64_t> next_{0};
    std::exception_ptr failure_;  // the job's first exception, under mutex_
};

}  // namespace tessarune
