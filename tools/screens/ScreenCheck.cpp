/*
 * Examines windows that are already shown and reports, as lines of text, what a user would stumble
 * over in them: cut texts, controls outside their parent or over each other, unnamed inputs, no
 * way to close, large blank parts, clashing keys, a Tab order that jumps back and a cut title.
 * Each Find function looks for one kind of fault, reads the live widgets' geometry and properties,
 * and returns its own list. CheckScreen runs them all on one window and drops the faults the
 * screen's allowances excuse; CheckRegisteredScreens does this for each registered screen. The
 * helpers share no state between calls, but they rely on the window being visible and laid out,
 * since most of them skip invisible widgets.
 */
#include "tools/screens/ScreenCheck.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QSizeGrip>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <functional>

#include "foundation/Exceptions.h"
#include "ui/base/ModalForm.h"

namespace orvik {

namespace ScreenCheckTexts {
// The placeholders of these texts are filled by position: a change to their order, number or type
// has to be made at the matching fmt::sprintf call as well.
inline constexpr const char* FaultLine = "%s: %s: %s";
inline constexpr const char* UnnamedObject = "%s \"%s\"";
inline constexpr const char* UnnamedIn = "%s in %s";
inline constexpr const char* CutWidth = "cut text: \"%s\" needs %d px wide, has %d";
inline constexpr const char* CutHeight = "cut text: \"%s\" needs %d px high, has %d";
inline constexpr const char* CutTitle = "cut text: title \"%s\" needs %d px wide, has %d";
inline constexpr const char* CutTab = "cut text: tab \"%s\" needs %d px wide, has %d";
inline constexpr const char* HiddenTab = "cut text: tab \"%s\" lies past the tab bar's end";
inline constexpr const char* CutSection = "cut text: header section \"%s\" needs %d px wide, has %d";
inline constexpr const char* CutItem = "cut text: item \"%s\" (column %d) needs %d px wide, has %d";
inline constexpr const char* Outside = "outside its parent %s: at %d,%d %dx%d in %dx%d";
inline constexpr const char* Overlaps = "overlaps its sibling %s";
inline constexpr const char* Unlabelled = "unlabelled input: no label, group box or text names it";
inline constexpr const char* NoClose = "no way to close: no close box and no button that closes it";
inline constexpr const char* HalfEmpty = "half-empty: a blank part takes %d%% of the window (%dx%d)";
inline constexpr const char* SharedKey = "key %s is also %s's here: Qt runs neither";
inline constexpr const char* TabKept = "Tab types a tab here instead of going to the next field";
inline constexpr const char* TabBack = "Tab goes from here %s to %s";
inline constexpr const char* Above = "up";
inline constexpr const char* LeftOnRow = "left on its row";
inline constexpr const char* CutWindowTitle = "cut title: \"%s\" needs %d px wide, has %d";
inline constexpr const char* NotChecked = "%s: not checked: %s";
// The captions of a button that closes its window, as the windows' own tables spell them.
inline constexpr const char* ClosingCaptions[] = {"OK",    "ОК",     "Отмена", "Закрыть",
                                                  "Выход", "Cancel", "Close"};
// Qt names the parts it makes inside its own composite widgets so.
inline constexpr const char* QtPartPrefix = "qt_";
}  // namespace ScreenCheckTexts

namespace {

// A window is half-empty when one blank rectangle takes this much of it, in per cent.
constexpr int ScreenCheckBlankPercent = 50;
// How many items of a view are looked at, at most: views of the screens hold a few dozen.
constexpr int ScreenCheckMaxItems = 5000;

// Line breaks become spaces so that a caption of several lines still gives a report of one line
// per fault.
std::string ScreenCheckUtf8(const QString& text) {
    QString line = text;
    line.replace('\n', ' ');
    return line.toStdString();
}

// The window test comes first, because a window can itself be a label or a group box and is then
// known by its title. A line edit gives its placeholder, not its contents, so the name of a fault
// does not change with the data in the field.
QString ScreenCheckShownText(const QWidget& widget) {
    if (widget.isWindow()) return widget.windowTitle();
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
    if (const auto* group = qobject_cast<const QGroupBox*>(&widget)) return group->title();
    if (const auto* edit = qobject_cast<const QLineEdit*>(&widget)) return edit->placeholderText();
    return {};
}

// Builds the name that a report shows and that an allowance has to match. The object name wins;
// next comes the class with the shown text, as in QLabel "Port"; last the class with the nearest
// named ancestor, as in QLineEdit in portPanel. Giving a widget an object name therefore changes
// its name here, and an allowance written for the old one no longer fits.
std::string ScreenCheckObject(const QWidget& widget) {
    if (!widget.objectName().isEmpty()) return widget.objectName().toStdString();
    const QString text = ScreenCheckShownText(widget);
    if (!text.isEmpty())
        return fmt::sprintf(ScreenCheckTexts::UnnamedObject, widget.metaObject()->className(),
                            ScreenCheckUtf8(text));
    const std::string shown = widget.metaObject()->className();
    // A nameless widget without a text is found by its nearest named ancestor.
    for (const QWidget* up = widget.parentWidget(); up; up = up->parentWidget())
        if (!up->objectName().isEmpty())
            return fmt::sprintf(ScreenCheckTexts::UnnamedIn, shown, up->objectName().toStdString());
    return shown;
}

// Widget faults get their object name here, so that all checks spell the same widget alike and one
// allowance form serves them.
TScreenFault ScreenCheckFault(const std::string& screen, const QWidget& widget, TScreenCheck check,
                              std::string reason) {
    return TScreenFault{screen, ScreenCheckObject(widget), check, std::move(reason)};
}

// The window's visible widgets in creation order, the window left out.
QList<QWidget*> ScreenCheckVisible(QWidget& window) {
    QList<QWidget*> visible;
    // A dialog parented to this window is among its children too; the comparison of window() keeps
    // its contents out. isVisible is false for everything in a window that has not been shown, so
    // such a window gives an empty list and the checks built on it find nothing.
    for (QWidget* child : window.findChildren<QWidget*>())
        if (child->isVisible() && !child->isWindow() && child->window() == &window) visible << child;
    return visible;
}

// Asks the predicate about the ancestors strictly between the widget and its window: neither the
// widget itself nor the window is tested.
bool ScreenCheckHasAncestor(const QWidget& widget, const std::function<bool(const QWidget&)>& is) {
    for (const QWidget* up = widget.parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        if (is(*up)) return true;
    return false;
}

// ---- cut texts ----

int ScreenCheckTextWidth(const QWidget& widget, const QString& text) {
    // With TextShowMnemonic an ampersand that marks a mnemonic takes no room, so "&Open" is
    // measured as "Open".
    return widget.fontMetrics().size(Qt::TextShowMnemonic, text).width();
}

void ScreenCheckLabel(const std::string& screen, QLabel& label, std::vector<TScreenFault>& faults) {
    // A label with a picture is left alone: its size says nothing about a text.
    if (label.text().isEmpty() || !label.pixmap().isNull()) return;
    const QString text = label.text();
    // A wrapped label gives way in height, not in width, so the question is how high the text
    // becomes at the width it has. For example, a text that needs three lines of 16 px at this
    // width needs 48 px, and a label 32 px high cuts it.
    if (label.wordWrap()) {
        const int need = label.heightForWidth(label.width());
        if (need > label.height())
            faults.push_back(ScreenCheckFault(
                screen, label, TScreenCheck::CutText,
                fmt::sprintf(ScreenCheckTexts::CutHeight, ScreenCheckUtf8(text), need, label.height())));
        return;
    }
    // The size hint includes the label's own margins and frame, so it is compared with the whole
    // widget. Width is tested first and height only if the width suffices, which gives one fault
    // per label at most.
    const QSize need = label.sizeHint();
    if (need.width() > label.width())
        faults.push_back(ScreenCheckFault(
            screen, label, TScreenCheck::CutText,
            fmt::sprintf(ScreenCheckTexts::CutWidth, ScreenCheckUtf8(text), need.width(), label.width())));
    else if (need.height() > label.height())
        faults.push_back(ScreenCheckFault(
            screen, label, TScreenCheck::CutText,
            fmt::sprintf(ScreenCheckTexts::CutHeight, ScreenCheckUtf8(text), need.height(), label.height())));
}

// A push button's text with the style's margins, without the least width the style gives every
// captioned button: a narrow button whose text fits is no fault.
int ScreenCheckPushButtonNeed(const QPushButton& button) {
    // The option carries no text. Filling it in would bring back the least width that styles such
    // as Fusion give to a button with a caption, and narrow buttons whose text fits would be
    // reported.
    QStyleOptionButton option;
    option.initFrom(&button);
    option.features = QStyleOptionButton::None;
    if (button.isFlat()) option.features |= QStyleOptionButton::Flat;
    if (button.autoDefault() || button.isDefault()) option.features |= QStyleOptionButton::AutoDefaultButton;
    if (button.menu()) option.features |= QStyleOptionButton::HasMenu;
    int width = ScreenCheckTextWidth(button, button.text());
    // The 4 px are the gap between icon and text, as QPushButton's own size hint counts it: a text
    // of 50 px with a 16 px icon makes 70 px before the style adds its margins.
    if (!button.icon().isNull()) width += button.iconSize().width() + 4;
    if (button.menu()) width += button.style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, &button);
    return button.style()
        ->sizeFromContents(QStyle::CT_PushButton, &option, QSize(width, button.fontMetrics().height()),
                           &button)
        .width();
}

// Picks the way to measure by the kind of button: push buttons by their text and the style's
// margins, the others by their size hint. Only the width is compared.
void ScreenCheckButton(const std::string& screen, QAbstractButton& button,
                       std::vector<TScreenFault>& faults) {
    if (button.text().isEmpty()) return;
    int need = 0;
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        need = ScreenCheckPushButtonNeed(*push);
    } else if (auto* tool = qobject_cast<QToolButton*>(&button)) {
        // An icon-only tool button does not draw its text, so the text cannot be cut. Without an
        // icon the button goes on to be measured.
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && !tool->icon().isNull()) return;
        need = tool->sizeHint().width();
    } else {
        need = button.sizeHint().width();
    }
    if (need > button.width())
        faults.push_back(ScreenCheckFault(
            screen, button, TScreenCheck::CutText,
            fmt::sprintf(ScreenCheckTexts::CutWidth, ScreenCheckUtf8(button.text()), need, button.width())));
}

