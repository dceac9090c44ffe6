/*
 * Runs the tool as a forked child whose standard output goes to an unlinked temporary file and
 * whose standard error goes to another such file or to a pseudo-terminal, and collects both once
 * it ends. The ToolProcess constructor forks and execs; waitForError, running and sendSignal let a
 * test act while the child works; wait polls for its end, kills it at a deadline and builds the
 * ToolResult. Files are read with pread from offset zero, so they can be re-read while the child
 * writes, whereas a terminal must be drained as it fills, which drainTerminal does between polls.
 */
#include "tests/cli/tool_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quenza::test {

namespace {

using Clock = std::chrono::steady_clock;

// An unnamed temporary file, closed on exec so only the copies made for the
// child's standard streams reach it.
int anonymousFile()
{
    char name[] = "/tmp/quenza-tool-XXXXXX";
    // mkostemp replaces the X's with a unique name and opens the file; unlinking it at once means
    // it disappears when its last descriptor closes.
    const int fd = ::mkostemp(name, O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot make a temporary file");
    ::unlink(name);
    return fd;
}

std::string readWhole(int fd)
{
    std::string text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        // pread leaves the file offset alone, which the child's copy of the descriptor shares, so
        // reading never moves the point where the child writes next.
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buffer, size_t(got));
        at += got;
    }
    return text;
}

std::string withoutCarriageReturnsBeforeNewlines(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        // A terminal turns each \n into \r\n; only those pairs are undone, so the lone \r of a
        // redrawn progress bar survives. Example: "50%\r60%\r\n" becomes "50%\r60%\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        plain += text[i];
    }
    return plain;
}

} // namespace

std::string toolPath() { return QUENZA_SMOOTH_EXE; }

std::vector<std::string> ToolResult::errorLines() const
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < err.size()) {
        const size_t end = err.find('\n', start);
        // A last line without a newline is kept as well; a trailing newline adds no empty line.
        if (end == std::string::npos) {
            lines.push_back(err.substr(start));
            break;
        }
        lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, const ToolSettings& settings)
    : m_terminal(settings.terminal)
{
    std::vector<std::string> command = settings.prefix;
    command.push_back(toolPath());
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // execvp takes mutable char* words; these point into command, which stays alive until the exec
    // in the child.
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    m_outFd = anonymousFile();
    int childErr = -1;
    if (m_terminal) {
        // The child gets the slave side of a fresh pseudo-terminal as standard error, so the
        // stream is a terminal to the child; the parent keeps the master side to read what is
        // drawn.
        m_errFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_errFd < 0 || ::grantpt(m_errFd) != 0 || ::unlockpt(m_errFd) != 0)
            throw std::runtime_error("cannot open a pseudo-terminal");
        childErr = ::open(::ptsname(m_errFd), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (childErr < 0)
            throw std::runtime_error("cannot open the pseudo-terminal's slave side");
    } else {
        m_errFd = anonymousFile();
        // Without a terminal one descriptor serves both sides: the child writes through its dup2
        // copy, and the parent reads with pread.
        childErr = m_errFd;
    }
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const char* workingDir = settings.workingDir.empty() ? nullptr : settings.workingDir.c_str();

    m_pid = ::fork();
    // Every descriptor here was opened with O_CLOEXEC and dup2 copies lack that flag, so only the
    // three standard streams survive the exec; exit code 126 marks a failed setup and 127 a failed
    // exec.
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(m_outFd, STDOUT_FILENO);
        ::dup2(childErr, STDERR_FILENO);
        if (workingDir && ::chdir(workingDir) != 0)
            ::_exit(126);
        if (settings.umask >= 0)
            ::umask(mode_t(settings.umask));
        if (settings.fileSizeLimit >= 0) {
            const rlimit limit{rlim_t(settings.fileSizeLimit), rlim_t(settings.fileSizeLimit)};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                ::_exit(126);
        }
        // Supplementary groups and the group id are dropped before the user id, since after setuid
        // the process could no longer change them.
        if (settings.user >= 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(settings.user)) != 0
                || ::setuid(uid_t(settings.user)) != 0))
            ::_exit(126);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(nullFd);
    // The parent closes its copy of the slave side, so once the child ends, reads on the master
    // report EIO instead of waiting for more.
    if (m_terminal)
        ::close(childErr);
    if (m_pid < 0)
        throw std::runtime_error("cannot fork");
}

