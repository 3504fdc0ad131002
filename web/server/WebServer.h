#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <condition_variable>

class Log;
class Settings;

template <typename> class ProcessWide;

// The process-wide web server: brings up the devices the pages rely on, runs the
// servers on its own threads, lets the main thread wait for a stop request and shuts
// everything down in a fixed order.
//
// Partial: only the members the program's start and stop need; completed by the HTTP servers and their pages.
class WebServer
{
  public:
    static WebServer& Instance();
    // Destroys the object; the next Instance() makes a fresh one (see core/ProcessWide.h).
    static void ResetInstance();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Runs once: devices, signal handler, web thread. Returns without waiting.
    void Start();

    // Blocks until a stop is requested (exit route, server failure, SIGINT, SIGTERM)
    // or, with the key check on, input is waiting on standard input.
    void WaitForStop();

    // Runs once after Start: stops the camera, the recorder and both servers.
    void Stop();

    void RequestStop();
    bool IsStopRequested();

    // Start callback of each server once its port is bound; the second call drops
    // root rights and starts the camera.
    void OnServerStarted(unsigned short port);

  private:
    template <typename> friend class ProcessWide;

    WebServer();

    // Both servers listen: drop root rights, then start grabbing.
    void OnServersListening();

    Log* log;
    Settings* settings;

    // Guards started and stopRequested; stopCondition waits on it.
    Mutex stopMutex;
    std::condition_variable stopCondition;
    bool started GUARDED_BY(stopMutex) = false;
    bool stopRequested GUARDED_BY(stopMutex) = false;
    std::atomic<int> serversStarted{0};
};

// Handler of SIGINT and SIGTERM: stores the signal number only.
void HandleStopSignal(int signal);

// True when input is waiting on standard input (nothing is read).
bool IsKeyWaiting();
