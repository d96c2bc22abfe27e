#include "ui/base/ModalForm.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <numeric>
#include <vector>

#include "foundation/ScopeGuard.h"

namespace orvik {

namespace {
inline constexpr const char* ModalFormTabsFitName = "TabsFit";

// What QTabWidget::sizeHint() lays around the pages' size before the style adds its frame: the tab
// bar's row beside or above the pages.
QSize ModalFormTabsAround(const QTabWidget& tabs, const QSize& pages) {
    QSize bar;
    if (!(tabs.tabBarAutoHide() && tabs.count() <= 1)) {
        bar = tabs.tabBar()->sizeHint();
        bar = bar.boundedTo(tabs.usesScrollButtons() ? QSize(200, 200)
                                                     : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }
    QSize left, right;
    if (const QWidget* corner = tabs.cornerWidget(Qt::TopLeftCorner)) left = corner->sizeHint();
    if (const QWidget* corner = tabs.cornerWidget(Qt::TopRightCorner)) right = corner->sizeHint();
    if (tabs.tabPosition() == QTabWidget::North || tabs.tabPosition() == QTabWidget::South)
        return {std::max(pages.width(), bar.width() + right.width() + left.width()),
                pages.height() + std::max({right.height(), left.height(), bar.height()})};
    return {pages.width() + std::max({right.width(), left.width(), bar.width()}),
            std::max(pages.height(), bar.height() + right.height() + left.height())};
}

// The size the tab widget asks for with only its current page: its own size hint (which takes every
// page) less the part the pages give, plus the current page's.
QSize ModalFormTabsFit(const QTabWidget& tabs) {
    QSize pages;
    for (int i = 0; i < tabs.count(); ++i)
        if (tabs.isTabVisible(i)) pages = pages.expandedTo(tabs.widget(i)->sizeHint());
    const QSize frame = tabs.sizeHint() - ModalFormTabsAround(tabs, pages);
    QSize current(0, 0);
    if (const QWidget* page = tabs.currentWidget())
        current = page->sizeHint().expandedTo(page->minimumSizeHint()).expandedTo(page->minimumSize());
    return ModalFormTabsAround(tabs, current) + frame;
}

// Grows the tab widget to its current page and settles the layouts up to its window now, so that the
// window has its new size when the page change returns.
void ModalFormRefit(QTabWidget& tabs) {
    const QSize fit = ModalFormTabsFit(tabs).expandedTo(tabs.minimumSize());
    if (fit == tabs.minimumSize()) return;
    tabs.setMinimumSize(fit);
    for (QWidget* up = tabs.parentWidget(); up; up = up->parentWidget()) {
        if (QLayout* layout = up->layout()) layout->activate();
        if (up->isWindow()) break;
    }
}

// Refits its tab widget when a page's content asks for more room.
class TModalFormTabsFit : public QObject {
public:
    explicit TModalFormTabsFit(QTabWidget& tabs) : QObject(&tabs), FTabs(tabs) {
        setObjectName(ModalFormTabsFitName);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &FTabs && event->type() == QEvent::LayoutRequest) ModalFormRefit(FTabs);
        return false;
    }

private:
    QTabWidget& FTabs;
};

// ---- Tab's order ----

// A widget in the focus chain: one that takes the focus, or hands it to another (a tab widget to its
// bar, a spin box to its edit), which Tab then takes in its place.
bool ModalFormTabStop(const QWidget& widget) {
    return widget.focusPolicy() != Qt::NoFocus;
}

// The parts' indexes in reading order: rows (parts joined by OnOneRow, one row leading to the next
// through any of its parts) by their top, each row from the left.
std::vector<std::size_t> ModalFormReadingOrder(const std::vector<QRect>& parts) {
    std::vector<std::size_t> row(parts.size());
    std::iota(row.begin(), row.end(), std::size_t{0});
    const auto rootOf = [&row](std::size_t i) {
        while (row[i] != i) i = row[i] = row[row[i]];
        return i;
    };
    for (std::size_t i = 0; i < parts.size(); ++i)
        for (std::size_t j = i + 1; j < parts.size(); ++j)
            if (OnOneRow(parts[i], parts[j])) row[rootOf(j)] = rootOf(i);
    std::vector<int> rowTop(parts.size(), QWIDGETSIZE_MAX);
    for (std::size_t i = 0; i < parts.size(); ++i)
        rowTop[rootOf(i)] = std::min(rowTop[rootOf(i)], parts[i].top());
    std::vector<std::size_t> order(parts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int topA = rowTop[rootOf(a)], topB = rowTop[rootOf(b)];
        if (topA != topB) return topA < topB;
        if (rootOf(a) != rootOf(b)) return rootOf(a) < rootOf(b);
        if (parts[a].left() != parts[b].left()) return parts[a].left() < parts[b].left();
        return parts[a].top() < parts[b].top();
    });
    return order;
}

// The widgets of the focus chain under the widget, in reading order, appended to stops.
void ModalFormCollectStops(QWidget& under, std::vector<QWidget*>& stops) {
    struct TPart {
        QWidget* Widget;
        std::vector<QWidget*> Stops;
    };
    std::vector<TPart> placed, hidden;
    for (QObject* object : under.children()) {
        if (!object->isWidgetType()) continue;
        auto* child = static_cast<QWidget*>(object);
        if (child->isWindow()) continue;
        TPart part{child, {}};
        if (ModalFormTabStop(*child)) part.Stops.push_back(child);
        ModalFormCollectStops(*child, part.Stops);
        if (part.Stops.empty()) continue;
        (child->isHidden() ? hidden : placed).push_back(std::move(part));
    }
    std::vector<QRect> rects;
    for (const TPart& part : placed) rects.push_back(part.Widget->geometry());
    for (std::size_t i : ModalFormReadingOrder(rects))
        stops.insert(stops.end(), placed[i].Stops.begin(), placed[i].Stops.end());
    for (const TPart& part : hidden) stops.insert(stops.end(), part.Stops.begin(), part.Stops.end());
}

// ---- the title ----

// What a title bar holds beside its title, in heights of the bar: the window's picture, the buttons a
// window manager may put there (minimise, maximise, close) and the margins at its ends.
constexpr int ModalFormTitleBarParts = 5;
// What stands between a window's title and the program's name in its title bar.
constexpr const char* ModalFormProgramSeparator = " \u2014 ";

// The first widget in Tab's order that takes input: no push or tool button (Qt would give the focus to the
// default one, OK), no tab bar.
QWidget* ModalFormFirstField(QWidget& form) {
    for (QWidget* widget = form.nextInFocusChain(); widget && widget != &form;
         widget = widget->nextInFocusChain()) {
        // A widget that hands its focus on (a tab widget to its bar) counts as what it hands it to.
        QWidget* taker = widget;
        while (taker->focusProxy()) taker = taker->focusProxy();
        if (taker->window() == &form && (taker->focusPolicy() & Qt::TabFocus) && taker->isEnabled() &&
            taker->isVisibleTo(&form) && !qobject_cast<QPushButton*>(taker) &&
            !qobject_cast<QToolButton*>(taker) && !qobject_cast<QTabBar*>(taker))
            return taker;
    }
    return nullptr;
}
}  // namespace

