/*
 * Shows program and configuration figures in a column of labels. The constructor notes both start
 * moments, builds the labels and fills them once; after that the timer drives UpdateLabels, which
 * reads every figure anew and keeps nothing between calls. showEvent starts the timer and
 * hideEvent stops it, so a hidden window does no periodic work.
 */
#include "ui/main/views/StatisticFormUnit.h"

#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include "core/Config.h"
#include "core/OPCWriteSection.h"
#include "foundation/FormatsUnit.h"
#include "ui/base/FormWidgets.h"
#include "ui/main/dialogs/SmallDialogsRules.h"

namespace orvik {

using forms::Q;

namespace {
constexpr int UpdatePeriodMs = 1000;

QLabel* AddLabel(QVBoxLayout& column, const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    column.addWidget(label);
    return label;
}
}  // namespace

// An empty clock is replaced by the system clock, so FClock can be called without a check.
// FStartWorkTime calls FClock, which works because the class declares FClock first: members are
// initialised in the order of declaration.
TStatisticForm::TStatisticForm(QWidget* owner, TClock clock)
    : TModalForm(owner),
      FClock(clock ? std::move(clock) : TClock([] { return std::chrono::system_clock::now(); })),
      FAppStartTime(TDateTime::Now()),
      FStartWorkTime(FClock()) {
    setObjectName("StatisticForm");
    setWindowTitle(Q(StatisticFormTexts::Caption));
    SetFixedBorder(true);
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* column = new QVBoxLayout(this);
    DevicesCountLabel = AddLabel(*column, "DevicesCountLabel");
    ChannelsCountLabel = AddLabel(*column, "ChannelsCountLabel");
    TagsCountLabel = AddLabel(*column, "TagsCountLabel");
    StartTimeLabel = AddLabel(*column, "StartTimeLabel");
    WorkTimeLabel = AddLabel(*column, "WorkTimeLabel");
    OPCClientsCountLabel = AddLabel(*column, "OPCClientsCountLabel");
    OPCUAClientsCountLabel = AddLabel(*column, "OPCUAClientsCountLabel");
    UpdateTimer = new QTimer(this);
    UpdateTimer->setObjectName("UpdateTimer");
    UpdateTimer->setInterval(UpdatePeriodMs);
    connect(UpdateTimer, &QTimer::timeout, this, [this] { UpdateLabels(); });
    UpdateLabels();
}

void TStatisticForm::UpdateLabels() {
    TConfiguration* config = Configuration();
    // Without a configuration the three counts are shown as 0. The casts give the %u of the texts
    // an unsigned argument.
    const unsigned devices =
        config ? static_cast<unsigned>(config->GetDevices().GetUnhiddenDevicesCount()) : 0;
    const unsigned channels = config ? static_cast<unsigned>(config->GetChannels().GetCount()) : 0;
    const unsigned tags = config ? static_cast<unsigned>(config->GetDevices().GetAllTagsCount()) : 0;
    // Whole seconds of the UTC clock: a change of the local time does not move it.
    const auto running = std::chrono::duration_cast<std::chrono::seconds>(FClock() - FStartWorkTime);
    DevicesCountLabel->setText(Q(fmt::sprintf(StatisticFormTexts::Devices, devices)));
    ChannelsCountLabel->setText(Q(fmt::sprintf(StatisticFormTexts::Channels, channels)));
    TagsCountLabel->setText(Q(fmt::sprintf(StatisticFormTexts::Tags, tags)));
    StartTimeLabel->setText(Q(fmt::sprintf(StatisticFormTexts::StartTime, DateTimeToStr(FAppStartTime))));
    // Fractions of a second are cut off: 90.9 s after the start, running.count() is 90.
    WorkTimeLabel->setText(Q(fmt::sprintf(StatisticFormTexts::WorkTime, WorkTimeText(running.count()))));
    OPCClientsCountLabel->setText(Q(fmt::sprintf(StatisticFormTexts::OPCClients, OPCClientsCount())));
    OPCUAClientsCountLabel->setText(
        Q(fmt::sprintf(StatisticFormTexts::OPCUAClients, GetOPCUAClientsCount())));
}

void TStatisticForm::showEvent(QShowEvent* event) {
    // The timer's first tick comes one full period after its start; without this call the window
    // would open on the figures of its last showing.
    UpdateLabels();
    UpdateTimer->start();
    TModalForm::showEvent(event);
}

void TStatisticForm::hideEvent(QHideEvent* event) {
    UpdateTimer->stop();
    TModalForm::hideEvent(event);
}

}  // namespace orvik
