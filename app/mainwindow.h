// The main window: tool bar (Load Image, Save Image, About) over an MDI area with
// one document window per loaded image.
#pragma once

#include <QMainWindow>

namespace Ui {
class MainWindow;
}
class ImageWidget;
class QMdiSubWindow;
class SubMainWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Warns in a modal box when the GPU cannot be used, unless the user asked
    // not to hear of it again.
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Opens the file into a new maximised document. Returns it, or null when the
    // file was refused (the document has told the user why).
    SubMainWindow* openImage(const QString& fileName);

    // Writes the finished result of the active document's current tab. A failure
    // is reported in a message box and leaves any existing file as it was.
    bool saveResult(const QString& fileName);

    // Where Save Image proposes to write the document's current result: in the
    // photo's folder, named "<photo's name>-smoothed.<its extension>", or .png
    // when that format cannot be written.
    static QString proposedSaveName(const SubMainWindow& document);

    // The document of the active sub-window, or null.
    SubMainWindow* activeDocument() const;

    // Opens each file as Load Image would; one that cannot be opened is
    // reported in its box and the others still open.
    void openImages(const QStringList& fileNames);

protected:
    void closeEvent(QCloseEvent* event) override;
    // Image files dragged from a file manager open as documents; anything else
    // dropped is ignored.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private slots:
    void on_actionLoad_Image_triggered();
    void on_actionSave_Image_triggered();
    void on_actionAbout_triggered();
    void on_actionRun_triggered();
    void on_actionClose_Tab_triggered();
    void on_actionQuit_triggered();
    void on_actionZoom_In_triggered();
    void on_actionZoom_Out_triggered();
    void on_actionActual_Size_triggered();
    void on_actionFit_triggered();
    void on_actionCompare_triggered(bool on);
    void on_actionTile_triggered();
    void on_actionCascade_triggered();
    void on_actionNext_Document_triggered();
    void on_actionPrevious_Document_triggered();
    // The list of documents, made afresh each time the menu opens.
    void on_menuWindow_aboutToShow();
    void on_mdiArea_subWindowActivated(QMdiSubWindow* window);
    void updateActions();

private:
    void warnIfGpuUnavailable();
    // Enables the actions that can act on `window`'s document and its current
    // tab: Save by the Save rule, the view's actions by what the tab shows.
    void updateActions(QMdiSubWindow* window);
    // The current tab of the active document, or null.
    ImageWidget* activePage() const;
    // Asks every run of every document to stop at its next step.
    void stopAllRuns();

    Ui::MainWindow* ui;
    QList<QAction*> m_documentActions; // the Window menu's list of documents
};
