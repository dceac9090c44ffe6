// The number box beside a slider of the parameter panel: it takes any value
// within its own range, which may reach far beyond the slider's.
#pragma once

#include <QDoubleSpinBox>

class NumberBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    // Six decimals; a value is taken on Enter or when the box loses the focus,
    // not at every key, so that "0.0" on the way to "0.05" is never a value.
    explicit NumberBox(QWidget* parent = nullptr);
    ~NumberBox() override;

    // The value shows at least this many decimals ("0.020"), and more only
    // where it has them ("0.0205").
    void setShownDecimals(int decimals);

protected:
    QString textFromValue(double value) const override;

private:
    int m_shownDecimals = 2;
};