void ScreenCheckGroupTitle(const std::string& screen, QGroupBox& box, std::vector<TScreenFault>& faults) {
    if (box.title().isEmpty()) return;
    // QGroupBox fills such an option in a protected method, so the fields that affect the title's
    // place are set by hand here. A check box moves the title aside, and the alignment decides
    // from which edge it is measured; leaving either out would test a rectangle the box does not
    // draw.
    QStyleOptionGroupBox option;
    option.initFrom(&box);
    option.text = box.title();
    option.lineWidth = 1;
    option.midLineWidth = 0;
    option.textAlignment = box.alignment();
    option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    if (box.isCheckable()) {
        option.subControls |= QStyle::SC_GroupBoxCheckBox;
        option.state |= box.isChecked() ? QStyle::State_On : QStyle::State_Off;
    }
    if (box.isFlat()) option.features |= QStyleOptionFrame::Flat;
    const QRect title =
        box.style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, &box);
    // The style returns the title's rectangle in the box's own coordinates, and a title that is
    // too wide sticks out of the box. The width reported counts the left margin once more on the
    // right: a title at x 8 that is 100 px wide ends at 107 and is said to need 107 + 1 + 8 = 116
    // px.
    if (!box.rect().contains(title))
        faults.push_back(
            ScreenCheckFault(screen, box, TScreenCheck::CutText,
                             fmt::sprintf(ScreenCheckTexts::CutTitle, ScreenCheckUtf8(box.title()),
                                          title.right() + 1 + title.left(), box.width())));
}

void ScreenCheckTabs(const std::string& screen, QTabBar& bar, std::vector<TScreenFault>& faults) {
    const bool horizontal = bar.shape() == QTabBar::RoundedNorth || bar.shape() == QTabBar::RoundedSouth ||
                            bar.shape() == QTabBar::TriangularNorth ||
                            bar.shape() == QTabBar::TriangularSouth;
    // On a bar at the side the tabs' texts run along the height, so the width comparisons below
    // would mean nothing.
    if (!horizontal) return;
    for (int i = 0; i < bar.count(); ++i) {
        if (!bar.isTabVisible(i) || bar.tabText(i).isEmpty()) continue;
        const QRect tab = bar.tabRect(i);
        // QRect::right() is the last pixel inside, so in a bar of 200 px a tab that fits ends at
        // 199. The test lets one pixel more pass: 200 is accepted, 201 is reported.
        if (tab.left() >= bar.width() || tab.right() >= bar.width() + 1) {
            faults.push_back(
                ScreenCheckFault(screen, bar, TScreenCheck::CutText,
                                 fmt::sprintf(ScreenCheckTexts::HiddenTab, ScreenCheckUtf8(bar.tabText(i)))));
            // A tab past the end gets this one fault; measuring its text as well would report the
            // same tab twice.
            continue;
        }
        // Adds up what shares the tab with its text: the style's horizontal space, the icon with a
        // gap of 4 px, and the visible buttons on either side. A text of 60 px with 24 px of space
        // and a 16 px icon needs 104 px.
        int need = ScreenCheckTextWidth(bar, bar.tabText(i)) +
                   bar.style()->pixelMetric(QStyle::PM_TabBarTabHSpace, nullptr, &bar);
        if (!bar.tabIcon(i).isNull()) need += bar.iconSize().width() + 4;
        for (const QTabBar::ButtonPosition side : {QTabBar::LeftSide, QTabBar::RightSide})
            if (const QWidget* extra = bar.tabButton(i, side); extra && extra->isVisible())
                need += extra->width();
        if (need > tab.width())
            faults.push_back(ScreenCheckFault(
                screen, bar, TScreenCheck::CutText,
                fmt::sprintf(ScreenCheckTexts::CutTab, ScreenCheckUtf8(bar.tabText(i)), need, tab.width())));
    }
}

