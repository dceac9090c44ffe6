// The worker thread: what it hands back after a run, a failure or a stop. Also
// built with ThreadSanitizer by the test script.
#include "engine/cpu/processimage_cpu.h"
#include "engine/image_formats.h"
#include "uitestsupport.h"
#include "view/workingthread.h"

#include <QTemporaryDir>
#include <QtTest>

#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <vector>

// Each test builds a SmoothingJob, hands it to a WorkingThread with a ProgressCell (and sometimes
// a StopFlag) and starts the worker. It then waits for it with a deadline and checks what the
// worker reports through isDone, isFailed, wasStopped, errorText and result. Qt Test calls init
// before every test function, so each one writes its input images into a fresh temporary folder.
// The two _data functions feed rows to the test of the same name without the suffix, which reads
// them with QFETCH.
class WorkingThreadTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void runGivesEightBitResult_data();
    void runGivesEightBitResult();
    void failureIsReportedNotThrown_data();
    void failureIsReportedNotThrown();
    void stopBeforeTheFirstStepGivesNoResult();
    void stopWhileRunningEndsTheRun();
    void severalWorkersAtOnce();

private:
    // Replaced before each test function; the old QTemporaryDir is destroyed with its unique_ptr,
    // so files never carry over from one test to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void WorkingThreadTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void WorkingThreadTest::runGivesEightBitResult_data()
{
    QTest::addColumn<bool>("bilateral");
    QTest::addColumn<float>("kappa");
    QTest::newRow("solver alone") << false << 2.0f;
    QTest::newRow("with the pre-filter") << true << 4.0f;
}

void WorkingThreadTest::runGivesEightBitResult()
{
    QFETCH(bool, bilateral);
    QFETCH(float, kappa);

    SmoothingJob job;
    // writeTestImage returns the path already in the local 8-bit encoding, which is the form the
    // job takes.
    job.fileName = writeTestImage(m_dir->filePath("in.png"), 48, 32);
    job.useCpu = true;
    job.kappa = kappa;
    job.useBilateral = bilateral;

    // Starting at -1 lets the final check tell whether the engine ever wrote to the cell.
    quenza::ProgressCell progress{-1.0f};
    WorkingThread worker(job, &progress);
    // Before start the worker must not claim to be done.
    QVERIFY(!worker.isDone());
    worker.start();
    // Waits at most 300000 ms (five minutes); wait returns false on timeout, which fails the test
    // rather than hanging it.
    QVERIFY(worker.wait(QDeadlineTimer(300000)));
    QVERIFY(worker.isDone());
    QVERIFY2(!worker.isFailed(), worker.errorText().c_str());
    QVERIFY(worker.runningTime() >= 0.0f);

    const cv::Mat result = worker.result();
    QCOMPARE(result.type(), CV_8UC3);
    QCOMPARE(result.cols, 48);
    QCOMPARE(result.rows, 32);
    // The same job run directly, converted the documented way (×255, rounded,
    // saturated), gives the same picture.
    const cv::Mat expected = quenza::toEightBit(quenza::processImageCpu(
        job.fileName, job.lambda, job.kappa, job.useBilateral, job.sigmaS, job.sigmaR, nullptr));
    // NORM_INF is the largest difference over all pixels and channels, so at most 1 allows only a
    // rounding difference in the conversion.
    QVERIFY(cv::norm(result, expected, cv::NORM_INF) <= 1.0);
    // Smoothing did something, and kept the picture's two halves apart.
    const cv::Vec3b left = result.at<cv::Vec3b>(16, 5);
    const cv::Vec3b right = result.at<cv::Vec3b>(16, 42);
    QVERIFY(std::abs(int(left[0]) - int(right[0])) > 100);
    // The engine got the cell and moved it.
    QVERIFY(progress.load() >= 0.0f);
}

void WorkingThreadTest::failureIsReportedNotThrown_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<float>("lambda");
    QTest::addColumn<QString>("mentions");

    // The first two rows fail on the file and must name it in the error; the third fails on its
    // parameter with a valid image.
    QTest::newRow("missing file") << "gone.png" << 0.02f << "gone.png";
    QTest::newRow("not an image") << "text.png" << 0.02f << "text.png";
    QTest::newRow("negative lambda") << "in.png" << -1.0f << "";
}

