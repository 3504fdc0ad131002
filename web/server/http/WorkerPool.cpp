/*
 * Runs posted jobs on a fixed set of threads that share one locked queue and sleep on a condition
 * variable while it is empty.
 */
#include "web/server/http/WorkerPool.h"

#include <pthread.h>

namespace Http
{

WorkerPool::WorkerPool(int count, std::string name) : name(std::move(name))
{
    for (int i = 0; i < count; ++i)
        threads.emplace_back(&WorkerPool::Run, this);
}

WorkerPool::~WorkerPool()
{
    Stop();
}

void WorkerPool::Post(std::function<void()> job)
{
    {
        MutexLock lock(jobLock);
        if (!stopping)
        {
            jobs.push_back(std::move(job));
            jobCondition.notify_one();
            return;
        }
    }
    job();
}

void WorkerPool::Stop()
{
    {
        MutexLock lock(jobLock);
        stopping = true;
        jobCondition.notify_all();
    }
    // A job may call Stop on its own worker, and a thread cannot join itself.
    for (auto& thread : threads)
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
}

void WorkerPool::Run()
{
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    UniqueLock lock(jobLock);
    for (;;)
    {
        lock.Wait(jobCondition, [this]() REQUIRES(jobLock) { return stopping || !jobs.empty(); });
        // Empty here means stopping, so queued jobs are drained before a worker exits.
        if (jobs.empty())
            return;
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        lock.Unlock();
        job();
        // Destroys the job's captures while unlocked, since their destructors may call Post, which
        // takes jobLock.
        job = nullptr;
        lock.Lock();
    }
}

} // namespace Http
