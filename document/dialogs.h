// The program's modal dialogs: its message boxes and its file dialogs. Each one is
// built here, fully configured, and then run through one replaceable function,
// QDialog::exec() unless something else is put in its place. The UI tests put
// their own there, to answer a dialog at once without ever showing it.
#pragma once

#include <QString>
#include <QStringList>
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

// A warning box with a "Don't show this again" check box under its text, ticked
// as `dontShowAgain` says; afterwards `dontShowAgain` holds the box's state.
void warning(QWidget* parent, const QString& title, const QString& text, bool& dontShowAgain);

// A question box with two buttons, `accept` (its text) and Cancel, Cancel being
// the default. True when the user chose `accept`.
bool question(QWidget* parent, const QString& title, const QString& text, const QString& accept);

// The file dialogs of QFileDialog::getOpenFileName and getSaveFileName, with the
// same caption, start directory and name filters ("Name (*.a *.b);;Other (*)").
// Return the chosen file, or a null string when the user cancelled.
QString getOpenFileName(QWidget* parent, const QString& caption, const QString& directory,
                        const QString& filter);
// For saving, `proposed` is a path: the dialog opens in its folder with its
// name filled in, the filter `selectedFilter` chosen, and a name typed without
// an extension gets `defaultSuffix` ("png").
QString getSaveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                        const QStringList& filters, const QString& selectedFilter,
                        const QString& defaultSuffix);

} // namespace dialogs
