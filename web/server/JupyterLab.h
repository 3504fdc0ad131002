#pragma once

#include "core/Mutex.h"

#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class JsonValue;
template <typename> class ProcessWide;

// Starts, finds and stops the JupyterLab server with which Python plug-ins are developed
// on the device: as the unprivileged user, on the device's address and port 8888, with
// the device's access token, optionally with TLS on the web server's certificate.
//
// The access token is random per device (TokenBytes bytes, kept as hex text in the file
// TokenFileName of the settings folder, mode 0600); it reaches the server only through
// the environment variable JUPYTER_TOKEN, never an argument list or the log. lock guards
// every member below it; a start holds it while it waits for the server to appear.
class JupyterLab
{
  public:
    static constexpr int Port = 8888;
    static constexpr size_t TokenBytes = 32;
    static constexpr const char* TokenFileName = "jupyter-token";
    static constexpr const char* TokenVariable = "JUPYTER_TOKEN";
    static constexpr const char* WorkFolder = "/tmp/";
    static constexpr const char* ErrorLog = "/tmp/Jupyter.log";
    static constexpr const char* TlsCertificate = "/tmp/certificate.crt";
    static constexpr const char* TlsKey = "/tmp/certificate.key";
    static constexpr const char* GompLibrary = "/usr/lib/aarch64-linux-gnu/libgomp.so.1";
    // How long a start waits for the server to show in the process list.
    static constexpr int StartWaitMilliseconds = 5000;

    static JupyterLab& Instance();
    static void ResetInstance();
    ~JupyterLab();
    JupyterLab(const JupyterLab&) = delete;
    JupyterLab& operator=(const JupyterLab&) = delete;

    // {"available", "port", "running", "server", "token", "version"}; starts a server
    // first when start is set. tls chooses TLS for the next start.
    JsonValue GetStatusJson(bool start, bool tls) EXCLUDES(lock);
    // {"running", "server"} after stopping a running server.
    JsonValue StopJson() EXCLUDES(lock);
    // Whether JupyterLab is installed (looked up once, at construction).
    bool IsAvailable() EXCLUDES(lock);

  private:
    friend class ProcessWide<JupyterLab>;
    JupyterLab();

    void Start() REQUIRES(lock);
    void Stop() REQUIRES(lock);
    void UpdateStatus() REQUIRES(lock);
    void QueryVersion();
    // Writes the TLS copies for the server; false when no pair could be written.
    bool GetTlsOptions(std::vector<std::string>& arguments) REQUIRES(lock);
    // The device token: read from its file, or made and written there.
    std::string LoadToken();
    // Reaps a server child of this program that has ended.
    void ReapChild() REQUIRES(lock);

    Mutex lock;
    bool available GUARDED_BY(lock) = false;
    bool running GUARDED_BY(lock) = false;
    bool started GUARDED_BY(lock) = false;
    bool tls GUARDED_BY(lock) = false;
    std::string server GUARDED_BY(lock) = "---";
    std::string version GUARDED_BY(lock);
    std::string token GUARDED_BY(lock);
    pid_t child GUARDED_BY(lock) = -1;
    std::thread versionThread;
};

// The name of the account the server runs as when the program runs as root (the
// unprivileged user of the privilege split); empty when there is none.
std::string GetDefaultUserName();
