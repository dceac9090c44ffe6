/*
 * Sets up the settings redirection and the handler for unanswered dialogs as namespace-scope
 * objects, so they exist before main runs. The handler stops the binary when a modal dialog
 * appears with no DialogAnswerer alive. A DialogAnswerer installs its own handler through a
 * RunnerScope, records each box or file dialog it is given and returns an answer as the dialog's
 * result. The image helpers draw a two-tone pattern, save it as PNG, or build by hand a PNG file
 * whose header claims a given size.
 */
#include "uitestsupport.h"

#include "app/mainwindow.h"
#include "document/gpusupport.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The program keeps its settings here while a test binary runs, not in the
// user's configuration: set before any QSettings exists and kept until exit.
struct ProgramSettingsFolder {
    // Removed when g_settingsFolder is destroyed at exit.
    QTemporaryDir folder;
    ProgramSettingsFolder()
    {
        if (!folder.isValid())
            qFatal("cannot make a temporary folder for the program's settings");
        // The environment variable and both QSettings formats in user scope all point at the
        // temporary folder.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
        for (QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, folder.path());
    }
};
const ProgramSettingsFolder g_settingsFolder;

// Outside a DialogAnswerer's lifetime a dialog would wait for a user who never
// comes; the test binary stops at once and says which dialog it was instead.
const dialogs::RunnerScope g_noUnexpectedDialogs([](QDialog& dialog) -> int {
    // qFatal ends the process, so the lambda never returns a value.
    qFatal("a modal dialog %s \"%s\" was shown with no DialogAnswerer to answer it",
           dialog.metaObject()->className(), qPrintable(dialog.windowTitle()));
});

} // namespace

DialogAnswerer::DialogAnswerer() : m_scope([this](QDialog& dialog) { return answer(dialog); }) {}

int DialogAnswerer::answer(QDialog& dialog)
{
    // Everything is recorded before the check box is changed, so checkBoxChecked holds the
    // program's own setting.
    if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        QPushButton* defaultButton = box->defaultButton();
        QStringList texts;
        for (QAbstractButton* button : box->buttons())
            texts.append(button->text());
        QCheckBox* check = box->checkBox();
        // A box with no default button records NoButton.
        m_boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons(),
                           defaultButton ? box->standardButton(defaultButton)
                                         : QMessageBox::NoButton,
                           texts, check ? check->text() : QString(),
                           check && check->isChecked(), box->parent()});
        // The answer must be among the box's standard buttons. For example, a Yes|No box answered
        // with the default Ok stops the binary.
        if (!(box->standardButtons() & m_boxAnswer))
            qFatal("the box \"%s\" has no button to answer it with", qPrintable(box->windowTitle()));
        // The check box is only changed after answerCheckBoxesWith has been called.
        if (check && m_checkBoxAnswer)
            check->setChecked(*m_checkBoxAnswer);
        return m_boxAnswer;
    }
    if (auto* files = qobject_cast<QFileDialog*>(&dialog)) {
        m_fileDialogs.push_back({files->windowTitle(), files->directory().absolutePath(),
                                 files->nameFilters(), files->selectedNameFilter(),
                                 files->selectedFiles(), files->defaultSuffix(),
                                 files->acceptMode(), files->fileMode(), files->parent()});
        // With no file set the dialog counts as cancelled.
        if (m_fileAnswer.isEmpty())
            return QDialog::Rejected;
        // The program reads the chosen file from the dialog afterwards, as it would after a user's
        // choice.
        files->selectFile(m_fileAnswer);
        return QDialog::Accepted;
    }
    qFatal("no answer for the modal dialog %s \"%s\"", dialog.metaObject()->className(),
           qPrintable(dialog.windowTitle()));
}

cv::Mat testPattern(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The left half is columns below width / 2. It has blue 40 to 59, green 90 and red
            // 200; the right half has blue 220, green 150 to 164 and red 30.
            const bool left = x < width / 2;
            image.at<cv::Vec3b>(y, x) = left ? cv::Vec3b(uchar(40 + (x * 7 + y * 3) % 20), 90, 200)
                                             : cv::Vec3b(220, uchar(150 + (x + y) % 15), 30);
        }
    }
    return image;
}

std::string writeTestImage(const QString& path, int width, int height, bool grey)
{
    cv::Mat image = testPattern(width, height);
    // Converts in place to a single grey channel.
    if (grey)
        cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
    std::vector<uchar> png;
    cv::imencode(".png", image, png);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write the test image %s", qPrintable(path));
    file.write(reinterpret_cast<const char*>(png.data()), qint64(png.size()));
    return QFile::encodeName(path).toStdString();
}

namespace {

// Computes the CRC-32 that PNG chunks carry, bit by bit, lowest bit first, starting from all ones
// and inverted at the end. 0u - (crc & 1u) is all ones only when the low bit is set, so the
// constant is XORed in only then.
quint32 crc32(const QByteArray& bytes)
{
    quint32 crc = 0xffffffffu;
    for (char byte : bytes) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first: shifts of 24, 16, 8 and 0.
void appendBigEndian(QByteArray& bytes, quint32 value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((value >> shift) & 0xff));
}

// The length counts only the data, while the CRC covers the type and the data together.
void appendChunk(QByteArray& file, const char* type, const QByteArray& data)
{
    appendBigEndian(file, quint32(data.size()));
    const QByteArray typed = QByteArray(type) + data;
    file.append(typed);
    appendBigEndian(file, crc32(typed));
}

} // namespace

QString writePngClaiming(const QString& path, int width, int height)
{
    QByteArray header;
    appendBigEndian(header, quint32(width));
    appendBigEndian(header, quint32(height));
    header.append("\x08\x02\x00\x00\x00", 5); // 8-bit R, G, B, not interlaced
    QByteArray file("\x89PNG\r\n\x1a\n", 8);
    appendChunk(file, "IHDR", header);
    // The same few fixed bytes whatever width and height are claimed.
    appendChunk(file, "IDAT", QByteArray("\x78\x9c\x63\x60\x18\x05\x00\x00", 8));
    appendChunk(file, "IEND", QByteArray());
    QFile out(path);
    // A short write is fatal as well as a failed open.
    if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

std::unique_ptr<MainWindow> cpuOnlyMainWindow()
{
    // Set before the window is built so that its constructor gives the warning; the answerer is
    // destroyed on return, so it answers only dialogs raised during construction and show.
    setGpuSupport(GpuSupport::NoDevice);
    DialogAnswerer answerer; // "CUDA Not Found"
    auto window = std::make_unique<MainWindow>();
    window->show();
    return window;
}

void initProgramResources()
{
    Q_INIT_RESOURCE(quenza);
}

void clearProgramSettings()
{
    // Clears the store a default QSettings opens, which lies under the temporary folder set above.
    QSettings().clear();
}
