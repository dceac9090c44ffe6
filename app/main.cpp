// Entry point of quenza-demo: probe the GPU, then run the main window with the
// photos named on the command line open.
#include "app/mainwindow.h"
#include "app/startup.h"
#include "quenza/version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <csignal>

int main(int argc, char* argv[])
{
    // A file size limit then makes Save fail with a message instead of ending
    // the program with the file half-written.
    std::signal(SIGXFSZ, SIG_IGN);
    probeGpu();
    Q_INIT_RESOURCE(quenza);
    int status = 0;
    {
        QApplication application(argc, argv);
        // The names the program's settings are kept under.
        QApplication::setOrganizationName(QStringLiteral("Quenza"));
        QApplication::setApplicationName(QStringLiteral("quenza-demo"));
        QApplication::setApplicationVersion(QString::fromLatin1(quenza::kVersion));
        QCommandLineParser parser;
        parser.setApplicationDescription(QCoreApplication::translate(
            "MainWindow", "Smooths photos by sparse-gradient smoothing, in a window."));
        parser.addHelpOption();
        parser.addVersionOption();
        parser.addPositionalArgument(
            QStringLiteral("photos"),
            QCoreApplication::translate("MainWindow", "Photos to open, each in a document."),
            QStringLiteral("[PHOTO...]"));
        parser.process(application);

        MainWindow window; // may warn, once, that the GPU cannot be used
        window.show();
        // Once the window is up, so that a file that cannot be opened is
        // reported over it.
        const QStringList photos = parser.positionalArguments();
        QTimer::singleShot(0, &window, [&window, photos] { window.openImages(photos); });
        status = application.exec();
    } // the windows go first (their runs are stopped and waited for), then the application
    Q_CLEANUP_RESOURCE(quenza);
    return status;
}
