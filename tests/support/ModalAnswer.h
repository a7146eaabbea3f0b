#pragma once
// The tests' one way to answer a modal dialog: an action that runs once on the first dialog
// of a given type that becomes the active modal widget. The watch polls every 5 ms while the
// dialog's own event loop runs, so the test simply calls what opens the dialog.
//
//   auto answer = TModalAnswer::When<TCheckPasswordForm>([](TCheckPasswordForm& p) { ... });
//   CheckAdminPassword();
//
// A dialog that the action leaves open is closed with LeftOpen, so that a fault fails the
// test instead of hanging it. An expected dialog that has not come after ten seconds fails
// the test, and the modal dialog open then is closed with LeftOpen; one that has not come by
// the end of the answer's life fails it too. An answer that is not expected checks that the
// dialog never opens: Fired() stays false.
#include <QDialog>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>

namespace doorlock {

class TModalAnswer : public QObject {
public:
    // The result of a dialog that the action should have closed but left open.
    static constexpr int LeftOpen = -1;

    template <class Form>
    static std::unique_ptr<TModalAnswer> When(std::function<void(Form&)> action, bool expected = true)
    {
        return std::make_unique<TModalAnswer>(
            [action](QWidget* widget) {
                auto* form = qobject_cast<Form*>(widget);
                if (form)
                    action(*form);
                return form != nullptr;
            },
            expected, Form::staticMetaObject.className());
    }

    // How a failure reaches the test framework: GoogleTest programs and Qt Test programs each
    // set theirs once at start.
    static void SetFailureReporter(std::function<void(const std::string&)> reporter);

    TModalAnswer(std::function<bool(QWidget*)> answer, bool expected, const char* className);
    ~TModalAnswer() override;
    TModalAnswer(const TModalAnswer&) = delete;
    TModalAnswer& operator=(const TModalAnswer&) = delete;

    bool Fired() const { return fired; }

private:
    void Poll();

    // Runs the action when the widget is the awaited dialog; false otherwise.
    const std::function<bool(QWidget*)> answer;
    const bool expected;
    const std::string className;
    QTimer timer;
    QElapsedTimer elapsed;
    bool fired = false;
};

} // namespace doorlock
