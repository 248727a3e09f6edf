#pragma once

#include "shell/Seams.h"

#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace quorvel::shell {

class AgentModel;

// The window that pairs a browser: the web client's address (with its QR code, for a phone), the code the
// Mac shows, and how long it still works. Showing the window makes a new code; hiding it ends the code,
// so that a code works only while the person is pairing.
class PairBrowserView : public QWidget {
    Q_OBJECT

public:
    static constexpr QSize windowSize{420, 470};

    explicit PairBrowserView(AgentModel& model, QWidget* parent = nullptr);
    ~PairBrowserView() override;
    // Redraws from the code's state; a timer does this every second while the window shows.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void stopTicking();

    AgentModel& m_model;
    QLabel* m_address;
    QLabel* m_qr;
    QLabel* m_reach;
    QLabel* m_code;
    QLabel* m_state;
    QPushButton* m_newCode;
    std::string m_qrText;
    std::optional<Timers::Id> m_tick;
};

} // namespace quorvel::shell
