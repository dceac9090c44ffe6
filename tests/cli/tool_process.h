// quenza-smooth run as a child process the way a user or a script runs it, with
// the conditions the tests need around it: a file size limit, a umask, a
// terminal on standard error, signals sent while it works.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenza::test {

struct ToolSettings {
    // Run before the tool, e.g. {"timeout", "60"}: the command then is prefix + tool + args.
    std::vector<std::string> prefix;
    // RLIMIT_FSIZE in bytes for the child, or -1 to inherit.
    long long fileSizeLimit = -1;
    // The child's umask, or -1 to inherit.
    int umask = -1;
    // Standard error on a pseudo-terminal, so that the tool draws its progress bar.
    bool terminal = false;
    // The child's working folder; empty: the test's.
    std::string workingDir;
    // Run as this user id, with a group of the same number and no others, or -1
    // to inherit (only root may change it).
    long long user = -1;
};

struct ToolResult {
    int status = -1;        // the exit status, when the child exited
    int signal = 0;         // the signal that ended the child, when one did
    bool timedOut = false;  // killed by the runner after its deadline: the run hung
    std::string out;        // standard output
    std::string err;        // standard error ("\r\n" from a terminal made "\n")

    bool exited() const { return signal == 0 && !timedOut; }
    // The lines of standard error, without their ends.
    std::vector<std::string> errorLines() const;
};

// The tool started in the background. The destructor kills and reaps a child
// still running, so a failed assertion never leaves one behind.
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string>& args, const ToolSettings& settings = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Reads standard error until `text` appears in it (true), or the child ends
    // or `limit` passes first (false).
    bool waitForError(const std::string& text, std::chrono::seconds limit);

    // True while the child has not ended.
    bool running();

    void sendSignal(int signal);

    // Waits for the child's end; kills it after `limit` and reports timedOut.
    ToolResult wait(std::chrono::seconds limit = std::chrono::seconds(600));

private:
    void drainTerminal(int timeoutMs);
    bool reap(int options);

    pid_t m_pid = -1;
    int m_outFd = -1;      // a temporary file holding the child's standard output
    int m_errFd = -1;      // the same for standard error, or the terminal's master side
    bool m_terminal = false;
    bool m_reaped = false;
    int m_rawStatus = 0;
    std::string m_terminalText;
};

// Runs the tool to its end.
ToolResult runTool(const std::vector<std::string>& args, const ToolSettings& settings = {});

// The path of the tool under test.
std::string toolPath();

} // namespace quenza::test
