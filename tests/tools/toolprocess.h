// Running the tools as child processes in tests: output to files, every wait
// bounded, and the child killed when the test is done with it (or dies).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tooltest {

// How many times longer than on Linux a tool may take to answer before a
// test gives up on it: a Windows tool under Wine starts and answers slowly.
// The signal that stops a tool as SIGTERM does: Wine hands SIGINT to the
// console's control handler as Ctrl-C, and SIGTERM ends it outright.
#ifdef VORX_TOOLS_UNDER_WINE
constexpr bool kUnderWine = true;
constexpr double kPatience = 12.0;
const int kStopSignal = SIGINT;
#else
constexpr bool kUnderWine = false;
constexpr double kPatience = 1.0;
const int kStopSignal = SIGTERM;
#endif

// What a test compares of the exit code of a tool a stop signal ended.
// Under Wine a process already ending in order is at times killed by
// wineserver's teardown (SIGKILL, after the tool had said it stopped: 1 run
// of the Windows pass in about 40); that code counts as the one expected.
inline int stopExitCode(int code, int expected)
{
    return kUnderWine && code == 128 + SIGKILL ? expected : code;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A fresh directory under the system's temporary folder, removed (with its
// files) when the object goes.
class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/vorx-tools-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        _path = made ? made : "/tmp";
    }
    ~TempDir()
    {
        if (_path != "/tmp") std::system(("rm -rf '" + _path + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

class ToolProcess
{
public:
    // Starts program with args; its standard output and error go to files in
    // dir named after tag. before_exec, when given, runs in the child just
    // before the program replaces it (to set a limit, say).
    ToolProcess(const std::string& program, const std::vector<std::string>& args,
                const TempDir& dir, const std::string& tag,
                const std::function<void()>& before_exec = nullptr)
        : _out(dir.file(tag + ".out")), _err(dir.file(tag + ".err"))
    {
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        const pid_t parent = getpid();
        _pid = fork();
        if (_pid == 0) {
            // Die with the test, whatever happens to it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int out = open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char*> argv;
            for (std::string& a : all) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            if (before_exec) before_exec();
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }

    ~ToolProcess()
    {
        if (!running()) return;
        kill(_pid, SIGTERM);
        if (wait(3.0) == kStillRunning) {
            kill(_pid, SIGKILL);
            int status = 0;
            waitpid(_pid, &status, 0);
            _exited = true;
        }
    }

    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    static constexpr int kStillRunning = -1000;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    bool running() { return _pid > 0 && wait(0.0) == kStillRunning; }
    void signal(int sig)
    {
        if (running()) kill(_pid, sig);
    }

    // The exit code (128 + the signal when killed by one), or kStillRunning
    // when it has not ended within the given seconds.
    int wait(double seconds)
    {
        if (_pid <= 0) return 127;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!_exited) {
            int status = 0;
            const pid_t r = waitpid(_pid, &status, WNOHANG);
            if (r == _pid) {
                _exited = true;
                _code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0 || std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return _exited ? _code : kStillRunning;
    }

    // Waits until the standard error holds text; false if it does not
    // within the given seconds or the process ends first.
    bool waitForError(const std::string& text, double seconds)
    {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (errors().find(text) != std::string::npos) return true;
            if (!running() || std::chrono::steady_clock::now() >= deadline)
                return errors().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string output() const { return readFile(_out); }
    std::string errors() const { return readFile(_err); }

private:
    std::string _out;
    std::string _err;
    pid_t _pid = -1;
    bool _exited = false;
    int _code = 0;
};

}  // namespace tooltest