ToolProcess::~ToolProcess()
{
    // A child still running when the handle goes is killed and reaped, so no zombie is left
    // behind.
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
    if (m_outFd >= 0)
        ::close(m_outFd);
    if (m_errFd >= 0)
        ::close(m_errFd);
}

bool ToolProcess::reap(int options)
{
    if (m_reaped)
        return true;
    int status = 0;
    pid_t got;
    do {
        // Retried on EINTR; with WNOHANG a zero return leaves m_reaped false and the child counts
        // as running.
        got = ::waitpid(m_pid, &status, options);
    } while (got < 0 && errno == EINTR);
    if (got == m_pid) {
        m_reaped = true;
        m_rawStatus = status;
    }
    return m_reaped;
}

void ToolProcess::drainTerminal(int timeoutMs)
{
    if (!m_terminal) {
        // Without a terminal there is nothing to drain, so this only paces the polling loops.
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return;
    }
    pollfd watch{m_errFd, POLLIN, 0};
    if (::poll(&watch, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    // The master side is read whenever it has data, or the child would block on a
    // full terminal; once the child's side is closed it reports EIO.
    const ssize_t got = ::read(m_errFd, buffer, sizeof buffer);
    // A read error other than an interruption, such as EIO after the child closed its side, makes
    // poll return at once every time, so the sleep keeps the caller's loop from spinning.
    if (got > 0)
        m_terminalText.append(buffer, size_t(got));
    else if (got < 0 && errno != EINTR && errno != EAGAIN)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
}

bool ToolProcess::waitForError(const std::string& text, std::chrono::seconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    for (;;) {
        // Standard error is read whole each round, so text split over several writes is still
        // found.
        const std::string seen = m_terminal ? m_terminalText : readWhole(m_errFd);
        if (seen.find(text) != std::string::npos)
            return true;
        if (!running() || Clock::now() >= end)
            return false;
        drainTerminal(20);
    }
}

bool ToolProcess::running() { return !reap(WNOHANG); }

void ToolProcess::sendSignal(int signal)
{
    if (!m_reaped)
        ::kill(m_pid, signal);
}

ToolResult ToolProcess::wait(std::chrono::seconds limit)
{
    ToolResult result;
    const Clock::time_point end = Clock::now() + limit;
    // Polls every 20 ms and drains the terminal meanwhile, so the child never stalls on a full
    // one.
    while (!reap(WNOHANG)) {
        if (Clock::now() >= end) {
            ::kill(m_pid, SIGKILL);
            reap(0);
            // A timed-out run keeps status -1 and signal 0, whatever SIGKILL left in the raw
            // status.
            result.timedOut = true;
            break;
        }
        drainTerminal(20);
    }
    if (m_terminal) {
        // Whatever the child wrote before it ended is still in the terminal.
        for (;;) {
            pollfd watch{m_errFd, POLLIN, 0};
            if (::poll(&watch, 1, 0) <= 0)
                break;
            char buffer[4096];
            const ssize_t got = ::read(m_errFd, buffer, sizeof buffer);
            if (got <= 0)
                break;
            m_terminalText.append(buffer, size_t(got));
        }
    }
    if (!result.timedOut) {
        // A child killed by a signal keeps status -1 and reports the signal instead, which makes
        // exited() false.
        if (WIFEXITED(m_rawStatus))
            result.status = WEXITSTATUS(m_rawStatus);
        else if (WIFSIGNALED(m_rawStatus))
            result.signal = WTERMSIG(m_rawStatus);
    }
    result.out = readWhole(m_outFd);
    // Standard error is normalised only here, so every \r\n in the terminal text is kept until the
    // end.
    result.err = withoutCarriageReturnsBeforeNewlines(m_terminal ? m_terminalText : readWhole(m_errFd));
    return result;
}

ToolResult runTool(const std::vector<std::string>& args, const ToolSettings& settings)
{
    // The ToolProcess destructor runs once wait returns and closes both files.
    ToolProcess process(args, settings);
    return process.wait();
}

} // namespace quenza::test