void ScreenCheckHeader(const std::string& screen, QHeaderView& header, std::vector<TScreenFault>& faults) {
    // A header without a model has no texts to ask for, and the sections of a vertical header are
    // sized by height, which this width check does not cover.
    if (header.orientation() != Qt::Horizontal || !header.model()) return;
    for (int logical = 0; logical < header.count(); ++logical) {
        if (header.isSectionHidden(logical)) continue;
        const int at = header.sectionViewportPosition(logical);
        const int size = header.sectionSize(logical);
        // Skips sections that lie wholly outside the viewport. One that is partly scrolled out is
        // still judged by its full size, since scrolling brings the rest into view.
        if (size <= 0 || at >= header.viewport()->width() || at + size <= 0) continue;
        const int need = header.sectionSizeHint(logical);
        if (need > size) {
            const QString text =
                header.model()->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
            faults.push_back(ScreenCheckFault(
                screen, header, TScreenCheck::CutText,
                fmt::sprintf(ScreenCheckTexts::CutSection, ScreenCheckUtf8(text), need, size)));
        }
    }
}

// Each item shown in the viewport against the room its cell gives it; one fault per column, for
// its widest cut item.
void ScreenCheckItems(const std::string& screen, QAbstractItemView& view, std::vector<TScreenFault>& faults) {
    QAbstractItemModel* model = view.model();
    if (!model) return;
    const auto* list = qobject_cast<const QListView*>(&view);
    // In icon mode the items are not laid out one to a line, so the room to the right of an item
    // is not its own.
    if (list && list->viewMode() != QListView::ListMode) return;
    auto* tree = qobject_cast<QTreeView*>(&view);
    const QRect shown = view.viewport()->rect();
    // With one column the view's own edge cuts an item; with more, a column runs on past the edge
    // and is scrolled to.
    const auto* table = qobject_cast<const QTableView*>(&view);
    // Hidden columns do not count: a table with three columns of which two are hidden behaves like
    // a view with one column, whose text ends at the view's edge.
    int columnsShown = 0;
    for (int column = 0; column < model->columnCount(view.rootIndex()); ++column)
        if (!(tree && tree->isColumnHidden(column)) && !(table && table->isColumnHidden(column)))
            ++columnsShown;
    const bool edgeCuts = list || columnsShown <= 1;
    struct TCut {
        int Need = 0;
        int Has = 0;
        QString Text;
    };
    // One slot per column of the root. Need stays 0 until a cut item is found, which is how the
    // loop at the end tells the columns without a fault. A model that reports no valid column
    // count gives an empty vector instead of a huge one.
    std::vector<TCut> worst(static_cast<std::size_t>(std::max(model->columnCount(view.rootIndex()), 0)));
    int looked = 0;
    // Walks rows depth first. It is a std::function because it calls itself for the children of
    // expanded tree rows; a plain lambda held in auto could not name itself.
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        const int rows = model->rowCount(parent);
        const int columns = model->columnCount(parent);
        // Only cells that touch the viewport count towards the limit, and it is tested between
        // rows, so a row once begun is finished. The comparison with the number of slots matters
        // for child rows, which may have more columns than the root.
        for (int row = 0; row < rows && looked < ScreenCheckMaxItems; ++row) {
            for (int column = 0; column < columns && column < static_cast<int>(worst.size()); ++column) {
                const QModelIndex index = model->index(row, column, parent);
                const QRect cell = view.visualRect(index);
                if (cell.isEmpty() || !cell.intersects(shown)) continue;
                ++looked;
                const QString text = index.data(Qt::DisplayRole).toString();
                if (text.isEmpty()) continue;
                // The hint comes from the view, so the delegate's icon and margins are included
                // along with the text.
                const int need = view.sizeHintForIndex(index).width();
                // A list's item has the whole width of the list to its right.
                const int has = list ? shown.right() + 1 - cell.left()
                                     : (edgeCuts ? std::min(cell.right(), shown.right()) + 1 - cell.left()
                                                 : cell.width());
                TCut& cut = worst[static_cast<std::size_t>(column)];
                // Keeps the item that lacks the most room, not the one with the longest text:
                // needing 120 of 100 px replaces needing 210 of 200 px, because 20 px are missing
                // instead of 10.
                if (need > has && need - has > cut.Need - cut.Has) cut = TCut{need, has, text};
            }
            // A tree hangs child rows under column 0 of their parent, so that index is the one to
            // ask and to descend into. It is tried even if the parent row is scrolled out, for its
            // children may still be in view.
            const QModelIndex first = model->index(row, 0, parent);
            if (tree && tree->isExpanded(first)) walk(first);
        }
    };
    walk(view.rootIndex());
    for (std::size_t column = 0; column < worst.size(); ++column)
        if (worst[column].Need > 0)
            faults.push_back(ScreenCheckFault(
                screen, view, TScreenCheck::CutText,
                fmt::sprintf(ScreenCheckTexts::CutItem, ScreenCheckUtf8(worst[column].Text),
                             static_cast<int>(column), worst[column].Need, worst[column].Has)));
}

// ---- placement ----

bool ScreenCheckIsQtPart(const QWidget& widget) {
    return widget.objectName().startsWith(QLatin1String(ScreenCheckTexts::QtPartPrefix));
}

// A viewport's children scroll: they may be bigger than it and lie past its edges.
bool ScreenCheckIsViewport(const QWidget& widget) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget.parentWidget());
    return area && area->viewport() == &widget;
}

// Siblings that Qt itself lays over each other: a scroll area's viewport, bars and headers, a tab
// widget's bar over its pages' frame, a size grip in its corner.
bool ScreenCheckMeantToStack(const QWidget& parent, const QWidget& one, const QWidget& other) {
    // A grip counts on either side of the pair and under whichever parent; the next test looks at
    // the parent alone and so covers all the children of a scroll area or a tab widget. For other
    // parents both siblings must carry Qt's own prefix: one Qt part over a control of the program
    // is still an overlap.
    if (qobject_cast<const QSizeGrip*>(&one) || qobject_cast<const QSizeGrip*>(&other)) return true;
    if (qobject_cast<const QAbstractScrollArea*>(&parent) || qobject_cast<const QTabWidget*>(&parent))
        return true;
    return ScreenCheckIsQtPart(one) && ScreenCheckIsQtPart(other);
}

// ---- labels ----

// A label with a text, or a check box or radio button with one: "Значимые биты" names the range
// that follows it.
bool ScreenCheckIsNamingLabel(const QLayoutItem* item) {
    // Accepts a null item, as layouts return for an empty cell or a row without a label, and items
    // that hold a layout or a spacer: none of them names anything.
    const QWidget* widget = item ? item->widget() : nullptr;
    if (!widget || widget->isHidden()) return false;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) return !label->text().trimmed().isEmpty();
    if (qobject_cast<const QCheckBox*>(widget) || qobject_cast<const QRadioButton*>(widget))
        return !static_cast<const QAbstractButton*>(widget)->text().trimmed().isEmpty();
    return false;
}

// A check box or radio button without a text of its own is named by the label on its right.
bool ScreenCheckIsBareToggle(const QWidget& input) {
    // Tests the kind alone. The caller's input has already passed ScreenCheckIsInput, which takes
    // a check box or radio button only if its text is blank.
    return qobject_cast<const QCheckBox*>(&input) || qobject_cast<const QRadioButton*>(&input);
}

// The line edit inside a spin box or an editable combo box, and an editor open in a view's cell,
// belong to the widget around them. Without this test they would be counted and reported as inputs
// of their own.
bool ScreenCheckInsideComposite(const QWidget& widget) {
    return ScreenCheckHasAncestor(widget, [](const QWidget& up) {
        return qobject_cast<const QAbstractSpinBox*>(&up) || qobject_cast<const QComboBox*>(&up) ||
               qobject_cast<const QAbstractItemView*>(&up);
    });
}

