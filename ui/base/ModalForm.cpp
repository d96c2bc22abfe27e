#include "ui/base/ModalForm.h"

#include <QCloseEvent>
#include <QEvent>
#include <QLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QSizePolicy>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>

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
        // The size its controls ask for (after the form filled them), and no less; fixed where the
        // form's border is.
        if (QLayout* controls = layout()) {
            controls->setSizeConstraint(FFixedBorder ? QLayout::SetFixedSize : QLayout::SetMinimumSize);
            controls->activate();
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
        } else if (FFixedBorder) {
            setFixedSize(size());
        }
        if (const QWidget* owner = parentWidget()) {
            QRect frame = frameGeometry();
            frame.moveCenter(owner->window()->frameGeometry().center());
            move(frame.topLeft());
        }
        // The user starts typing in the first field, unless the form put the focus somewhere.
        if (!focusWidget())
            if (QWidget* first = ModalFormFirstField(*this)) first->setFocus(Qt::OtherFocusReason);
    }
    QDialog::showEvent(event);
}

}  // namespace orvik
