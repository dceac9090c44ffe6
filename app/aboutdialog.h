// The About dialog: program name and version, the method notes and the credits.
#pragma once

#include <QDialog>
#include <QUrl>

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // The method notes shipped with the program: beside the executable in a build
    // tree, under share/quenza-demo after installation.
    static QUrl methodNotesUrl();
};
