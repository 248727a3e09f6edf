#pragma once

#include "permissions/Permissions.h"
#include "shell/ReleaseNotes.h"

#include <QIcon>
#include <QWidget>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quorvel::shell {

class AgentModel;

// Our monochrome symbols, named after the system symbols they stand for, e.g.
// "bubble.left.and.bubble.right.fill"; `color` tints them (black draws them as they are).
QIcon symbol(const QString& name, const QColor& color = Qt::black);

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

// The Settings window's content, 480 by 640, redrawn whenever the model changes.
class SettingsView : public QWidget {
public:
    explicit SettingsView(AgentModel& model, QWidget* parent = nullptr);
    void refresh();

private:
    // The parts of the window from the top, each filling the section it is given.
    QWidget* makeHeader();
    void addConnectSection(QVBoxLayout* section);
    void addAddressRows(QVBoxLayout* section);
    void addPortRow(QVBoxLayout* section);
    void addWebClientRow(QVBoxLayout* section);
    void addTokenRow(QVBoxLayout* section);
    void addEncryptionSection(QVBoxLayout* encryption);
    void addSendingLimitSection(QVBoxLayout* sending);
    void addPermissionsSection(QVBoxLayout* permissions);
    void addOptionsSection(QVBoxLayout* options);
    void addPollIntervalRow(QVBoxLayout* section);
    void addRisksSection(QVBoxLayout* risks);

    AgentModel& m_model;
    QLabel* m_status;
    QPushButton* m_toggle;
    QComboBox* m_address;
    QLabel* m_hint;
    QLabel* m_addressNote;
    QPushButton* m_webClient;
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