bool OnOneRow(const QRect& a, const QRect& b) {
    const auto within = [](int y, const QRect& r) { return y >= r.top() && y <= r.bottom(); };
    return within(a.center().y(), b) || within(b.center().y(), a);
}

void OrderTabByPosition(QWidget& window) {
    std::vector<QWidget*> stops;
    ModalFormCollectStops(window, stops);
    for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

int TitleBarWidth(const QWidget& window) {
    QString title = window.windowTitle();
    title.remove(QLatin1String("[*]"));
    if (title.isEmpty()) return 0;
    // The desktop shows the program's name after the title, as Qt hands it to the window manager.
    const QString program = QGuiApplication::applicationDisplayName();
    if (!program.isEmpty() && !title.endsWith(program))
        title += QString::fromUtf8(ModalFormProgramSeparator) + program;
    // The window manager's font is its own: the title bar's as the desktop gives it, bold as most draw it.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const int bar = std::max(window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window),
                             QFontMetrics(font).height());
    return QFontMetrics(font).horizontalAdvance(title) + ModalFormTitleBarParts * bar;
}

void WidenToTitle(QWidget& window) {
    const int need = TitleBarWidth(window);
    QLayout* controls = window.layout();
    if (!controls) {
        if (window.width() < need) window.resize(need, window.height());
        return;
    }
    const int has = controls->totalMinimumSize().width();
    if (need <= has) return;
    // A strut as wide as the title asks and no higher than nothing, at the end of the layout: across
    // a row it adds to the row's width; down a column the widest part gives the width.
    const QMargins margins = controls->contentsMargins();
    auto* box = qobject_cast<QBoxLayout*>(controls);
    const bool across =
        box && (box->direction() == QBoxLayout::LeftToRight || box->direction() == QBoxLayout::RightToLeft);
    const int strut =
        across ? need - has + std::max(box->spacing(), 0) : need - margins.left() - margins.right();
    auto* spacer = new QSpacerItem(strut, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
    if (box)
        box->addSpacerItem(spacer);
    else if (auto* grid = qobject_cast<QGridLayout*>(controls))
        grid->addItem(spacer, grid->rowCount(), 0, 1, -1);
    else
        controls->addItem(spacer);
    controls->activate();
}

void FitTabsToCurrentPage(QTabWidget& tabs) {
    if (tabs.findChild<QObject*>(ModalFormTabsFitName, Qt::FindDirectChildrenOnly)) return;
    // The widget's own size hint takes every page: the layouts around it see only the minimum size
    // set here, which follows the shown page. It still takes the room its window has to spare.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    policy.setHorizontalStretch(1);
    policy.setVerticalStretch(1);
    tabs.setSizePolicy(policy);
    tabs.installEventFilter(new TModalFormTabsFit(tabs));
    QObject::connect(&tabs, &QTabWidget::currentChanged, &tabs, [&tabs] { ModalFormRefit(tabs); });
    ModalFormRefit(tabs);
}

TModalForm::TModalForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                         Qt::WindowCloseButtonHint) {}

