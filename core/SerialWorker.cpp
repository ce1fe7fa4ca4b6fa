#include "core/SerialWorker.hpp"

#include <pthread.h>

namespace tessarune {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)), queue_(std::make_shared<Queue>()) {
    thread_ = std::thread(&SerialWorker::loop, queue_);
    threadId_ = thread_.get_id();
    std::string shortName = name_.substr(0, 15);  // the kernel keeps 15 bytes
    pthread_setname_np(thread_.native_handle(), shortName.c_str());
}

SerialWorker::~SerialWorker() {
    bool closed;
    {
        std::lock_guard lock(queue_->mutex);
        closed = queue_->stopping;
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (std::this_thread::get_id() == threadId_ || (closed && !isDrained())) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

bool SerialWorker::post(std::function<void()> job) {
    // Once the job is queued, it may release the last owner of this object: touch only the queue.
    return enqueue(*std::shared_ptr<Queue>(queue_), std::move(job));
}

bool SerialWorker::enqueue(Queue& queue, std::function<void()> job) {
    {
        std::lock_guard lock(queue.mutex);
        if (queue.stopping) return false;
        queue.jobs.push_back(std::move(job));
    }
    queue.wake.notify_one();
    return true;
}

void SerialWorker::close() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
}

bool SerialWorker::isDrained() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->ended;
}

asio::awaitable<void> SerialWorker::drained() {
    auto queue = queue_;
    auto waiter = std::make_shared<Wakeup>();
    {
        std::lock_guard lock(queue->mutex);
        if (queue->ended) co_return;
        queue->drainWaiters.push_back(waiter);
    }
    co_await waiter->wait();
}

void SerialWorker::loop(std::shared_ptr<Queue> queue) {
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
        if (queue->jobs.empty()) break;  // stopping, and nothing left to do
        auto job = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // Nothing escapes the thread: a job that throws ends alone (awaited work hands its
            // exception to its caller before it gets here).
        }
        job = nullptr;  // release what the job holds before taking the lock again
        lock.lock();
    }
    queue->ended = true;
    auto waiters = std::move(queue->drainWaiters);
    lock.unlock();
    for (auto& waiter : waiters) waiter->wake();
}

}  // namespace tessarune
