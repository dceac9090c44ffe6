// The program's modal dialogs and the one function that runs them.
#include "document/dialogs.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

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

void warning(QWidget* parent, const QString& title, const QString& text, bool& dontShowAgain)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setDefaultButton(QMessageBox::Ok);
    // The box owns the check box.
    auto* check = new QCheckBox(QCoreApplication::translate("MainWindow", "Don't show this again"));
    check->setChecked(dontShowAgain);
    box.setCheckBox(check);
    run(box);
    dontShowAgain = check->isChecked();
}

bool question(QWidget* parent, const QString& title, const QString& text, const QString& accept)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Save | QMessageBox::Cancel,
                    parent);
    box.button(QMessageBox::Save)->setText(accept);
    box.setDefaultButton(QMessageBox::Cancel);
    return run(box) == QMessageBox::Save;
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter)
{
    QFileDialog dialog(parent, caption, directory, filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return askForFile(dialog);
}

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QStringList& filters, const QString& selectedFilter,
                        const QString& defaultSuffix)
{
    const QFileInfo place(proposed);
    QFileDialog dialog(parent, caption, place.absolutePath());
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(selectedFilter);
    // The file mode stays AnyFile: a new name is the usual answer.
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(defaultSuffix);
    dialog.selectFile(place.fileName());
    QString chosen = askForFile(dialog);
    // Not every dialog applies the default suffix (a platform's own may not).
    if (!chosen.isEmpty() && !defaultSuffix.isEmpty() && QFileInfo(chosen).suffix().isEmpty())
        chosen += QLatin1Char('.') + defaultSuffix;
    return chosen;
}

} // namespace dialogs
