#include "uitestsupport.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

MessageBoxCatcher::MessageBoxCatcher()
{
    m_timer.setInterval(10);
    connect(&m_timer, &QTimer::timeout, this, &MessageBoxCatcher::poll);
    m_timer.start();
}

void MessageBoxCatcher::poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        m_boxes.push_back({box->windowTitle(), box->text()});
        box->done(QMessageBox::Ok);
    } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        ++m_fileDialogs;
        if (m_fileAnswer.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(m_fileAnswer);
            static_cast<QDialog*>(dialog)->accept(); // public in QDialog, dispatches to QFileDialog
        }
    }
}

cv::Mat testPattern(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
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

void initProgramResources()
{
    Q_INIT_RESOURCE(quenza);
}