bool ScreenCheckIsInput(const QWidget& widget) {
    if (ScreenCheckInsideComposite(widget)) return false;
    if (qobject_cast<const QLineEdit*>(&widget) || qobject_cast<const QAbstractSpinBox*>(&widget) ||
        qobject_cast<const QComboBox*>(&widget))
        return true;
    // A text area that cannot be edited shows a log or a report: it is no input.
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&widget)) return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(&widget)) return !rich->isReadOnly();
    // A toggle with a caption names itself, so only one with a blank caption needs a name from
    // outside.
    if (qobject_cast<const QCheckBox*>(&widget) || qobject_cast<const QRadioButton*>(&widget))
        return static_cast<const QAbstractButton&>(widget).text().trimmed().isEmpty();
    return false;
}

// Only the placeholder counts as a text of its own. A spin box has none here and must be named by
// one of the other ways.
bool ScreenCheckOwnText(const QWidget& input) {
    if (const auto* edit = qobject_cast<const QLineEdit*>(&input)) return !edit->placeholderText().isEmpty();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(&input))
        return !plain->placeholderText().isEmpty();
    if (const auto* rich = qobject_cast<const QTextEdit*>(&input)) return !rich->placeholderText().isEmpty();
    if (const auto* combo = qobject_cast<const QComboBox*>(&input))
        return !combo->placeholderText().isEmpty();
    return false;
}

// The layout that holds the item itself, searched from the root down, and the item's index in it.
QLayout* ScreenCheckHolder(QLayout& root, const QLayoutItem* item, const QWidget* widget, int& index) {
    // Searches depth first and follows nested layouts only, not the layouts of widgets inside
    // them. Either the item or the widget is given and the other is null. The index is written
    // only on success, together with the layout returned, so callers must not use it after a null
    // result.
    for (int i = 0; i < root.count(); ++i) {
        QLayoutItem* child = root.itemAt(i);
        if (!child) continue;
        if (child == item || (widget && child->widget() == widget)) {
            index = i;
            return &root;
        }
        if (QLayout* inner = child->layout())
            if (QLayout* found = ScreenCheckHolder(*inner, item, widget, index)) return found;
    }
    return nullptr;
}

// The layout items' widgets, under an item, that are inputs.
void ScreenCheckInputsUnder(QLayoutItem& item, QList<QWidget*>& inputs) {
    // An item holds a widget or a layout, never both. For a widget the whole subtree is searched,
    // because a panel put into a row may hold inputs several levels down; hidden ones take no
    // part, so they cannot rob a visible input of its label.
    if (QWidget* widget = item.widget()) {
        if (widget->isHidden()) return;
        if (ScreenCheckIsInput(*widget)) inputs << widget;
        for (QWidget* child : widget->findChildren<QWidget*>())
            if (child->isVisible() && ScreenCheckIsInput(*child)) inputs << child;
        return;
    }
    if (QLayout* layout = item.layout())
        for (int i = 0; i < layout->count(); ++i)
            if (QLayoutItem* child = layout->itemAt(i)) ScreenCheckInputsUnder(*child, inputs);
}

// Whether the input comes first, in reading order, among the inputs under the item: a row's label
// names the first input of its field, the others need labels of their own.
bool ScreenCheckFirstUnder(QLayoutItem& item, const QWidget& input) {
    QList<QWidget*> inputs;
    ScreenCheckInputsUnder(item, inputs);
    const QWidget* window = input.window();
    const QWidget* first = nullptr;
    QPoint firstAt;
    for (const QWidget* candidate : inputs) {
        // Positions are mapped to the window so that inputs from different parents can be
        // compared. The order is by top edge, then by left edge: of inputs at (200,10), (20,10)
        // and (10,40) the one at (20,10) is first. Two fields on one line whose tops differ by a
        // pixel are ordered by that pixel.
        const QPoint at = candidate->mapTo(window, QPoint(0, 0));
        if (!first || at.y() < firstAt.y() || (at.y() == firstAt.y() && at.x() < firstAt.x())) {
            first = candidate;
            firstAt = at;
        }
    }
    return first == &input;
}

// Whether the layout names the item: the label of its form row, a label before it in its box or
// grid row, or above it in its grid column; when the item is first in its layout, the layout's own
// place in the layout or widget that holds it decides.
bool ScreenCheckLayoutNames(const QWidget& input) {
    // Climbs in two loops: the inner one goes from a layout to the layout around it, the outer one
    // from a widget to its parent once the layouts of that parent are used up. Each level either
    // gives an answer or passes the question outwards.
    for (const QWidget* widget = &input; widget && !widget->isWindow(); widget = widget->parentWidget()) {
        QWidget* parent = widget->parentWidget();
        // A parent without a layout ends the search: placing by hand gives no row or column to
        // read a label from.
        if (!parent || !parent->layout()) return false;
        QLayout& root = *parent->layout();
        int index = -1;
        QLayout* holder = ScreenCheckHolder(root, nullptr, widget, index);
        while (holder) {
            QLayoutItem* self = holder->itemAt(index);
            // Must be asked again at each level. An input may come first in its own small layout
            // and still be the second one in the row around it, whose label then belongs to the
            // other input.
            if (!self || !ScreenCheckFirstUnder(*self, input)) return false;
            if (auto* form = qobject_cast<QFormLayout*>(holder)) {
                int row = -1;
                QFormLayout::ItemRole role = QFormLayout::FieldRole;
                form->getItemPosition(index, &row, &role);
                // A field has its label in the same row. An input that spans the row, or stands in
                // the label's place, is named by the row above, whether that row spans both
                // columns or has its text in the field column; in the first row nothing is above
                // it.
                if (role == QFormLayout::FieldRole)
                    return ScreenCheckIsNamingLabel(form->itemAt(row, QFormLayout::LabelRole));
                return row > 0 &&
                       (ScreenCheckIsNamingLabel(form->itemAt(row - 1, QFormLayout::SpanningRole)) ||
                        ScreenCheckIsNamingLabel(form->itemAt(row - 1, QFormLayout::FieldRole)));
            }
            if (auto* grid = qobject_cast<QGridLayout*>(holder)) {
                int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
                grid->getItemPosition(index, &row, &column, &rowSpan, &columnSpan);
                // Goes left over empty cells and over cells that belong to this same item. The
                // first other item decides: if it is not a naming label the search to the left
                // stops, so a label further away does not reach across another control.
                for (int left = column - 1; left >= 0; --left) {
                    QLayoutItem* before = grid->itemAtPosition(row, left);
                    if (!before || before == self) continue;
                    if (ScreenCheckIsNamingLabel(before)) return true;
                    break;
                }
                // The cell to the right counts only for a blank toggle itself, not for a panel
                // around it, and only if a QLabel stands there. The column span is added so that
                // the cell after the item is read, not a part of it.
                if (ScreenCheckIsBareToggle(input) && widget == &input) {
                    QLayoutItem* after = grid->itemAtPosition(row, column + columnSpan);
                    if (after && qobject_cast<const QLabel*>(after->widget()) &&
                        ScreenCheckIsNamingLabel(after))
                        return true;
                }
                // The last chance in a grid is the cell directly above the item's first column. A
                // grid always answers: the question is not passed on to the layout around it.
                return row > 0 && ScreenCheckIsNamingLabel(grid->itemAtPosition(row - 1, column));
            }
            if (qobject_cast<QBoxLayout*>(holder)) {
                if (ScreenCheckIsBareToggle(input) && widget == &input && index + 1 < holder->count() &&
                    qobject_cast<const QLabel*>(holder->itemAt(index + 1)->widget()) &&
                    ScreenCheckIsNamingLabel(holder->itemAt(index + 1)))
                    return true;
                // Spacers and hidden widgets between a label and its field are stepped over, since
                // the user does not see them. In a box holding a label, a stretch and an edit, the
                // edit at index 2 passes index 1 and is named by index 0.
                int before = index - 1;
                while (before >= 0) {
                    QLayoutItem* item = holder->itemAt(before);
                    if (item->spacerItem() || (item->widget() && item->widget()->isHidden())) {
                        --before;
                        continue;
                    }
                    break;
                }
                // Whatever visible item comes before decides, even with a no: behind another field
                // an input does not get the label of the row around it. Only an input with nothing
                // before it goes on outwards.
                if (before >= 0) return ScreenCheckIsNamingLabel(holder->itemAt(before));
            }
            // First in its layout: the layout's own place, in the layout that holds it, decides.
            QLayout* outer = ScreenCheckHolder(root, holder, nullptr, index);
            // The root layout is not among its own items, so the search returns null for it. That
            // ends the inner loop and moves the question to the parent widget's place.
            holder = outer;
        }
        // First in its widget: the widget's place in its own parent decides, unless it is a box or a
        // page, which names what it holds by itself.
        if (qobject_cast<const QGroupBox*>(parent) ||
            qobject_cast<const QStackedWidget*>(parent->parentWidget()))
            return false;
    }
    return false;
}