void WorkingThreadTest::failureIsReportedNotThrown()
{
    QFETCH(QString, file);
    QFETCH(float, lambda);
    QFETCH(QString, mentions);

    // Both files are written for every row, so each row sees the same folder; text.png holds bytes
    // that are not a PNG.
    writeTestImage(m_dir->filePath("in.png"), 16, 16);
    QFile text(m_dir->filePath("text.png"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("no picture here");
    text.close();

    SmoothingJob job;
    job.fileName = QFile::encodeName(m_dir->filePath(file)).toStdString();
    job.lambda = lambda;
    quenza::ProgressCell progress{-1.0f};
    WorkingThread worker(job, &progress);
    worker.start();
    QVERIFY(worker.wait(QDeadlineTimer(120000)));
    QVERIFY(worker.isDone());
    QVERIFY(worker.isFailed());
    // A failed run must not be reported as a stopped one.
    QVERIFY(!worker.wasStopped());
    QVERIFY(worker.result().empty());
    const QString error = QString::fromStdString(worker.errorText());
    QVERIFY(!error.isEmpty());
    QVERIFY2(error.contains(mentions), qPrintable(error));
}

void WorkingThreadTest::stopBeforeTheFirstStepGivesNoResult()
{
    SmoothingJob job;
    job.fileName = writeTestImage(m_dir->filePath("in.png"), 64, 64);
    quenza::ProgressCell progress{-1.0f};
    // The flag is already set before start, so the worker sees it before any smoothing step; a
    // stopped run also counts as failed.
    quenza::StopFlag stop{true};
    WorkingThread worker(job, &progress, &stop);
    worker.start();
    QVERIFY(worker.wait(QDeadlineTimer(120000)));
    QVERIFY(worker.isDone());
    QVERIFY(worker.isFailed());
    QVERIFY(worker.wasStopped());
    QVERIFY(worker.result().empty());
}

void WorkingThreadTest::stopWhileRunningEndsTheRun()
{
    // Hundreds of iterations at 512 × 512: far longer than it takes to stop it.
    SmoothingJob job;
    job.fileName = writeTestImage(m_dir->filePath("big.png"), 512, 512);
    job.kappa = 1.05f;
    quenza::ProgressCell progress{-1.0f};
    quenza::StopFlag stop{false};
    WorkingThread worker(job, &progress, &stop);
    worker.start();
    // Polls for up to 120 s until the engine reports progress, so the stop arrives during the run
    // and not before it.
    QTRY_VERIFY_WITH_TIMEOUT(progress.load() > 0.0f, 120000);
    stop.store(true);
    QVERIFY(worker.wait(QDeadlineTimer(300000)));
    QVERIFY(worker.isDone());
    QVERIFY(worker.wasStopped());
    QVERIFY(worker.result().empty());
    // Progress below 100 shows the run ended early rather than finishing.
    QVERIFY(progress.load() < 100.0f);
}

void WorkingThreadTest::severalWorkersAtOnce()
{
    SmoothingJob job;
    job.fileName = writeTestImage(m_dir->filePath("in.png"), 40, 40);
    constexpr int kWorkers = 3;
    // Each worker gets its own cell, each reset to -1 in the loop.
    quenza::ProgressCell progress[kWorkers];
    std::vector<std::unique_ptr<WorkingThread>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        progress[i].store(-1.0f);
        // A copy per worker, so changing useBilateral touches only that worker's job.
        SmoothingJob own = job;
        own.useBilateral = (i == 1); // different progress bands side by side
        workers.push_back(std::make_unique<WorkingThread>(own, &progress[i]));
    }
    // Every worker is started before any wait, so all three run at the same time.
    for (auto& worker : workers)
        worker->start();
    for (auto& worker : workers) {
        QVERIFY(worker->wait(QDeadlineTimer(300000)));
        QVERIFY(worker->isDone());
        QVERIFY2(!worker->isFailed(), worker->errorText().c_str());
    }
    // Workers 0 and 2 run the same job and must agree to within rounding; worker 1 adds the
    // pre-filter and must differ somewhere.
    QVERIFY(cv::norm(workers[0]->result(), workers[2]->result(), cv::NORM_INF) <= 1.0);
    QVERIFY(cv::norm(workers[0]->result(), workers[1]->result(), cv::NORM_INF) > 0.0);
}

QTEST_GUILESS_MAIN(WorkingThreadTest)
#include "tst_workingthread.moc"
