#pragma once

#include "core/Mutex.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Http
{

// A few named threads that run posted jobs in order, for work that must not hold a
// server's own threads (reading files, hashing). Stop (and the destructor) runs what is
// posted until then and joins the threads; a job posted after Stop runs on the caller's
// thread. jobLock guards the queue and the stop flag.
class WorkerPool
{
  public:
    WorkerPool(int threads, std::string name);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void Post(std::function<void()> job) EXCLUDES(jobLock);
    void Stop() EXCLUDES(jobLock);

  private:
    void Run() EXCLUDES(jobLock);

    const std::string name;
    Mutex jobLock;
    std::condition_variable jobCondition;
    std::deque<std::function<void()>> jobs GUARDED_BY(jobLock);
    bool stopping GUARDED_BY(jobLock) = false;
    std::vector<std::thread> threads;
};

} // namespace Http