bool ScreenCheckBuddied(const QWidget& window, const QWidget& input) {
    // The buddy may stand anywhere in the window, so no layout is needed for this way of naming. A
    // hidden label does not count, as the user cannot read it.
    for (const QLabel* label : window.findChildren<QLabel*>())
        if (label->buddy() == &input && !label->isHidden()) return true;
    return false;
}

// The nearest titled group box or tab page around the input names it when it holds no other input.
bool ScreenCheckContainerNames(const QWidget& input) {
    for (const QWidget* up = input.parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
        const auto* box = qobject_cast<const QGroupBox*>(up);
        const auto* stack = qobject_cast<const QStackedWidget*>(up->parentWidget());
        // QTabWidget keeps its pages in a stacked widget of its own, so a page is recognised by
        // two steps: its parent is a stack, and the stack's parent is a tab widget. A page of a
        // plain QStackedWidget has no tab to name it.
        const bool page = stack && qobject_cast<const QTabWidget*>(stack->parentWidget());
        // An untitled box is passed over and the search goes on outwards. The first box or page
        // that qualifies gives the final answer.
        if (!(box && !box->title().trimmed().isEmpty()) && !page) continue;
        int inputs = 0;
        for (const QWidget* child : up->findChildren<QWidget*>())
            if (child->isVisible() && ScreenCheckIsInput(*child)) ++inputs;
        // The input asked about is counted too, so 1 means it is alone. With two inputs a title
        // such as "Address" would not tell which of them is meant.
        return inputs == 1;
    }
    return false;
}

// ---- closing ----

bool ScreenCheckCloses(const QAbstractButton& button) {
    if (!button.isVisible()) return false;
    // In a button box the role decides, whatever the caption says. The cast is needed because
    // buttonRole takes a pointer to a button that is not const; it only looks the button up. Other
    // roles, such as that of an Apply button, go on to the caption test.
    if (const auto* box = qobject_cast<const QDialogButtonBox*>(button.parentWidget())) {
        switch (box->buttonRole(const_cast<QAbstractButton*>(&button))) {
            case QDialogButtonBox::AcceptRole:
            case QDialogButtonBox::RejectRole:
            case QDialogButtonBox::YesRole:
            case QDialogButtonBox::NoRole:
                return true;
            default:
                break;
        }
    }
    if (!qobject_cast<const QPushButton*>(&button)) return false;
    QString caption = button.text();
    // The mnemonic mark is removed before comparing, so "&Close" matches "Close". The match is
    // exact in letters and case; the list holds OK in Latin and in Cyrillic letters because the
    // two look alike but do not compare equal.
    caption.remove('&');
    for (const char* closing : ScreenCheckTexts::ClosingCaptions)
        if (caption.trimmed() == QString::fromUtf8(closing)) return true;
    return false;
}

// ---- filling ----

// The window's visible leaves, where they lie in it: widgets without visible children of their own,
// a view or an edit with its bars taken whole. A tab widget's blank under its shown page is blank:
// that page is what the user sees, whatever the pages aside need.
std::vector<QRect> ScreenCheckLeaves(QWidget& window) {
    std::vector<QRect> leaves;
    for (QWidget* widget : ScreenCheckVisible(window)) {
        if (widget->size().isEmpty()) continue;
        // Parts inside a scroll area, a spin box or a combo box are skipped, as the outer widget
        // is taken instead. Otherwise an empty table would count as blank space although the user
        // sees a table there.
        if (ScreenCheckHasAncestor(*widget, [](const QWidget& up) {
                return qobject_cast<const QAbstractScrollArea*>(&up) ||
                       qobject_cast<const QAbstractSpinBox*>(&up) || qobject_cast<const QComboBox*>(&up);
            }))
            continue;
        bool leaf = qobject_cast<QAbstractScrollArea*>(widget) != nullptr;
        if (!leaf) {
            leaf = true;
            // One visible child is enough to make a widget a container, whose own area then counts
            // as blank wherever its children leave it free. Children that are not widgets, such as
            // layouts and actions, do not matter.
            for (const QObject* child : widget->children())
                if (child->isWidgetType() && static_cast<const QWidget*>(child)->isVisible()) leaf = false;
        }
        if (leaf) leaves.push_back(QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size()));
    }
    return leaves;
}

