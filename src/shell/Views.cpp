#include "shell/Views.h"

#include "shell/AgentModel.h"
#include "shell/QRCode.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QSvgRenderer>
#include <QToolButton>
#include <QVBoxLayout>

#ifndef QUORVEL_WEBSITE
// A macro rather than a constant, so that paths such as "/mac" join it as adjacent string
// literals. A build that defines its own has to leave off the trailing slash, since the paths
// begin with one.
#define QUORVEL_WEBSITE "https://quorvel.app"
#endif

namespace quorvel::shell {

namespace {

const char* secondaryStyle = "color: #6e6e73;";

// The model speaks std::string and the widgets QString; the bytes are read as UTF-8, which keeps
// signs such as "…" whole.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// Scales the label's own font instead of naming a size, so that captions follow the system's
// setting: 13 points become 11.05. Callers that need another colour replace the style sheet
// afterwards.
QLabel* caption(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(secondaryStyle);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// For long unbroken values such as the fingerprint. The text can be selected with the mouse but
// does not wrap.
QLabel* monospaced(QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setFont(QFont("monospace", label->font().pointSize() - 1));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(false);
    // Together with the ignored width policy this keeps a long value from widening its row: the
    // label takes the room the layout gives it and cuts off the rest. It therefore needs a stretch
    // factor where it shares a row.
    label->setMinimumWidth(1);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

// A real button dressed as a link, so that it keeps the clicked signal and keyboard focus of a
// button.
QPushButton* linkButton(const QString& text) {
    auto* button = new QPushButton(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(
        "QPushButton { color: palette(link); border: none; padding: 0; text-align: left; }");
    return button;
}

// The closing stretch takes up the spare width, which leaves the buttons at their natural size on
// the left. The buttons come without a parent; adding them to the layout makes the row their
// owner.
QWidget* buttonRow(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 0);
    for (auto* button : buttons)
        layout->addWidget(button);
    layout->addStretch();
    return row;
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The text of an integer field, or absent when it holds no whole number.
std::optional<qint64> fieldNumber(const QLineEdit* field) {
    // Zero is a valid reading, so success is told by this flag and not by the value.
    bool ok = false;
    // Reads by the user's locale, group separators included: in an English one "1,000" gives 1000,
    // the form in which the limit is written back. "80a" and an empty field fail as a whole
    // instead of giving the digits in front.
    const qint64 value = QLocale().toLongLong(field->text().trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// States other than granted and denied share the question mark, so a new state added to the enum
// would show as undecided here and in colourFor().
QString symbolFor(Permissions::State state) {
    switch (state) {
    case Permissions::State::granted:
        return "checkmark.circle.fill";
    case Permissions::State::denied:
        return "xmark.circle.fill";
    default:
        return "questionmark.circle.fill";
    }
}

QColor colourFor(Permissions::State state) {
    switch (state) {
    case Permissions::State::granted:
        return QColor("#28a745");
    case Permissions::State::denied:
        return QColor("#d70015");
    default:
        return QColor("#f08a00");
    }
}

// A frameless area that scrolls the content up and down, never sideways.
QScrollArea* verticalScroller(QWidget* content) {
    auto* scroll = new QScrollArea;
    // Lets the content follow the width of the viewport, so that captions wrap inside it. Without
    // this the content would keep its own width, and with the horizontal bar switched off its
    // right side could not be reached.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    // The area becomes the content's owner. Callers hand over content whose layout is already set,
    // as a scroll area requires.
    scroll->setWidget(content);
    return scroll;
}

} // namespace

// Draws the picture once for each size, tinted in the colour given, so that the sizes asked for
// most are drawn sharp and others are scaled from a near one. A name with no picture behind it
// yields a transparent icon, not an error.
QIcon symbol(const QString& name, const QColor& color) {
    QSvgRenderer renderer(":/icons/" + name + ".svg");
    QIcon icon;
    for (int size : {16, 18, 22, 32, 44, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined, and the tinting below relies on the transparency
        // around the shape.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        // Source-in keeps the transparency of what is already drawn and takes the colour from the
        // new fill. Filling the whole square therefore recolours the shape alone, soft edges
        // included, whatever colours the SVG has.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
        // Painting has to end before the icon takes the pixmap, as a pixmap should not be shared
        // while a painter is active on it.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon statusDot(RelayService::Status::Kind kind) {
    QColor colour("#8e8e93");
    if (kind == RelayService::Status::Kind::running)
        colour = QColor("#28a745");
    else if (kind == RelayService::Status::Kind::failed)
        colour = QColor("#d70015");
    QIcon icon;
    for (int size : {10, 16, 20, 32}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        // A dot a little smaller than its square, as a menu draws an item's icon at full size.
        const qreal inset = size * 0.2;
        painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

LabeledRow::LabeledRow(const QString& label, QWidget* content, QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label);
    title->setObjectName("rowLabel");
    title->setStyleSheet(secondaryStyle);
    // The same width in each row lines up the contents in one column, whatever the length of the
    // label.
    title->setFixedWidth(70);
    title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Keeps the label beside the first line when the content wraps over several.
    layout->addWidget(title, 0, Qt::AlignTop);
    layout->addWidget(content, 1);
}

// Builds an empty row: the symbol, the detail and the button's title stay blank until the first
// update(). The action is fixed here, while the words on its button may change with each update.
PermissionRow::PermissionRow(const QString& title, std::function<void()> action, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    m_symbol = new QLabel;
    m_symbol->setFixedWidth(18);
    layout->addWidget(m_symbol, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    auto* name = new QLabel(title);
    QFont font = name->font();
    font.setWeight(QFont::Medium);
    name->setFont(font);
    column->addWidget(name);
    m_detail = caption({});
    column->addWidget(m_detail);
    // The labels were put into a layout that had no widget yet; tying it in here is what gives
    // them this row as parent.
    layout->addLayout(column, 1);
    m_button = new QPushButton;
    // The function is called unchecked, so it must not be empty: an empty std::function throws
    // when called.
    connect(m_button, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
    layout->addWidget(m_button, 0, Qt::AlignTop);
}

// Replaces everything the row shows in one go, so that symbol, text and button cannot disagree.
// `busy` greys the button out while a request is under way; it has no visible effect once the
// permission is granted, because the button is then hidden.
void PermissionRow::update(const QString& detail, Permissions::State state, const QString& actionTitle,
                           bool busy) {
    m_state = state;
    m_symbol->setPixmap(symbol(symbolFor(state), colourFor(state)).pixmap(18, 18));
    m_detail->setText(detail);
    m_button->setText(actionTitle);
    m_button->setEnabled(!busy);
    m_button->setVisible(state != Permissions::State::granted);
}

ReleaseNoteView::ReleaseNoteView(const ReleaseNote& note, bool expanded, QWidget* parent) : QWidget(parent) {
    // An exact comparison of texts: "1.2" and "1.2.0" would count as different versions.
    const bool running = note.version == QUORVEL_VERSION;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QHBoxLayout;
    label->setSpacing(8);
    m_disclosure = new QToolButton;
    m_disclosure->setCheckable(true);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setAutoRaise(true);
    m_disclosure->setText(q(note.heading()));
    label->addWidget(m_disclosure);
    if (running) {
        auto* badge = new QLabel("Running now");
        badge->setObjectName("runningBadge");
        badge->setStyleSheet(
            "color: white; background: palette(highlight); border-radius: 4px; padding: 1px 6px;");
        QFont font = badge->font();
        font.setPointSizeF(font.pointSizeF() * 0.75);
        badge->setFont(font);
        label->addWidget(badge);
    }
    label->addStretch();
    layout->addLayout(label);

    m_content = new QWidget;
    auto* sections = new QVBoxLayout(m_content);
    sections->setContentsMargins(2, 6, 0, 0);
    sections->setSpacing(10);
    // A section may have no title, in which case its items follow without a heading. Each item is
    // one bullet with its paragraphs stacked beside it, so that later paragraphs align with the
    // first and not with the bullet.
    for (const auto& section : note.sections) {
        auto* column = new QVBoxLayout;
        column->setSpacing(4);
        if (!section.title.empty()) {
            auto* title = caption(q(section.title).toUpper());
            QFont font = title->font();
            font.setWeight(QFont::DemiBold);
            title->setFont(font);
            column->addWidget(title);
        }
        for (const auto& item : section.items) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            auto* bullet = caption("•");
            row->addWidget(bullet, 0, Qt::AlignTop);
            auto* paragraphs = new QVBoxLayout;
            paragraphs->setSpacing(6);
            for (const auto& paragraph : item.paragraphs) {
                auto* text = new QLabel(ReleaseNotes::styled(paragraph));
                text->setObjectName("releaseParagraph");
                // Set explicitly because Qt would otherwise guess from the text whether it is
                // markup, and a paragraph without a recognisable tag could be shown as plain text.
                text->setTextFormat(Qt::RichText);
                text->setWordWrap(true);
                paragraphs->addWidget(text);
            }
            row->addLayout(paragraphs, 1);
            column->addLayout(row);
        }
        sections->addLayout(column);
    }
    // Has to come before the first setExpanded(): making a widget visible while it has no parent
    // would open it as a window of its own.
    layout->addWidget(m_content);
    connect(m_disclosure, &QToolButton::toggled, this, [this](bool on) { setExpanded(on); });
    // Called directly as well as through the signal. A new button is already unchecked, so
    // collapsing it emits nothing, and the arrow and the content would otherwise stay as they were
    // created.
    setExpanded(expanded);
}

// The button's checked state is the single record of whether the note is open; no separate flag
// has to be kept in step.
bool ReleaseNoteView::isExpanded() const {
    return m_disclosure->isChecked();
}

// Serves both callers and clicks. Checking the button emits toggled(), which enters this method
// once more with the same value; that second setChecked() changes nothing and emits nothing, so
// the recursion ends there.
void ReleaseNoteView::setExpanded(bool expanded) {
    m_disclosure->setChecked(expanded);
    m_disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
}

// Used twice, as the last section of the Settings window and inside the About window, so it brings
// no margins or scrolling of its own.
AboutView::AboutView(AgentModel& model, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(
        symbol("bubble.left.and.bubble.right.fill", palette().color(QPalette::Highlight)).pixmap(30, 30));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(3);
    column->addWidget(heading("Quorvel"));
    auto* version = new QLabel(QString("Version ") + QUORVEL_VERSION);
    version->setObjectName("version");
    version->setStyleSheet(secondaryStyle);
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(version);
    column->addWidget(caption("The Mac half. A PC has to be running the same version."));
    top->addLayout(column, 1);
    layout->addLayout(top);

    auto* copyDetails = new QPushButton("Copy Version Details");
    // Captures the model itself, not this constructor's parameter, and asks for the details at the
    // click, so they are those of that moment.
    connect(copyDetails, &QPushButton::clicked, this, [&model] { model.copy(model.versionDetails()); });
    auto* website = new QPushButton("Website");
    connect(website, &QPushButton::clicked, this, [&model] { model.openURL(QUORVEL_WEBSITE "/mac"); });
    layout->addWidget(buttonRow({copyDetails, website}));
    layout->addWidget(divider());
    auto* notesTitle = heading("Release notes");
    layout->addWidget(notesTitle);

    const auto& notes = ReleaseNotes::bundled();
    if (notes.empty())
        layout->addWidget(caption("No release notes are bundled with this build."));
    // The note of the running version starts open and the others closed. When no note matches that
    // version, all start closed.
    for (const auto& note : notes)
        layout->addWidget(new ReleaseNoteView(note, note.version == QUORVEL_VERSION));
    layout->addStretch();
}

AboutWindowView::AboutWindowView(AgentModel& model, QWidget* parent) : QWidget(parent) {
    setFixedSize(440, 560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The margins belong to this inner widget and not to the window, which puts the scroll bar at
    // the window's edge and lets the margins scroll along.
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(20, 20, 20, 20);
    innerLayout->addWidget(new AboutView(model));
    layout->addWidget(verticalScroller(inner));
}

SettingsView::SettingsView(AgentModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    setFixedSize(windowSize);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(makeHeader());
    outer->addWidget(divider());

    // One short pane at a time, chosen in the sidebar, instead of one long column of every section.
    auto* body = new QHBoxLayout;
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_sidebar = new QListWidget;
    m_sidebar->setObjectName("sidebar");
    m_sidebar->setFixedWidth(sidebarWidth);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setSpacing(1);
    m_sidebar->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sidebar->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_sidebar->setStyleSheet(
        "QListWidget { background: palette(window); padding: 10px 8px; outline: 0; }"
        "QListWidget::item { padding: 6px 8px; border-radius: 5px; color: palette(text); }"
        "QListWidget::item:selected { background: palette(highlight); "
        "color: palette(highlighted-text); }");
    body->addWidget(m_sidebar);
    auto* line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Sunken);
    body->addWidget(line);
    m_panes = new QStackedWidget;
    m_panes->setObjectName("panes");
    body->addWidget(m_panes, 1);
    outer->addLayout(body, 1);

    addConnectSection(addPane("Connect from Windows"));
    addBrowserSection(addPane("Web browser"));
    addEncryptionSection(addPane("Encryption"));
    addSendingLimitSection(addPane("Sending limit"));
    addPermissionsSection(addPane("Permissions"));
    addOptionsSection(addPane("Options"));
    addRisksSection(addPane("What Apple could do"));
    addPane("About")->addWidget(new AboutView(model));
    connect(m_sidebar, &QListWidget::currentRowChanged, m_panes, &QStackedWidget::setCurrentIndex);
    m_sidebar->setCurrentRow(0);

    connect(&m_model, &AgentModel::changed, this, [this] { refresh(); });
    refresh();
}

QVBoxLayout* SettingsView::addPane(const QString& title) {
    m_sidebar->addItem(title);
    auto* pane = new QWidget;
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(10);
    auto* label = heading(title);
    label->setObjectName("sectionHeading");
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    column->addWidget(label);
    auto* rows = new QVBoxLayout;
    rows->setSpacing(8);
    column->addLayout(rows);
    column->addStretch();
    m_panes->addWidget(verticalScroller(pane));
    return rows;
}

QStringList SettingsView::paneTitles() const {
    QStringList titles;
    for (int i = 0; i < m_sidebar->count(); ++i)
        titles << m_sidebar->item(i)->text();
    return titles;
}

bool SettingsView::showPane(const QString& title) {
    for (int i = 0; i < m_sidebar->count(); ++i)
        if (m_sidebar->item(i)->text() == title) {
            m_sidebar->setCurrentRow(i);
            return true;
        }
    return false;
}

QString SettingsView::currentPane() const {
    auto* item = m_sidebar->currentItem();
    return item ? item->text() : QString();
}

QWidget* SettingsView::makeHeader() {
    auto* header = new QWidget;
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(20, 12, 20, 12);
    auto* icon = new QLabel;
    icon->setPixmap(
        symbol("bubble.left.and.bubble.right.fill", palette().color(QPalette::Highlight)).pixmap(28, 28));
    headerLayout->addWidget(icon);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(heading("Quorvel"));
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    m_statusDot = new QLabel;
    m_statusDot->setObjectName("statusDot");
    statusRow->addWidget(m_statusDot);
    m_status = new QLabel;
    m_status->setObjectName("status");
    statusRow->addWidget(m_status, 1);
    titles->addLayout(statusRow);
    headerLayout->addLayout(titles, 1);
    m_toggle = new QPushButton;
    m_toggle->setObjectName("toggle");
    connect(m_toggle, &QPushButton::clicked, this, [this] {
        if (m_model.isRunning())
            m_model.stopService();
        else
            m_model.startService();
    });
    headerLayout->addWidget(m_toggle);
    return header;
}

void SettingsView::addConnectSection(QVBoxLayout* section) {
    addAddressRows(section);
    addPortRow(section);
    addTokenRow(section);
    auto* copyPairing = new QPushButton("Copy Pairing String");
    copyPairing->setDefault(true);
    connect(copyPairing, &QPushButton::clicked, this, [this] { m_model.copy(m_model.pairingString()); });
    auto* copyToken = new QPushButton("Copy Token");
    connect(copyToken, &QPushButton::clicked, this, [this] { m_model.copy(m_model.token()); });
    auto* regenerate = new QPushButton("Regenerate");
    connect(regenerate, &QPushButton::clicked, this, [this] { m_model.regenerateToken(); });
    section->addWidget(buttonRow({copyPairing, copyToken, regenerate}));
    section->addWidget(caption("Paste the pairing string into the Windows client's Connect dialog. "
                               "Regenerating the token disconnects every paired client."));
}

void SettingsView::addAddressRows(QVBoxLayout* section) {
    m_address = new QComboBox;
    m_address->setObjectName("address");
    m_address->setMaximumWidth(320);
    // activated() reports a choice made by the user, even of the entry already chosen, and not a
    // change made by code, so refresh() can set the index without writing back. The address comes
    // from the item's data, because its text is a label.
    connect(m_address, &QComboBox::activated, this, [this](int index) {
        m_model.setAddressSelection(m_address->itemData(index).toString().toStdString());
    });
    // In a box with a stretch, so that the narrower picker leaves the label in its column.
    auto* addressBox = new QWidget;
    auto* addressLayout = new QHBoxLayout(addressBox);
    addressLayout->setContentsMargins(0, 0, 0, 0);
    addressLayout->addWidget(m_address, 1);
    addressLayout->addStretch();
    section->addWidget(new LabeledRow("Address", addressBox));
    // Beside the picker, so that a choice that snaps back says why at the place it was made.
    m_addressNote = caption({});
    m_addressNote->setObjectName("addressNote");
    // Takes the place of the grey style sheet that caption() gave it; the smaller font stays.
    m_addressNote->setStyleSheet("color: #b25000;");
    section->addWidget(m_addressNote);
    m_hint = caption({});
    m_hint->setObjectName("addressHint");
    section->addWidget(m_hint);
    m_useTailscale = linkButton("Use it");
    m_useTailscale->setObjectName("useTailscale");
    // Asks for the address again because it may have gone since the button was shown. With none,
    // or an empty one, the click does nothing.
    connect(m_useTailscale, &QPushButton::clicked, this, [this] {
        if (auto address = m_model.tailscaleAddress(); address && !address->empty())
            m_model.setAddressSelection(*address);
    });
    section->addWidget(m_useTailscale);
}

void SettingsView::addPortRow(QVBoxLayout* section) {
    m_port = new QLineEdit;
    m_port->setObjectName("port");
    m_port->setFixedWidth(90);
    // textEdited() is emitted for the user's typing and not for setText(), so refresh() can write
    // the field without ending up here. The flag covers a change signal sent from within
    // setPort(): refresh() then leaves the field alone and the cursor where it is.
    connect(m_port, &QLineEdit::textEdited, this, [this] {
        // Numbers out of range are kept but not applied. Letters (or nothing) are left in the field and
        // take back a change still pending, so that "80a" does not move the agent to port 80.
        m_editingPort = true;
        // Checked before the cast because narrowing could turn a huge number into a plausible
        // port: 4294967376 is 2^32 + 80 and would come out as 80. Such a number is treated like
        // letters. Smaller ones such as 70000 are passed on, and judging them is left to the
        // model.
        if (auto value = fieldNumber(m_port); value && *value >= INT_MIN && *value <= INT_MAX)
            m_model.setPort(static_cast<int>(*value));
        else
            m_model.setPort(m_model.configuredPort());
        m_editingPort = false;
    });
    connect(m_port, &QLineEdit::returnPressed, this, [this] { m_model.applyPort(); });
    auto* portBox = new QWidget;
    auto* portLayout = new QHBoxLayout(portBox);
    portLayout->setContentsMargins(0, 0, 0, 0);
    portLayout->addWidget(m_port);
    portLayout->addStretch();
    section->addWidget(new LabeledRow("Port", portBox));
}

void SettingsView::addBrowserSection(QVBoxLayout* section) {
    section->addWidget(caption("Read and send from a browser on any PC or phone that reaches this Mac. The "
                               "first time, pair it with a code the Mac shows."));
    auto* webBox = new QWidget;
    auto* webLayout = new QHBoxLayout(webBox);
    webLayout->setContentsMargins(0, 0, 0, 0);
    m_webClient = linkButton({});
    m_webClient->setObjectName("webClient");
    m_webClient->setToolTip("Open the web client in the default browser");
    connect(m_webClient, &QPushButton::clicked, this, [this] { m_model.openURL(m_model.webClientURL()); });
    webLayout->addWidget(m_webClient);
    webLayout->addStretch();
    section->addWidget(new LabeledRow("Web client", webBox));

    m_browserReach = caption({});
    m_browserReach->setObjectName("browserReach");
    m_browserReach->setStyleSheet("color: #b25000;");
    section->addWidget(m_browserReach);
    m_qr = new QLabel;
    m_qr->setObjectName("qrCode");
    m_qr->setAccessibleName("QR code of the web client's address");
    auto* qrRow = new QHBoxLayout;
    qrRow->setSpacing(14);
    qrRow->addWidget(m_qr, 0, Qt::AlignTop);
    m_qrCaption = caption("Point a phone's camera at the code to open the web client there.");
    qrRow->addWidget(m_qrCaption, 1, Qt::AlignVCenter);
    section->addLayout(qrRow);

    auto* pair = new QPushButton("Pair a Browser…");
    pair->setObjectName("pairBrowser");
    connect(pair, &QPushButton::clicked, this, [this] { m_model.pairBrowser(); });
    section->addWidget(buttonRow({pair}));
    section->addWidget(caption("The browser's first visit warns that the connection is not private: the Mac "
                               "made its own certificate. The pairing page shows its fingerprint, to compare "
                               "with the one under Encryption."));
}

void SettingsView::addTokenRow(QVBoxLayout* section) {
    auto* tokenBox = new QWidget;
    auto* tokenLayout = new QHBoxLayout(tokenBox);
    tokenLayout->setContentsMargins(0, 0, 0, 0);
    m_token = monospaced();
    m_token->setObjectName("token");
    // The stretch factor gives the token the width left over by the link. Without it the label,
    // which asks for no width itself, could shrink to almost nothing.
    tokenLayout->addWidget(m_token, 1);
    m_showToken = linkButton({});
    m_showToken->setObjectName("showToken");
    // Whether the token is shown is kept in the model, so this handler flips it there and
    // refresh() changes both the text and the link's title.
    connect(m_showToken, &QPushButton::clicked, this,
            [this] { m_model.setTokenVisible(!m_model.tokenVisible()); });
    tokenLayout->addWidget(m_showToken);
    section->addWidget(new LabeledRow("Token", tokenBox));
}

void SettingsView::addEncryptionSection(QVBoxLayout* encryption) {
    encryption->addWidget(caption(
        "Traffic between this Mac and your PCs is encrypted with a certificate generated here. The private "
        "key "
        "never leaves this Mac, and the pairing string carries its fingerprint so a client can tell your Mac "
        "apart from anything pretending to be it."));
    m_fingerprint = monospaced();
    m_fingerprint->setObjectName("fingerprint");
    encryption->addWidget(new LabeledRow("Fingerprint", m_fingerprint));
    m_certificate = caption({});
    m_certificate->setObjectName("certificate");
    encryption->addWidget(new LabeledRow("Certificate", m_certificate));
    auto* copyFingerprint = new QPushButton("Copy Fingerprint");
    // Without a certificate this copies the word "unavailable", the same text the label shows,
    // instead of leaving older clipboard contents to be pasted by mistake.
    connect(copyFingerprint, &QPushButton::clicked, this,
            [this] { m_model.copy(m_model.fingerprint().value_or("unavailable")); });
    auto* replace = new QPushButton("Replace Certificate");
    connect(replace, &QPushButton::clicked, this, [this] { m_model.regenerateCertificate(); });
    encryption->addWidget(buttonRow({copyFingerprint, replace}));
    encryption->addWidget(
        caption("Replace it if you think the key has been exposed. Afterwards, copy the new fingerprint "
                "above and paste "
                "it into each paired PC, in Settings › Connection — that is all they need, since they "
                "already have the "
                "address and the token. Replacing it from a PC instead, in the same place, re-pairs that PC "
                "automatically."));
}

void SettingsView::addSendingLimitSection(QVBoxLayout* sending) {
    sending->addWidget(
        caption("Apple restricts Apple IDs that send at machine speed, so this Mac caps how fast "
                "it will send. A person will never reach this; a client stuck in a retry loop "
                "would, which is the point."));
    m_used = caption({});
    m_used->setObjectName("used");
    sending->addWidget(new LabeledRow("Used", m_used));
    // In the same label column as the rows above it.
    auto* limitBox = new QWidget;
    auto* limitRow = new QHBoxLayout(limitBox);
    limitRow->setContentsMargins(0, 0, 0, 0);
    limitRow->setSpacing(8);
    m_limit = new QLineEdit;
    m_limit->setObjectName("limit");
    m_limit->setFixedWidth(80);
    connect(m_limit, &QLineEdit::editingFinished, this, [this] {
        if (auto value = fieldNumber(m_limit))
            m_model.setSendLimitPerWindow(*value);
        refresh();
    });
    limitRow->addWidget(m_limit);
    m_window = caption({});
    limitRow->addWidget(m_window, 1);
    sending->addWidget(new LabeledRow("Limit", limitBox));
    sending->addWidget(
        caption("The one publicly reported ban followed about 10,000 messages in 12 hours. The "
                "default here is 1,000, which is far above anyone's real use and well below "
                "that."));
}

void SettingsView::addPermissionsSection(QVBoxLayout* permissions) {
    // Access to the disk and to the network is granted in the system's settings, so those rows
    // open a link there; automation is requested through the model. The rows get their texts and
    // states from refresh().
    m_fullDisk =
        new PermissionRow("Full Disk Access", [this] { m_model.openURL(Permissions::fullDiskAccessLink); });
    m_fullDisk->setObjectName("fullDiskAccess");
    m_automation = new PermissionRow("Automation › Messages", [this] { m_model.requestAutomation(); });
    m_automation->setObjectName("automation");
    m_localNetwork =
        new PermissionRow("Local Network", [this] { m_model.openURL(Permissions::localNetworkLink); });
    m_localNetwork->setObjectName("localNetwork");
    permissions->addWidget(m_fullDisk);
    permissions->addWidget(m_automation);
    permissions->addWidget(m_localNetwork);
    auto* recheck = linkButton("Re-check");
    connect(recheck, &QPushButton::clicked, this, [this] { m_model.refreshPermissions(); });
    permissions->addWidget(recheck);
}

void SettingsView::addOptionsSection(QVBoxLayout* options) {
    // The switches' handlers hold the model rather than `this`: in the sanitizer build a handler made
    // inside this lambda from an implicitly captured `this` was called with a null one.
    AgentModel* switchedModel = &m_model;
    // Makes one switch and ties it to the setter named by a pointer to member. The box is returned
    // so that refresh() can set it later.
    auto makeSwitch = [this, options, switchedModel](const QString& text, const char* name,
                                                     void (AgentModel::*setter)(bool)) {
        auto* box = new QCheckBox(text);
        box->setObjectName(name);
        // clicked() and not toggled(): refresh() calls setChecked(), which emits toggled() when
        // the value changes and would write the model's own value back to it.
        connect(box, &QCheckBox::clicked, this,
                [switchedModel, setter](bool on) { (switchedModel->*setter)(on); });
        options->addWidget(box);
        return box;
    };
    m_allowSending = makeSwitch("Allow sending messages", "allowSending", &AgentModel::setAllowSending);
    m_bindAll = makeSwitch("Listen on all network interfaces", "bindAll", &AgentModel::setBindAll);
    m_bonjour = makeSwitch("Advertise over Bonjour", "advertiseBonjour", &AgentModel::setAdvertiseBonjour);
    m_login = makeSwitch("Start at login", "launchAtLogin", &AgentModel::setLaunchAtLogin);
    m_snapshot = makeSwitch("Read from a database snapshot (slower, avoids locking)", "useSnapshot",
                            &AgentModel::setUseSnapshot);
    addPollIntervalRow(options);
    // Its text depends on whether the agent listens on all interfaces, so it is left blank here.
    m_bindCaption = caption({});
    m_bindCaption->setObjectName("bindCaption");
    options->addWidget(m_bindCaption);
}

void SettingsView::addPollIntervalRow(QVBoxLayout* section) {
    auto* pollBox = new QWidget;
    auto* pollLayout = new QHBoxLayout(pollBox);
    pollLayout->setContentsMargins(0, 0, 0, 0);
    m_poll = new QLineEdit;
    m_poll->setObjectName("pollInterval");
    m_poll->setFixedWidth(80);
    // Waits for Return or the loss of focus, as otherwise typing 1500 would pass through 1, 15 and
    // 150 as intervals. Text that is no whole number leaves the interval as it is.
    connect(m_poll, &QLineEdit::editingFinished, this, [this] {
        if (auto value = fieldNumber(m_poll))
            m_model.setPollIntervalMs(*value);
    });
    pollLayout->addWidget(m_poll);
    auto* ms = new QLabel("ms");
    ms->setStyleSheet(secondaryStyle);
    pollLayout->addWidget(ms);
    pollLayout->addStretch();
    section->addWidget(new LabeledRow("Poll interval", pollBox));
}

void SettingsView::addRisksSection(QVBoxLayout* risks) {
    risks->addWidget(caption(
        "Quorvel is not made by or endorsed by Apple, and Apple does not support using iMessage this way. "
        "Two "
        "risks follow and neither is in our control: Apple restricts Apple IDs that send unusually fast, and "
        "Apple could withdraw the certificate this app is signed with — which would stop macOS opening it, "
        "including this copy."));
    auto* detail = new QPushButton("Read the detail");
    connect(detail, &QPushButton::clicked, this, [this] { m_model.openURL(QUORVEL_WEBSITE "/risks"); });
    auto* gatekeeper = new QPushButton("If macOS stops opening this");
    connect(gatekeeper, &QPushButton::clicked, this,
            [this] { m_model.openURL(QUORVEL_WEBSITE "/gatekeeper"); });
    risks->addWidget(buttonRow({detail, gatekeeper}));
}

void SettingsView::refresh() {
    using State = Permissions::State;
    AgentModel& m = m_model;
    m_status->setText(q(m.statusText()));
    m_status->setStyleSheet(m.isRunning() ? "color: #28a745;" : secondaryStyle);
    m_statusDot->setPixmap(statusDot(m.statusKind()).pixmap(10, 10));
    m_statusDot->setAccessibleName(m.isRunning() ? "running" : "not running");
    m_toggle->setText(m.isRunning() ? "Stop" : "Start");

    m_address->blockSignals(true);
    m_address->clear();
    for (const auto& address : m.addresses())
        m_address->addItem(q(m.label(address)), q(address));
    m_address->setCurrentIndex(m_address->findData(q(m.selectedAddress())));
    m_address->blockSignals(false);

    const bool tailscale = m.tailscaleAddress().has_value();
    const auto hint = m.addressHint();
    m_hint->setText(q(hint.value_or("")));
    m_hint->setVisible(hint.has_value());
    const auto note = m.addressChoiceNote();
    m_addressNote->setText(q(note.value_or("")));
    m_addressNote->setVisible(note.has_value());
    m_useTailscale->setVisible(tailscale && m.selectedIsLocalOnly());

    const std::string url = m.webClientURL();
    m_webClient->setText(q(url));
    const auto unreachable = m.browserReachNote();
    m_browserReach->setText(q(unreachable.value_or("")));
    m_browserReach->setVisible(unreachable.has_value());
    if (url != m_qrText) {
        m_qrText = url;
        m_qr->setPixmap(QPixmap::fromImage(qrCode(url, 4)));
    }
    m_qr->setVisible(!unreachable);
    m_qrCaption->setVisible(!unreachable);

    if (!m_editingPort && fieldNumber(m_port) != qint64(m.port()))
        m_port->setText(QString::number(m.port()));
    m_token->setText(m.tokenVisible() ? q(m.token()) : QString(24, QChar(0x2022)));
    m_showToken->setText(m.tokenVisible() ? "Hide" : "Show");

    m_fingerprint->setText(q(m.fingerprint().value_or("unavailable")));
    m_certificate->setText(q(m.certificateSummary()));

    m_used->setText(q(m.sendBudgetSummary()));
    m_used->setStyleSheet(m.sendBudgetIsHigh() ? "color: #f08a00;" : secondaryStyle);
    if (!m_limit->hasFocus())
        m_limit->setText(QLocale().toString(m.sendLimitPerWindow()));
    m_window->setText("per " + QString::number(m.sendWindowHours()) + " hours");

    m_fullDisk->update("Lets the agent read ~/Library/Messages/chat.db.", m.fullDiskAccess(), "Open Settings",
                       false);
    m_automation->update(
        m.automationAccess() == State::notDetermined
            ? "Lets the agent send messages through Messages.app. macOS can only be asked while "
              "Messages is running — Request starts it."
            : "Lets the agent send messages through Messages.app.",
        m.automationAccess(), m.requestingAutomation() ? "Requesting…" : "Request", m.requestingAutomation());
    m_localNetwork->update(
        m.localNetwork() == State::denied
            ? "This Mac is not appearing on the network, so a PC cannot find it by itself. "
              "Pairing by address still works."
            : "Lets a PC find this Mac by itself, instead of being given an address.",
        m.localNetwork(), "Open Settings", false);

    m_allowSending->setChecked(m.allowSending());
    m_bindAll->setChecked(m.bindAll());
    m_bonjour->setChecked(m.advertiseBonjour());
    m_login->setChecked(m.launchAtLogin());
    m_snapshot->setChecked(m.useSnapshot());
    if (fieldNumber(m_poll) != m.pollIntervalMs())
        m_poll->setText(QString::number(m.pollIntervalMs()));
    m_bindCaption->setText(
        m.bindAll()
            ? "The agent accepts connections on every address this Mac has. Traffic is encrypted either "
              "way, but on a network you do not control, pair over Tailscale or an SSH tunnel rather than "
              "leaving the port open to it."
            : "Only 127.0.0.1 will accept connections — useful with an SSH tunnel. The pairing string "
              "follows, since no other address could answer.");
}

} // namespace quorvel::shell
