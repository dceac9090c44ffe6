/*
 * A spin box whose text drops trailing zeros down to a chosen minimum of decimals while keeping
 * six for input.
 */
#include "document/numberbox.h"

#include <QLineEdit>
#include <QLocale>

NumberBox::NumberBox(QWidget* parent) : QDoubleSpinBox(parent)
{
    setDecimals(6);
    setKeyboardTracking(false);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
}

NumberBox::~NumberBox() = default;

void NumberBox::setShownDecimals(int decimals)
{
    m_shownDecimals = decimals;
    // The value is unchanged, so the text is rewritten here for the new minimum to show at once.
    lineEdit()->setText(textFromValue(value()));
}

QString NumberBox::textFromValue(double value) const
{
    QLocale shown = locale();
    shown.setNumberOptions(shown.numberOptions() | QLocale::OmitGroupSeparator);
    QString text = shown.toString(value, 'f', decimals());
    const qsizetype point = text.indexOf(shown.decimalPoint());
    if (point < 0)
        return text;
    // Trailing zeros go, down to the decimals always shown.
    qsizetype end = text.size();
    // With three shown decimals, 0.02 formats as "0.020000" and is cut to "0.020"; with none, 5
    // becomes "5." and then "5".
    while (end > point + 1 + m_shownDecimals && text[end - 1] == QLatin1Char('0'))
        --end;
    if (end == point + 1)
        --end; // no decimals shown at all: no point either
    return text.left(end);
}
