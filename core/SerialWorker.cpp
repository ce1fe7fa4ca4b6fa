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
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (std::this_thread::get_id() == threadId_) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void SerialWorker::post(std::function<void()> job) {
    // Once the job is queued, it may release the last owner of this object: touch only the queue.
    auto queue = queue_;
    {
        std::lock_guard lock(queue->mutex);
        queue->jobs.push_back(std::move(job));
    }
    queue->wake.notify_one();
}

void SerialWorker::loop(std::shared_ptr<Queue> queue) {
    std::unique_lock lock(queue->mutex);
    for (;;) {
        queue->wake.wait(lock, [&] { return queue->stopping || !queue->jobs.empty(); });
        if (queue->jobs.empty()) return;  // stopping, and nothing left to do
        auto job = std::move(queue->jobs.front());
        queue->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // release what the job holds before taking the lock again
        lock.lock();
    }
}

}  // namespace tessarune
