/*
 * Shows the web client's address, its QR code and a short-lived code for pairing a browser. The
 * model owns the code: showing the view asks for a new one, and hiding it withdraws that code. In
 * between, a timer calls refresh() each second, which redraws everything from the model, so the
 * view keeps no pairing state of its own.
 */
#include "shell/PairBrowserView.h"

#include "shell/AgentModel.h"
#include "shell/QRCode.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quorvel::shell {

namespace {

const char* secondaryStyle = "color: #6e6e73;";

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// "1:58": minutes and seconds of what is left.
std::string minutesAndSeconds(std::chrono::seconds left) {
    const auto seconds = left.count();
    // The seconds are padded to two digits: 65 seconds leave a rest of "5" and give "1:05".
    // Minutes are not carried into hours.
    const std::string rest = std::to_string(seconds % 60);
    return std::to_string(seconds / 60) + ":" + (rest.size() < 2 ? "0" : "") + rest;
}

} // namespace

PairBrowserView::PairBrowserView(AgentModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    // Set first, because the surrounding window takes its own fixed size from this one.
    setFixedSize(windowSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(10);
    auto* title = new QLabel("Pair a Browser");
    QFont titleFont = title->font();
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    title->setFont(titleFont);
    layout->addWidget(title);
    auto* steps = new QLabel("On the PC or phone, open this address, then enter the code below.");
    steps->setWordWrap(true);
    layout->addWidget(steps);

    m_address = new QLabel;
    m_address->setObjectName("pairAddress");
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    layout->addWidget(m_address);
    m_reach = new QLabel;
    m_reach->setObjectName("pairReach");
    m_reach->setWordWrap(true);
    m_reach->setStyleSheet("color: #b25000;");
    layout->addWidget(m_reach);
    m_qr = new QLabel;
    m_qr->setObjectName("pairQRCode");
    m_qr->setAccessibleName("QR code of the web client's address");
    layout->addWidget(m_qr, 0, Qt::AlignHCenter);

    m_code = new QLabel;
    m_code->setObjectName("pairingCode");
    m_code->setAlignment(Qt::AlignCenter);
    m_code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    codeFont.setPointSize(30);
    codeFont.setBold(true);
    m_code->setFont(codeFont);
    layout->addWidget(m_code);
    m_state = new QLabel;
    m_state->setObjectName("pairingCodeState");
    m_state->setAlignment(Qt::AlignCenter);
    m_state->setWordWrap(true);
    m_state->setStyleSheet(secondaryStyle);
    layout->addWidget(m_state);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    m_newCode = new QPushButton("New Code");
    m_newCode->setObjectName("newCode");
    connect(m_newCode, &QPushButton::clicked, this, [this] {
        // Redrawn at once instead of at the next tick, which may be a second away.
        m_model.showPairingCode();
        refresh();
    });
    buttons->addWidget(m_newCode);
    buttons->addStretch();
    auto* done = new QPushButton("Done");
    done->setDefault(true);
    // Closes the window around this view, which hides the view and so withdraws the code.
    connect(done, &QPushButton::clicked, this, [this] { window()->close(); });
    buttons->addWidget(done);
    layout->addLayout(buttons);
    refresh();
}

PairBrowserView::~PairBrowserView() {
    // The timer's callback holds a bare pointer to this view, so it must not outlive it.
    stopTicking();
}

void PairBrowserView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_model.refreshAddresses();
    m_model.showPairingCode();
    // Ends a timer left from an earlier show event; its id would otherwise be overwritten and it
    // could no longer be cancelled.
    stopTicking();
    m_tick = m_model.timers().every(std::chrono::seconds(1), [this] { refresh(); });
    refresh();
}

void PairBrowserView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    stopTicking();
    m_model.hidePairingCode();
}

void PairBrowserView::stopTicking() {
    if (m_tick)
        m_model.timers().cancel(*m_tick);
    // Cleared so that a further call, such as the destructor's after a hide, cancels nothing
    // twice.
    m_tick.reset();
}

void PairBrowserView::refresh() {
    using State = PairingCode::State;
    const std::string url = m_model.webClientURL();
    m_address->setText(q(url));
    const auto unreachable = m_model.browserReachNote();
    m_reach->setText(q(unreachable.value_or("")));
    m_reach->setVisible(unreachable.has_value());
    // This runs every second, so the image is drawn again only when the address has changed.
    if (url != m_qrText) {
        m_qrText = url;
        m_qr->setPixmap(QPixmap::fromImage(qrCode(url, 4)));
    }
    // An address other devices cannot open gets the note above instead of a code to scan.
    m_qr->setVisible(!unreachable);

    const PairingCode::Shown shown = m_model.pairingCode();
    std::string code = "––– –––";
    std::string state;
    switch (shown.state) {
    case State::showing:
        // "123456" is shown as "123 456". The code needs at least three characters, or the second
        // substr() throws.
        code = shown.code.substr(0, 3) + " " + shown.code.substr(3);
        state = "It works once, for " + minutesAndSeconds(shown.left) + " more.";
        // The count appears only after a first wrong try.
        if (shown.missesLeft < PairingCode::allowedMisses)
            state += " " + std::to_string(shown.missesLeft) +
                     (shown.missesLeft == 1 ? " wrong try is left." : " wrong tries are left.");
        break;
    case State::used:
        code = "Paired";
        state = "A browser has paired with this code. You can close this window.";
        break;
    case State::missedOut:
        // The number is written out here and not taken from allowedMisses, so the two have to be
        // kept in step.
        state = "Five wrong codes were entered, so this one no longer works.";
        break;
    case State::expired:
        state = "This code has expired.";
        break;
    case State::none:
        break;
    }
    m_code->setText(q(code));
    m_state->setText(q(state));
    // A code that still works cannot be replaced from here; the button appears once it is used,
    // expired, missed out or absent.
    m_newCode->setVisible(shown.state != State::showing);
}

} // namespace quorvel::shell
