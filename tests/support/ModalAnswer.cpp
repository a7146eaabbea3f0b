/*
 * Poll, driven by a repeating timer, offers the active modal widget to the action until one is
 * accepted or, for an expected dialog, the time runs out. Either end stops the timer, which the
 * destructor relies on. Failures go through one reporter shared by the whole program.
 */
#include "tests/support/ModalAnswer.h"

#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

namespace doorlock {

namespace {

std::function<void(const std::string&)>& Reporter()
{
    static std::function<void(const std::string&)> reporter;
    return reporter;
}

void Fail(const std::string& message)
{
    if (Reporter()) {
        Reporter()(message);
        return;
    }
    // A program that forgot to set its reporter must not pass quietly.
    std::fprintf(stderr, "%s (no failure reporter set)\n", message.c_str());
    std::abort();
}

// QDialog's own done: a window's override may ask something before it closes.
void CloseLeftOpen(QWidget* widget)
{
    if (auto* dialog = qobject_cast<QDialog*>(widget))
        dialog->QDialog::done(TModalAnswer::LeftOpen);
    else if (widget)
        widget->close();
}

} // namespace

void TModalAnswer::SetFailureReporter(std::function<void(const std::string&)> reporter)
{
    Reporter() = std::move(reporter);
}

TModalAnswer::TModalAnswer(std::function<bool(QWidget*)> answerAction, bool expectedDialog, const char* name)
    : answer(std::move(answerAction)), expected(expectedDialog), className(name)
{
    connect(&timer, &QTimer::timeout, this, [this] { Poll(); });
    elapsed.start();
    timer.start(5);
}

TModalAnswer::~TModalAnswer()
{
    // A timer still running means Poll has not reported the missing dialog yet, so the same
    // failure is not reported twice.
    if (expected && !fired && timer.isActive())
        Fail("no " + className + " was opened");
}

void TModalAnswer::Poll()
{
    // The action may delete the dialog it answers; QPointer then turns null, and the visibility
    // check below is skipped.
    QPointer<QWidget> modal = QApplication::activeModalWidget();
    if (modal && answer(modal)) {
        timer.stop();
        fired = true;
        if (modal && modal->isVisible())
            CloseLeftOpen(modal);
        return;
    }
    if (expected && elapsed.elapsed() > 10000) {
        timer.stop();
        Fail("no " + className + " was opened within ten seconds");
        CloseLeftOpen(modal);
    }
}

} // namespace doorlock
