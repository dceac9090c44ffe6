/*
 * Writes messages and a one-line progress bar, with every write taking one mutex. The bar is
 * redrawn in place after a carriage return, and m_drawn keeps its width so that a later, shorter
 * line or a message can blank it first. Because error and print clear the bar before writing, each
 * message starts on an empty line.
 */
#include "cli/terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quenza::cli {

namespace {

constexpr int kBarWidth = 40;

std::string bar(float fraction)
{
    // Truncates, so 0.42 gives 16.8, that is 16 '#' and 24 '-'; values outside 0 to 1 give an
    // empty or full bar.
    const int filled = int(std::clamp(fraction, 0.0f, 1.0f) * kBarWidth);
    return "[" + std::string(size_t(filled), '#') + std::string(size_t(kBarWidth - filled), '-') + "]";
}

} // namespace

Terminal::Terminal(bool bar) : m_bar(bar) {}

void Terminal::error(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clearLocked();
    std::fprintf(stderr, "quenza-smooth: %s\n", text.c_str());
    std::fflush(stderr);
}

void Terminal::print(const std::string& text)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clearLocked();
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void Terminal::drawPercent(float percent)
{
    const float clamped = std::fmax(0.0f, std::fmin(percent, 100.0f));
    char tail[16];
    // The percent is truncated and right-aligned in three places: 42.7 prints as " 42%".
    std::snprintf(tail, sizeof tail, " %3d%%", int(clamped));
    draw(bar(clamped / 100.0f) + tail);
}

void Terminal::drawCount(size_t done, size_t total, const std::string& current)
{
    std::string name = current;
    // Keeps the name's last 37 characters behind "...", so the name part is never wider than 40.
    if (name.size() > 40)
        name = "..." + name.substr(name.size() - 37);
    // A total of zero shows an empty bar instead of dividing by zero.
    draw(bar(total ? float(done) / float(total) : 0.0f) + " " + std::to_string(done) + "/"
         + std::to_string(total) + " " + name);
}

void Terminal::clearBar()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    clearLocked();
}

void Terminal::draw(const std::string& line)
{
    if (!m_bar)
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Pad over whatever longer line was there before.
    const size_t width = std::max(line.size(), m_drawn);
    std::fprintf(stderr, "\r%-*s", int(width), line.c_str());
    std::fflush(stderr);
    m_drawn = line.size();
}

// The caller must hold m_mutex. Spaces cover exactly the drawn width, and the cursor returns to
// the start of the line.
void Terminal::clearLocked()
{
    if (!m_bar || m_drawn == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", int(m_drawn), "");
    std::fflush(stderr);
    m_drawn = 0;
}

} // namespace quenza::cli
