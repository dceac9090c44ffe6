// The About dialog: what it says, that it is modal, and that its link leads to the
// method notes the program ships.
#include "app/aboutdialog.h"
#include "app/mainwindow.h"
#include "document/gpusupport.h"
#include "uitestsupport.h"

#include <QAction>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTextBlock>
#include <QTextDocument>
#include <QtTest>

// Qt Test runs initTestCase once, then each other private slot as one test; QTEST_MAIN at the end
// starts the whole case.
class AboutTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void showsProgramAndLinksToShippedNotes();
};

void AboutTest::initTestCase()
{
    initProgramResources();
    setGpuSupport(GpuSupport::Available); // no start-up warning
}

void AboutTest::showsProgramAndLinksToShippedNotes()
{
    MainWindow window;
    window.show();
    // trigger() must return while the dialog is still open and parented to the window; otherwise
    // the findChild lookup and the visibility checks below could not see it.
    window.findChild<QAction*>("actionAbout")->trigger();
    auto* dialog = window.findChild<AboutDialog*>();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QString("About Quenza Smoothing Demo"));
    QVERIFY(!dialog->windowIcon().isNull());
    QVERIFY(!dialog->findChild<QLabel*>("lbl_logo")->pixmap().isNull());

    auto* about = dialog->findChild<QLabel*>("lbl_about");
    QVERIFY(about->openExternalLinks());
    QTextDocument text;
    // Loading the label's HTML into a QTextDocument lets the test compare plain text and link
    // targets rather than markup; the first block is the dialog's first paragraph or line.
    text.setHtml(about->text());
    QCOMPARE(text.begin().text(), QString("Quenza Smoothing Demo Ver. 1.0"));

    // Every link points at a file that is really there, never at the network.
    QStringList links;
    // One link can span several fragments or appear twice, so each href is collected once; a count
    // of one then means a single distinct target.
    for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QString href = it.fragment().charFormat().anchorHref();
            if (!href.isEmpty() && !links.contains(href))
                links << href;
        }
    }
    QCOMPARE(links.size(), 1);
    const QUrl url(links[0]);
    QVERIFY2(url.isLocalFile(), qPrintable(links[0]));
    QVERIFY2(QFileInfo::exists(url.toLocalFile()), qPrintable(url.toLocalFile()));
    QCOMPARE(url, AboutDialog::methodNotesUrl());

    // The QPointer turns null if closing deletes the dialog, so the check passes whether OK
    // deletes it or only hides it; QTRY_VERIFY keeps processing events until then or until it
    // times out.
    QPointer<AboutDialog> guard(dialog);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btn_ok"), Qt::LeftButton);
    QTRY_VERIFY(guard.isNull() || !guard->isVisible());
}

QTEST_MAIN(AboutTest)
#include "tst_about.moc"
