// Helpers for driving the window in tests.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <ostream>

// Failed comparisons of text print the text, not its UTF-16 units.
inline void PrintTo(const QString& S, std::ostream* Out) { *Out << '"' << S.toStdString() << '"'; }

namespace guitest {

// Runs the event loop until Done() holds or Ms milliseconds have passed.
inline bool WaitUntil(const std::function<bool()>& Done, int Ms = 20000) {
    QElapsedTimer T;
    T.start();
    while (!Done()) {
        if (T.elapsed() > Ms) return false;
        QTest::qWait(10);
    }
    return true;
}

// Watches for modal dialogs while it lives, and hands each one to OnModal,
// which must close it.
class TModalWatcher {
public:
    explicit TModalWatcher(std::function<void(QWidget*)> OnModal) : FOnModal(std::move(OnModal)) {
        QObject::connect(&FTimer, &QTimer::timeout, [this] {
            if (QWidget* W = QApplication::activeModalWidget(); W && W->isVisible()) FOnModal(W);
        });
        FTimer.start(20);
    }

private:
    std::function<void(QWidget*)> FOnModal;
    QTimer FTimer;
};

}  // namespace guitest