void TModalForm::SetFixedBorder(bool fixed) {
    FFixedBorder = fixed;
    setWindowFlag(Qt::MSWindowsFixedSizeDialogHint, fixed);
}

void TModalForm::Cancel() {
    FEnableClose = true;
    reject();
}

void TModalForm::ForceClose() {
    FForcing = true;
    TScopeGuard reset([this] { FForcing = false; });
    done(Rejected);
}

void TModalForm::done(int result) {
    if (!FEnableClose && !FForcing) return;
    QDialog::done(result);
}

void TModalForm::closeEvent(QCloseEvent* event) {
    if (!FEnableClose) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TModalForm::showEvent(QShowEvent* event) {
    if (!FPlaced && !event->spontaneous()) {
        FPlaced = true;
        // Inner tab widgets first: an outer page's size takes the inner widget's fitted one.
        const QList<QTabWidget*> tabs = findChildren<QTabWidget*>();
        for (auto each = tabs.rbegin(); each != tabs.rend(); ++each) FitTabsToCurrentPage(**each);
        // A page shown is laid out: Tab takes its controls where they now stand.
        for (QTabWidget* each : tabs)
            connect(each, &QTabWidget::currentChanged, this, [this] { OrderTabByPosition(*this); });
        // The size its controls ask for (after the form filled them), and no less, nor narrower than
        // its title; fixed where the form's border is.
        if (QLayout* controls = layout()) {
            controls->setSizeConstraint(FFixedBorder ? QLayout::SetFixedSize : QLayout::SetMinimumSize);
            controls->activate();
            WidenToTitle(*this);
            if (!FFixedBorder) {
                // A form that chose its own size keeps it.
                if (!testAttribute(Qt::WA_Resized)) resize(controls->totalSizeHint());
                // A form grows only where something in it takes the room (a list, a memo, a wide
                // field); its rows never spread apart. Pages are left free: what they hold may take
                // the room, and a larger page may need it.
                Qt::Orientations grows = controls->expandingDirections();
                if (!tabs.isEmpty()) grows = Qt::Horizontal | Qt::Vertical;
                setMaximumSize(grows & Qt::Horizontal ? QWIDGETSIZE_MAX : width(),
                               grows & Qt::Vertical ? QWIDGETSIZE_MAX : height());
            }
        } else {
            if (width() < TitleBarWidth(*this)) resize(TitleBarWidth(*this), height());
            if (FFixedBorder) setFixedSize(size());
        }
        if (const QWidget* owner = parentWidget()) {
            QRect frame = frameGeometry();
            frame.moveCenter(owner->window()->frameGeometry().center());
            move(frame.topLeft());
        }
        // Tab follows the controls as laid out, whatever order they were made in; again once the
        // inner layouts have settled in the events the show queued.
        OrderTabByPosition(*this);
        QMetaObject::invokeMethod(
            this, [this] { OrderTabByPosition(*this); }, Qt::QueuedConnection);
        // The user starts typing in the first field, unless the form put the focus somewhere.
        if (!focusWidget())
            if (QWidget* first = ModalFormFirstField(*this)) first->setFocus(Qt::OtherFocusReason);
    }
    QDialog::showEvent(event);
}

bool TModalForm::focusNextPrevChild(bool next) {
    OrderTabByPosition(*this);
    return QDialog::focusNextPrevChild(next);
}

}  // namespace orvik