// The area of the largest rectangle of the window that no leaf touches, measured on a grid of
// small cells: what a reviewer sees as a blank part of the window. A window without a child is a
// picture, all content.
long long ScreenCheckLargestBlank(QWidget& window) {
    constexpr int cell = 4;
    const std::vector<QRect> leaves = ScreenCheckLeaves(window);
    if (leaves.empty()) return 0;
    // Rounded up, so that the last pixels get a cell of their own: a width of 10 px gives (10 + 3)
    // / 4 = 3 columns. The area found can therefore be a little larger than the window, which the
    // caller has to cap.
    const int columns = (window.width() + cell - 1) / cell;
    const int rows = (window.height() + cell - 1) / cell;
    std::vector<char> used(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    for (const QRect& leaf : leaves) {
        // Cutting the leaf to the window keeps the cell indexes within the vector; a leaf may
        // start at a negative position or reach past the edge. A cell touched by a single pixel
        // counts as used.
        const QRect inside = leaf.intersected(window.rect());
        if (inside.isEmpty()) continue;
        for (int y = inside.top() / cell; y <= inside.bottom() / cell; ++y)
            for (int x = inside.left() / cell; x <= inside.right() / cell; ++x)
                used[static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) +
                     static_cast<std::size_t>(x)] = 1;
    }
    // The largest rectangle under a histogram of blank cells, row by row.
    std::vector<int> heights(static_cast<std::size_t>(columns) + 1, 0);
    // Each height says how many blank cells stand one above another, ending in the current row; a
    // used cell sets it back to 0. The extra entry at the end stays 0 and makes the inner loop
    // empty the stack at the end of each row.
    long long best = 0;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            int& height = heights[static_cast<std::size_t>(x)];
            height = used[static_cast<std::size_t>(y) * static_cast<std::size_t>(columns) +
                          static_cast<std::size_t>(x)]
                         ? 0
                         : height + 1;
        }
        // A stack of columns whose heights rise from bottom to top.
        std::vector<int> rising;
        for (int x = 0; x <= columns; ++x) {
            const int height = heights[static_cast<std::size_t>(x)];
            // A column is taken off as soon as a lower or equal one follows, since its rectangle
            // cannot reach further right. It began just after the column now on top of the stack.
            // Heights 2, 3, 1: at the third column the 3 gives 3 x 1 = 3 cells and the 2 gives 2 x
            // 2 = 4; the 1, closed by the end entry, gives 1 x 3 = 3. The best is 4.
            while (!rising.empty() && heights[static_cast<std::size_t>(rising.back())] >= height) {
                const int top = heights[static_cast<std::size_t>(rising.back())];
                rising.pop_back();
                const int left = rising.empty() ? 0 : rising.back() + 1;
                best = std::max(best, static_cast<long long>(top) * (x - left));
            }
            rising.push_back(x);
        }
    }
    // Cells become square pixels: 4 cells of 4 by 4 px are 64.
    return best * cell * cell;
}

// ---- keys ----

// Where a key is heard: with the focus on the widget (WidgetShortcut), on it or inside it
// (WidgetWithChildrenShortcut), anywhere in the window (the other contexts).
struct TScreenCheckKeyOwner {
    // One entry stands for one place where the keys are heard, so an action on a menu bar and a
    // tool bar gives two entries with the same Object. The pointers are borrowed from the window
    // and are valid only while it lives unchanged.
    QObject* Object;
    QList<QKeySequence> Keys;
    Qt::ShortcutContext Context;
    const QWidget* Widget;
};

// The widgets an action's keys are heard from, as Qt's shortcut map finds them: each visible, enabled
// widget of the window it stands on; a menu stands for the places its own action stands (a context
// menu's stands nowhere: its items are heard only where a view carries them).
void ScreenCheckActionWidgets(const QAction& action, const QWidget& window, QList<const QWidget*>& widgets,
                              int depth) {
    // Bounds the recursion through nested menus, so it ends even if menus lead back to one
    // another.
    if (depth > 8) return;
    for (QObject* object : action.associatedObjects()) {
        auto* widget = qobject_cast<QWidget*>(object);
        if (!widget) continue;
        if (auto* menu = qobject_cast<QMenu*>(widget)) {
            ScreenCheckActionWidgets(*menu->menuAction(), window, widgets, depth + 1);
            continue;
        }
        // The result is shared by the whole recursion, so a widget reached by two paths is entered
        // once.
        if (widget->window() == &window && widget->isVisible() && widget->isEnabled() &&
            !widgets.contains(widget))
            widgets << widget;
    }
}

std::vector<TScreenCheckKeyOwner> ScreenCheckKeyOwners(QWidget& window) {
    std::vector<TScreenCheckKeyOwner> owners;
    // Actions may be children of the window or merely added to a widget and owned elsewhere, so
    // both sources are read. The test for contained ones keeps an action found both ways from
    // appearing twice.
    QList<QAction*> actions = window.findChildren<QAction*>();
    for (QWidget* widget : window.findChildren<QWidget*>())
        for (QAction* action : widget->actions())
            if (!actions.contains(action)) actions << action;
    for (QAction* action : actions) {
        // Disabled and invisible actions are left out: their keys do not fire and so cannot clash.
        if (action->shortcuts().isEmpty() || !action->isEnabled() || !action->isVisible()) continue;
        QList<const QWidget*> widgets;
        ScreenCheckActionWidgets(*action, window, widgets, 0);
        for (const QWidget* widget : widgets)
            owners.push_back({action, action->shortcuts(), action->shortcutContext(), widget});
    }
    for (QShortcut* shortcut : window.findChildren<QShortcut*>()) {
        // A shortcut is heard from its parent widget. One whose parent is not a widget has no
        // place to be compared and is skipped.
        const QWidget* widget = qobject_cast<const QWidget*>(shortcut->parent());
        if (shortcut->keys().isEmpty() || !shortcut->isEnabled() || !widget || !widget->isVisible()) continue;
        owners.push_back({shortcut, shortcut->keys(), shortcut->context(), widget});
    }
    return owners;
}

bool ScreenCheckHearsAlone(Qt::ShortcutContext context) {
    return context == Qt::WidgetShortcut || context == Qt::WidgetWithChildrenShortcut;
}

// Some place of the focus hears both.
bool ScreenCheckHeardTogether(const TScreenCheckKeyOwner& a, const TScreenCheckKeyOwner& b) {
    // If either one is heard across the window, it meets the other wherever the focus is. Two on
    // the same widget meet when that widget has the focus.
    if (!ScreenCheckHearsAlone(a.Context) || !ScreenCheckHearsAlone(b.Context) || a.Widget == b.Widget)
        return true;
    // What is left are two narrow contexts on different widgets. They meet only if one of them
    // also covers its children and the other's widget lies inside. Delete on a list and Delete on
    // a table beside it, both for their widget alone, do not clash.
    return (a.Context == Qt::WidgetWithChildrenShortcut && a.Widget->isAncestorOf(b.Widget)) ||
           (b.Context == Qt::WidgetWithChildrenShortcut && b.Widget->isAncestorOf(a.Widget));
}

// The counterpart of ScreenCheckObject for actions and shortcuts, which are not widgets.
// Allowances for key faults have to use this spelling.
std::string ScreenCheckKeyOwnerName(const QObject& owner) {
    if (!owner.objectName().isEmpty()) return owner.objectName().toStdString();
    if (const auto* action = qobject_cast<const QAction*>(&owner))
        return fmt::sprintf(ScreenCheckTexts::UnnamedObject, owner.metaObject()->className(),
                            ScreenCheckUtf8(action->text()));
    return owner.metaObject()->className();
}

// ---- Tab's order ----

// The widgets Tab lands on, in the order it goes along the window's focus chain, as Qt chooses them:
// a shown, enabled widget of the chain that takes Tab's focus, or hands it (a tab widget, a spin box)
// to one that does, which then takes it; one inside the widget it hands the focus to is passed over.
QList<QWidget*> ScreenCheckTabStops(QWidget& window) {
    QList<QWidget*> stops;
    // The focus chain is a ring through the window, so coming back to the window ends the walk.
    for (QWidget* widget = window.nextInFocusChain(); widget && widget != &window;
         widget = widget->nextInFocusChain()) {
        if (widget->window() != &window || !widget->isVisibleTo(&window) || !widget->isEnabled()) continue;
        QWidget* lands = widget;
        while (lands->focusProxy()) lands = lands->focusProxy();
        // TabFocus is one bit of the policy, so the mask accepts StrongFocus and WheelFocus too
        // and refuses ClickFocus. The line edit in a spin box hands its focus to the spin box
        // around it and is passed over by the second test; the third keeps a target reached from
        // several widgets in the list once, at its first place.
        if ((lands->focusPolicy() & Qt::TabFocus) != Qt::TabFocus ||
            (lands != widget && lands->isAncestorOf(widget)) || stops.contains(lands))
            continue;
        stops << lands;
    }
    return stops;
}

