// Helpers shared by the UI tests: answering the program's modal dialogs at once,
// and small image files made on the spot.
#pragma once

#include "document/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// While alive, answers every modal dialog the program runs, synchronously and
// without showing it, and records how each was set up, so that code which asks
// (from a constructor, a slot, a load) can be tested. Message boxes are answered
// with Ok, or the button set by answerBoxesWith (a box without that button stops
// the test binary); a box's check box is left as the program set it, or set as
// answerCheckBoxesWith says. File dialogs get the file set by
// answerFileDialogsWith, or are cancelled when none is set; the program then
// reads the answer from the dialog as it would after the user's. Any other
// dialog stops the test binary.
class DialogAnswerer {
public:
    struct Box {
        QString title;
        QString text;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        QStringList buttonTexts;
        QString checkBoxText;    // empty: no check box
        bool checkBoxChecked;    // as the program set it, before the answer
        const QObject* parent;   // to compare only: it may be gone by now
    };
    struct FileDialog {
        QString caption;
        QString directory; // absolute
        QStringList nameFilters;
        QString selectedNameFilter;
        QStringList selectedFiles; // what the dialog proposes before the answer
        QString defaultSuffix;
        QFileDialog::AcceptMode acceptMode;
        QFileDialog::FileMode fileMode;
        const QObject* parent;
    };

    DialogAnswerer();
    const std::vector<Box>& boxes() const { return m_boxes; }
    const std::vector<FileDialog>& fileDialogs() const { return m_fileDialogs; }

    void answerBoxesWith(QMessageBox::StandardButton button) { m_boxAnswer = button; }
    void answerCheckBoxesWith(bool checked) { m_checkBoxAnswer = checked; }
    void answerFileDialogsWith(const QString& path) { m_fileAnswer = path; }

private:
    int answer(QDialog& dialog);

    std::vector<Box> m_boxes;
    std::vector<FileDialog> m_fileDialogs;
    QMessageBox::StandardButton m_boxAnswer = QMessageBox::Ok;
    std::optional<bool> m_checkBoxAnswer;
    QString m_fileAnswer;
    // Last, so that the runner goes before the records it writes to.
    dialogs::RunnerScope m_scope;
};

// Writes a PNG (whatever the name's extension) of w × h pixels and returns its path.
// Colour images get a smooth two-tone pattern with an edge, so smoothing has work.
std::string writeTestImage(const QString& path, int width, int height, bool grey = false);

// Writes a small PNG file whose header claims width × height pixels, with no
// picture data to speak of: what is refused by its size is refused from the
// header, and what is not fails in the decoder. Returns the path.
QString writePngClaiming(const QString& path, int width, int height);

// The pattern writeTestImage draws, as 8-bit B, G, R.
cv::Mat testPattern(int width, int height);

class MainWindow;

// A shown main window as on a machine without a usable GPU: its warning is
// answered, and runs go to the CPU.
std::unique_ptr<MainWindow> cpuOnlyMainWindow();

// Registers the program's compiled-in pictures (icons, logo).
void initProgramResources();

// Forgets every setting the program has kept. A test binary's settings live in
// a temporary folder of its own, never among the user's.
void clearProgramSettings();
