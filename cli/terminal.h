// What quenza-smooth prints: one line per failure on standard error, times on
// standard output, and a progress bar on standard error when it is a terminal.
// Safe to use from several threads; a message never lands inside the bar.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace quenza::cli {

class Terminal {
public:
    // `bar`: whether a progress bar may be drawn (a terminal, and not --quiet).
    explicit Terminal(bool bar);

    // "quenza-smooth: TEXT" on standard error.
    void error(const std::string& text);
    // TEXT on standard output.
    void print(const std::string& text);

    // One photo: "[####------]  42%".
    void drawPercent(float percent);
    // Many photos: "[####------] 3/10 photo.png".
    void drawCount(size_t done, size_t total, const std::string& current);
    // Removes the bar, if one is drawn.
    void clearBar();

private:
    void draw(const std::string& line);
    void clearLocked();

    const bool m_bar;
    size_t m_drawn = 0; // width of the bar line now on the terminal
    std::mutex m_mutex;
};

} // namespace quenza::cli