// The child of the ancestor on the way down to the widget.
const QWidget* ScreenCheckChildToward(const QWidget& ancestor, const QWidget& widget) {
    // Expects the ancestor to be a real ancestor of the widget; otherwise the climb ends at the
    // topmost parent.
    const QWidget* part = &widget;
    while (part->parentWidget() && part->parentWidget() != &ancestor) part = part->parentWidget();
    return part;
}

}  // namespace

// Gives the form "screen: object: reason", one line for each fault.
std::string TScreenFault::Line() const {
    return fmt::sprintf(ScreenCheckTexts::FaultLine, Screen, Object, Reason);
}

std::vector<TScreenFault> FindCutTexts(const std::string& screenName, QWidget& shownWindow) {
    std::vector<TScreenFault> faults;
    // The order of the casts matters. QHeaderView is itself a QAbstractItemView, so it has to be
    // asked first, or headers would be checked as lists of items. Each widget goes to one check at
    // most.
    for (QWidget* widget : ScreenCheckVisible(shownWindow)) {
        if (auto* label = qobject_cast<QLabel*>(widget))
            ScreenCheckLabel(screenName, *label, faults);
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            ScreenCheckButton(screenName, *button, faults);
        else if (auto* box = qobject_cast<QGroupBox*>(widget))
            ScreenCheckGroupTitle(screenName, *box, faults);
        else if (auto* bar = qobject_cast<QTabBar*>(widget))
            ScreenCheckTabs(screenName, *bar, faults);
        else if (auto* header = qobject_cast<QHeaderView*>(widget))
            ScreenCheckHeader(screenName, *header, faults);
        else if (auto* view = qobject_cast<QAbstractItemView*>(widget))
            ScreenCheckItems(screenName, *view, faults);
    }
    return faults;
}

std::vector<TScreenFault> FindMisplaced(const std::string& screenName, QWidget& shownWindow) {
    std::vector<TScreenFault> faults;
    // Kept as a list because its order is used below to name one widget of an overlapping pair.
    // The window is not in it but still serves as the parent of the outermost widgets.
    const QList<QWidget*> visible = ScreenCheckVisible(shownWindow);
    for (QWidget* widget : visible) {
        QWidget* parent = widget->parentWidget();
        // Widgets without an area cannot be seen to lie wrong, and what lies in a viewport is
        // reached by scrolling.
        if (!parent || widget->size().isEmpty() || ScreenCheckIsViewport(*parent)) continue;
        const QRect at = widget->geometry();
        if (!parent->rect().contains(at)) {
            faults.push_back(ScreenCheckFault(
                screenName, *widget, TScreenCheck::Misplaced,
                fmt::sprintf(ScreenCheckTexts::Outside, ScreenCheckObject(*parent), at.x(), at.y(),
                             at.width(), at.height(), parent->width(), parent->height())));
            // A widget outside its parent is reported for that alone; its own overlaps are not
            // looked for on top of it.
            continue;
        }
        for (QObject* other : parent->children()) {
            if (other == widget || !other->isWidgetType()) continue;
            auto* sibling = static_cast<QWidget*>(other);
            // Each pair once, the later one named.
            if (!visible.contains(sibling) || visible.indexOf(sibling) > visible.indexOf(widget)) continue;
            if (sibling->size().isEmpty() || ScreenCheckMeantToStack(*parent, *widget, *sibling)) continue;
            // Siblings share their parent's coordinates, so the geometries compare directly.
            // Neighbours that only touch are no overlap: x 0 to 49 and x 50 to 99 have no pixel in
            // common.
            if (sibling->geometry().intersects(at))
                faults.push_back(
                    ScreenCheckFault(screenName, *widget, TScreenCheck::Misplaced,
                                     fmt::sprintf(ScreenCheckTexts::Overlaps, ScreenCheckObject(*sibling))));
        }
    }
    return faults;
}

std::vector<TScreenFault> FindUnlabelledInputs(const std::string& screenName, QWidget& shownWindow) {
    std::vector<TScreenFault> faults;
    for (QWidget* widget : ScreenCheckVisible(shownWindow)) {
        if (!ScreenCheckIsInput(*widget)) continue;
        // One of four ways of being named is enough: a placeholder, a buddy label, a label placed
        // by the layout, or a titled box or tab page with no other input. The later ones are tried
        // only if the earlier ones fail.
        if (ScreenCheckOwnText(*widget) || ScreenCheckBuddied(shownWindow, *widget) ||
            ScreenCheckLayoutNames(*widget) || ScreenCheckContainerNames(*widget))
            continue;
        faults.push_back(
            ScreenCheckFault(screenName, *widget, TScreenCheck::Unlabelled, ScreenCheckTexts::Unlabelled));
    }
    return faults;
}

std::vector<TScreenFault> FindNoClose(const std::string& screenName, QWidget& shownWindow) {
    const Qt::WindowFlags flags = shownWindow.windowFlags();
    // The close box needs a frame to be drawn on, so the hint alone does not count for a frameless
    // window.
    if (flags.testFlag(Qt::WindowCloseButtonHint) && !flags.testFlag(Qt::FramelessWindowHint)) return {};
    // The buttons of child dialogs are found too; comparing window() keeps them from passing as a
    // way to close this one.
    for (const QAbstractButton* button : shownWindow.findChildren<QAbstractButton*>())
        if (button->window() == &shownWindow && ScreenCheckCloses(*button)) return {};
    return {ScreenCheckFault(screenName, shownWindow, TScreenCheck::NoClose, ScreenCheckTexts::NoClose)};
}

std::vector<TScreenFault> FindHalfEmpty(const std::string& screenName, QWidget& shownWindow) {
    // Widened before multiplying, so the area is computed in 64 bits. A window without an area
    // stops here, before it would be divided by.
    const long long window = static_cast<long long>(shownWindow.width()) * shownWindow.height();
    if (window <= 0) return {};
    // The cap keeps the rounded-up cells from giving more than 100 per cent. The division drops
    // the fraction: in a window of 400 by 300 px a blank part of 60000 of 120000 px gives 50 and
    // is reported, while 59999 gives 49 and passes.
    const int blank = static_cast<int>(std::min(ScreenCheckLargestBlank(shownWindow), window) * 100 / window);
    if (blank < ScreenCheckBlankPercent) return {};
    return {ScreenCheckFault(
        screenName, shownWindow, TScreenCheck::HalfEmpty,
        fmt::sprintf(ScreenCheckTexts::HalfEmpty, blank, shownWindow.width(), shownWindow.height()))};
}

