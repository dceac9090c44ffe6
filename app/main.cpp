// Entry point of quenza-demo: probe the GPU, then run the main window.
#include "app/mainwindow.h"
#include "app/startup.h"

#include <QApplication>

int main(int argc, char* argv[])
{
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
