// Entry point of quenza-demo: probe the GPU, then run the main window.
#include "app/mainwindow.h"
#include "app/startup.h"

#include <QApplication>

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
        MainWindow window; // may warn that the GPU cannot be used
        window.show();
        status = application.exec();
    } // the windows go first (their runs are stopped and waited for), then the application
    Q_CLEANUP_RESOURCE(quenza);
    return status;
}
