// The program's modal dialogs: its message boxes and its file dialogs. Each one is
// built here, fully configured, and then run through one replaceable function,
// QDialog::exec() unless something else is put in its place. The UI tests put
// their own there, to answer a dialog at once without ever showing it.
#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

class QDialog;
class QWidget;

namespace dialogs {

// Runs a configured modal dialog and returns its result: a QDialog::DialogCode,
// or for a message box the QMessageBox::StandardButton that closed it. The answer
// itself is read from the dialog object afterwards (e.g. its selected files).
using Runner = std::function<int(QDialog& dialog)>;

// Runs the dialog through the runner in place; QDialog::exec() by default.
int run(QDialog& dialog);

// Puts a runner in place for its lifetime, and the one before back afterwards.
// Dialogs are shown from the GUI thread only, so there is no locking; scopes
// must end in the reverse order of their start.
class RunnerScope {
public:
    explicit RunnerScope(Runner runner);
    ~RunnerScope();

private:
    Q_DISABLE_COPY_MOVE(RunnerScope)
    Runner m_previous;
};

// A warning or an information box with an Ok button, Ok being the default: what
// QMessageBox::warning and QMessageBox::information show for (Ok, NoButton).
void warning(QWidget* parent, const QString& title, const QString& text);
void information(QWidget* parent, const QString& title, const QString& text);

// The file dialogs of QFileDialog::getOpenFileName and getSaveFileName, with the
// same caption, start directory and name filters ("Name (*.a *.b);;Other (*)").
// Return the chosen file, or a null string when the user cancelled.
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter);
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter);

} // namespace dialogs
