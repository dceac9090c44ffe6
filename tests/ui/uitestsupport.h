// Helpers shared by the UI tests: answering the program's modal dialogs at once,
// and small image files made on the spot.
#pragma once

#include "document/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

// While alive, answers every modal dialog the program runs, synchronously and
// without showing it, and records how each was set up, so that code which asks
// (from a constructor, a slot, a load) can be tested. Message boxes are answered
// with Ok. File dialogs get the file set by answerFileDialogsWith, or are
// cancelled when none is set; the program then reads the answer from the dialog
// as it would after the user's. Any other dialog stops the test binary.
class DialogAnswerer {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        const QObject* parent; // to compare only: it may be gone by now
    };
    struct FileDialog {
        QString caption;
        QString directory; // absolute
        QStringList nameFilters;
        QFileDialog::AcceptMode acceptMode;
        QFileDialog::FileMode fileMode;
        const QObject* parent;
    };

    DialogAnswerer();
    const std::vector<Box>& boxes() const { return m_boxes; }
    const std::vector<FileDialog>& fileDialogs() const { return m_fileDialogs; }

    void answerFileDialogsWith(const QString& path) { m_fileAnswer = path; }

private:
    int answer(QDialog& dialog);

    std::vector<Box> m_boxes;
    std::vector<FileDialog> m_fileDialogs;
    QString m_fileAnswer;
    // Last, so that the runner goes before the records it writes to.
    dialogs::RunnerScope m_scope;
};

// Writes a PNG (whatever the name's extension) of w × h pixels and returns its path.
// Colour images get a smooth two-tone pattern with an edge, so smoothing has work.
std::string writeTestImage(const QString& path, int width, int height, bool grey = false);

// The pattern writeTestImage draws, as 8-bit B, G, R.
cv::Mat testPattern(int width, int height);

// Registers the program's compiled-in pictures (icons, logo).
void initProgramResources();