std::vector<TScreenFault> FindKeyFaults(const std::string& screenName, QWidget& shownWindow) {
    std::vector<TScreenFault> faults;
    const std::vector<TScreenCheckKeyOwner> owners = ScreenCheckKeyOwners(shownWindow);
    for (std::size_t i = 0; i < owners.size(); ++i)
        for (std::size_t j = i + 1; j < owners.size(); ++j) {
            const TScreenCheckKeyOwner &a = owners[i], &b = owners[j];
            // Two entries of one action are the same command heard in two places, which is no
            // clash.
            if (a.Object == b.Object || !ScreenCheckHeardTogether(a, b)) continue;
            for (const QKeySequence& key : a.Keys)
                if (b.Keys.contains(key)) {
                    faults.push_back({screenName, ScreenCheckKeyOwnerName(*a.Object), TScreenCheck::Keys,
                                      fmt::sprintf(ScreenCheckTexts::SharedKey, key.toString().toStdString(),
                                                   ScreenCheckKeyOwnerName(*b.Object))});
                    // One shared key is enough for a pair of entries; further keys they have in
                    // common are not listed.
                    break;
                }
        }
    // The second part concerns editable text areas: unless tabChangesFocus is set, Tab writes a
    // tab character and the keyboard user stays in the field. Read-only areas take no typing and
    // are left out.
    for (QWidget* widget : ScreenCheckVisible(shownWindow)) {
        const auto* plain = qobject_cast<QPlainTextEdit*>(widget);
        const auto* rich = qobject_cast<QTextEdit*>(widget);
        if ((plain && !plain->isReadOnly() && !plain->tabChangesFocus()) ||
            (rich && !rich->isReadOnly() && !rich->tabChangesFocus()))
            faults.push_back(
                ScreenCheckFault(screenName, *widget, TScreenCheck::Keys, ScreenCheckTexts::TabKept));
    }
    return faults;
}

std::vector<TScreenFault> FindTabOrderFaults(const std::string& screenName, QWidget& shownWindow) {
    // Tab goes round: from the last control back to the first. That step goes up the most; every other
    // step that goes back is a fault.
    struct TBack {
        const QWidget* From;
        const QWidget* To;
        const char* How;
        // How far the step goes up, in window pixels; negative if it goes down.
        int Up;
    };
    std::vector<TBack> back;
    const QList<QWidget*> stops = ScreenCheckTabStops(shownWindow);
    // With a single stop the step would lead from the control to itself, so the loop needs at
    // least two. The modulo adds the step from the last stop to the first.
    for (qsizetype i = 0; i < stops.size() && stops.size() > 1; ++i) {
        const QWidget& from = *stops[i];
        const QWidget& to = *stops[(i + 1) % stops.size()];
        // A control and one inside it (a box's check and its fields) come in that order.
        if (from.isAncestorOf(&to) || to.isAncestorOf(&from)) continue;
        // Finds the nearest parent that holds both controls, then compares the two of its children
        // they lie in, not the controls themselves. Going from the bottom field of a left-hand box
        // to the top field of a box beside it is a step to the right between boxes, not a step up.
        const QWidget* common = from.parentWidget();
        while (common && !common->isAncestorOf(&to)) common = common->parentWidget();
        if (!common) continue;
        const QRect was = ScreenCheckChildToward(*common, from)->geometry();
        const QRect next = ScreenCheckChildToward(*common, to)->geometry();
        const char* how = nullptr;
        // A step counts as going up only if the target ends above the start's top edge; parts that
        // share some height are left to the row test.
        if (next.bottom() < was.top())
            how = ScreenCheckTexts::Above;
        else if (OnOneRow(was, next) && next.right() < was.left())
            how = ScreenCheckTexts::LeftOnRow;
        if (how)
            back.push_back(
                {&from, &to, how,
                 from.mapTo(&shownWindow, QPoint(0, 0)).y() - to.mapTo(&shownWindow, QPoint(0, 0)).y()});
    }
    // Excuses the step with the largest rise, and of equal ones the first. With stops at y 10, 50,
    // 30 and 90 the steps back are 50 to 30, a rise of 20, and 90 to 10, a rise of 80: the second
    // is taken as the way round and the first is reported. With no step back this is the end
    // iterator and the loop below does not run.
    const auto round = std::max_element(back.begin(), back.end(),
                                        [](const TBack& a, const TBack& b) { return a.Up < b.Up; });
    std::vector<TScreenFault> faults;
    for (auto step = back.begin(); step != back.end(); ++step)
        if (step != round)
            faults.push_back(ScreenCheckFault(
                screenName, *step->From, TScreenCheck::TabOrder,
                fmt::sprintf(ScreenCheckTexts::TabBack, step->How, ScreenCheckObject(*step->To))));
    return faults;
}

std::vector<TScreenFault> FindCutTitle(const std::string& screenName, QWidget& shownWindow) {
    // A widget that is no window, or a frameless one, has no title bar in which a title could be
    // cut.
    if (!shownWindow.isWindow() || shownWindow.windowFlags().testFlag(Qt::FramelessWindowHint)) return {};
    const int need = TitleBarWidth(shownWindow);
    if (need <= shownWindow.width()) return {};
    return {ScreenCheckFault(
        screenName, shownWindow, TScreenCheck::Title,
        fmt::sprintf(ScreenCheckTexts::CutWindowTitle, ScreenCheckUtf8(shownWindow.windowTitle()), need,
                     shownWindow.width()))};
}

std::vector<TScreenFault> CheckScreen(const std::string& screenName, QWidget& shownWindow,
                                      const TScreenAllowances& allowances) {
    std::vector<TScreenFault> all;
    // The checks share one signature, which lets them run from this list. A new check is added
    // here, and the list's order is the order of the faults in the report.
    for (auto* check : {&FindCutTexts, &FindMisplaced, &FindUnlabelledInputs, &FindNoClose, &FindHalfEmpty,
                        &FindKeyFaults, &FindTabOrderFaults, &FindCutTitle}) {
        std::vector<TScreenFault> found = check(screenName, shownWindow);
        all.insert(all.end(), found.begin(), found.end());
    }
    std::vector<TScreenFault> faults;
    for (TScreenFault& fault : all) {
        const bool allowed =
            std::any_of(allowances.begin(), allowances.end(), [&](const TScreenAllowance& allowance) {
                // An allowance without an object excuses its kind of fault for the whole screen;
                // with one it must equal the reported name exactly.
                return allowance.Check == fault.Check &&
                       (allowance.Object.empty() || allowance.Object == fault.Object);
            });
        if (!allowed) faults.push_back(std::move(fault));
    }
    return faults;
}

// Reads the screens registered so far, so registration has to come first: with none registered the
// result is empty, just as when no fault is found.
std::vector<std::string> CheckRegisteredScreens() {
    std::vector<std::string> lines;
    for (const TScreen& screen : RegisteredScreens()) {
        // Each screen has its own try, so one that fails to open or to be checked gives a line and
        // the rest are still looked at. The window is destroyed at the end of the block, before
        // the next screen is shown.
        try {
            const std::unique_ptr<QWidget> window = ShowScreen(screen);
            for (const TScreenFault& fault : CheckScreen(screen.Name, *window, screen.Allowances))
                lines.push_back(fault.Line());
        } catch (...) {
            // std::current_exception has a value only inside the handler, so the message is taken
            // here. Faults are added only after CheckScreen has returned, so a check that throws
            // leaves none of its screen's faults behind.
            lines.push_back(fmt::sprintf(ScreenCheckTexts::NotChecked, screen.Name,
                                         ExceptionMessage(std::current_exception())));
        }
    }
    return lines;
}

}  // namespace orvik
