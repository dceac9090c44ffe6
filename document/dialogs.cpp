// The program's modal dialogs and the one function that runs them.
#include "document/dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

#include <utility>

namespace {

// Empty means QDialog::exec().
dialogs::Runner& runnerInPlace()
{
    static dialogs::Runner runner;
    return runner;
}

void showBox(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)
{
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    // QMessageBox's static functions make the first accepting button the default
    // when given none; Enter closes the box as it always has.
    box.setDefaultButton(QMessageBox::Ok);
    dialogs::run(box);
}

// Runs a file dialog already set up for opening or saving and returns its first
// selected file, or a null string when it was cancelled.
QString askForFile(QFileDialog& dialog)
{
    // Local files only, as QFileDialog's static functions ask for.
    dialog.setSupportedSchemes({QStringLiteral("file")});
    if (dialogs::run(dialog) != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

} // namespace

namespace dialogs {

int run(QDialog& dialog)
{
    // A copy, so that the runner stays alive whatever its dialog starts meanwhile.
    const Runner runner = runnerInPlace();
    return runner ? runner(dialog) : dialog.exec();
}

RunnerScope::RunnerScope(Runner runner)
    : m_previous(std::exchange(runnerInPlace(), std::move(runner)))
{
}

RunnerScope::~RunnerScope()
{
    runnerInPlace() = std::move(m_previous);
}

void warning(QWidget* parent, const QString& title, const QString& text)
{
    showBox(parent, QMessageBox::Warning, title, text);
}

void information(QWidget* parent, const QString& title, const QString& text)
{
    showBox(parent, QMessageBox::Information, title, text);
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter)
{
    QFileDialog dialog(parent, caption, directory, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return askForFile(dialog);
}

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter)
{
    QFileDialog dialog(parent, caption, directory, filter);
    // The file mode stays AnyFile: a new name is the usual answer.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    return askForFile(dialog);
}

} // namespace dialogs
