// Helpers shared by the UI tests: catching modal message boxes without blocking,
// and small image files made on the spot.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// While alive, answers every modal message box with Ok and records what it said,
// so code that shows one (from a constructor, a slot, a load) can be tested.
// File dialogs are answered too: with the file set by answerFileDialogsWith, or
// cancelled when none is set.
class MessageBoxCatcher : public QObject {
    Q_OBJECT
public:
    struct Box {
        QString title;
        QString text;
    };

    MessageBoxCatcher();
    const std::vector<Box>& boxes() const { return m_boxes; }
    void clear() { m_boxes.clear(); }

    void answerFileDialogsWith(const QString& path) { m_fileAnswer = path; }
    int fileDialogsSeen() const { return m_fileDialogs; }

private:
    void poll();

    QTimer m_timer;
    std::vector<Box> m_boxes;
    QString m_fileAnswer;
    int m_fileDialogs = 0;
};

// Writes a PNG (whatever the name's extension) of w × h pixels and returns its path.
// Colour images get a smooth two-tone pattern with an edge, so smoothing has work.
std::string writeTestImage(const QString& path, int width, int height, bool grey = false);

// The pattern writeTestImage draws, as 8-bit B, G, R.
cv::Mat testPattern(int width, int height);

// Registers the program's compiled-in pictures (icons, logo).
void initProgramResources();
