#include "app/aboutdialog.h"

#include "quenza/version.h"
#include "ui_aboutdialog.h"

#include <QCoreApplication>
#include <QFileInfo>

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent)
{
    // The form only builds the widgets; they live on as children of the dialog.
    Ui::AboutDialog form;
    form.setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);

    // The text names the notes by their file name; point the link at the copy
    // that this installation actually has.
    QString text = form.lbl_about->text().arg(QString::fromLatin1(quenza::kShortVersion));
    text.replace(QStringLiteral("href=\"method.html\""),
                 QStringLiteral("href=\"%1\"").arg(methodNotesUrl().toString(QUrl::FullyEncoded)));
    form.lbl_about->setText(text);
}

QUrl AboutDialog::methodNotesUrl()
{
    const QString dir = QCoreApplication::applicationDirPath();
    const QString candidates[] = {
        dir + QStringLiteral("/method.html"),
        dir + QStringLiteral("/../share/quenza-demo/method.html"),
    };
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.exists())
            return QUrl::fromLocalFile(info.canonicalFilePath());
    }
    return QUrl::fromLocalFile(candidates[0]);
}
