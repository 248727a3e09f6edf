#pragma once

#include "permissions/Permissions.h"
#include "service/RelayService.h"
#include "shell/ReleaseNotes.h"

#include <QIcon>
#include <QSize>
#include <QStringList>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace quorvel::shell {

class AgentModel;

// Our monochrome symbols, named after the system symbols they stand for, e.g.
// "bubble.left.and.bubble.right.fill"; `color` tints them (black draws them as they are).
QIcon symbol(const QString& name, const QColor& color = Qt::black);
// The coloured dot of the service's status: green while it listens, grey when stopped, red after a failure.
QIcon statusDot(RelayService::Status::Kind kind);

// A label in the secondary colour in a 70-point column, then the content.
class LabeledRow : public QWidget {
public:
    LabeledRow(const QString& label, QWidget* content, QWidget* parent = nullptr);
};

// One grant: its status symbol, title and detail, and a button while it is not granted.
class PermissionRow : public QWidget {
    Q_OBJECT

public:
    PermissionRow(const QString& title, std::function<void()> action, QWidget* parent = nullptr);
    void update(const QString& detail, Permissions::State state, const QString& actionTitle, bool busy);
    QPushButton* button() const { return m_button; }
    QLabel* detail() const { return m_detail; }
    Permissions::State state() const { return m_state; }

private:
    QLabel* m_symbol;
    QLabel* m_detail;
    QPushButton* m_button;
    Permissions::State m_state = Permissions::State::unknown;
};

// One release note: a disclosure of its heading over its sections.
class ReleaseNoteView : public QWidget {
    Q_OBJECT

public:
    ReleaseNoteView(const ReleaseNote& note, bool expanded, QWidget* parent = nullptr);
    bool isExpanded() const;
    void setExpanded(bool expanded);
    QToolButton* disclosure() const { return m_disclosure; }

private:
    QToolButton* m_disclosure;
    QWidget* m_content;
};

// The version block and the release notes.
class AboutView : public QWidget {
public:
    explicit AboutView(AgentModel& model, QWidget* parent = nullptr);
};

// The About window's content: the about view in a scrolling area, 440 by 560.
class AboutWindowView : public QWidget {
public:
    explicit AboutWindowView(AgentModel& model, QWidget* parent = nullptr);
};

// The Settings window's content: the header over a sidebar of short panes, one shown at a time, redrawn
// whenever the model changes.
class SettingsView : public QWidget {
public:
    static constexpr QSize windowSize{720, 500};
    static constexpr int sidebarWidth = 190;

    explicit SettingsView(AgentModel& model, QWidget* parent = nullptr);
    void refresh();
    // The sidebar's panes in order; showing one by its title is what choosing it in the sidebar does.
    QStringList paneTitles() const;
    bool showPane(const QString& title);
    QString currentPane() const;

private:
    // A pane with its heading, listed in the sidebar; its rows go into the layout returned.
    QVBoxLayout* addPane(const QString& title);
    // The parts of the window, each filling the pane it is given.
    QWidget* makeHeader();
    void addConnectSection(QVBoxLayout* section);
    void addAddressRows(QVBoxLayout* section);
    void addPortRow(QVBoxLayout* section);
    void addBrowserSection(QVBoxLayout* section);
    void addTokenRow(QVBoxLayout* section);
    void addEncryptionSection(QVBoxLayout* encryption);
    void addSendingLimitSection(QVBoxLayout* sending);
    void addPermissionsSection(QVBoxLayout* permissions);
    void addOptionsSection(QVBoxLayout* options);
    void addPollIntervalRow(QVBoxLayout* section);
    void addRisksSection(QVBoxLayout* risks);

    AgentModel& m_model;
    QListWidget* m_sidebar;
    QStackedWidget* m_panes;
    QLabel* m_statusDot;
    QLabel* m_status;
    QPushButton* m_toggle;
    QComboBox* m_address;
    QLabel* m_hint;
    QLabel* m_addressNote;
    QPushButton* m_webClient;
    QLabel* m_browserReach;
    QLabel* m_qr;
    QLabel* m_qrCaption;
    // The address the QR code shows, so that it is drawn again only when the address changes.
    std::string m_qrText;
    QPushButton* m_useTailscale;
    QLineEdit* m_port;
    // While the port field's own edit reaches the model, the field keeps what was typed.
    bool m_editingPort = false;
    QLabel* m_token;
    QPushButton* m_showToken;
    QLabel* m_fingerprint;
    QLabel* m_certificate;
    QLabel* m_used;
    QLineEdit* m_limit;
    QLabel* m_window;
    PermissionRow* m_fullDisk;
    PermissionRow* m_automation;
    PermissionRow* m_localNetwork;
    QCheckBox* m_allowSending;
    QCheckBox* m_bindAll;
    QCheckBox* m_bonjour;
    QCheckBox* m_login;
    QCheckBox* m_snapshot;
    QLineEdit* m_poll;
    QLabel* m_bindCaption;
};

} // namespace quorvel::shell
