/*
 * Adds a binder that equips each new main window with four companion windows and the three
 * commands that show them. The windows are made once, when the main window is, and the commands
 * only bring them up again, so what they hold lasts between openings. Callbacks link them back: a
 * tag or device picked in a companion is shown in the main window, and channel and device changes
 * are passed on to the devices-by-channel window.
 */
#include "ui/main/dialogs/SmallDialogs.h"

#include <QPointer>

#include "core/DevicesUnit.h"
#include "core/TagsListUnit.h"
#include "core/TagsUnit.h"
#include "ui/main/dialogs/DevicesToChannelsFormUnit.h"
#include "ui/main/views/StatisticFormUnit.h"
#include "ui/main/views/TagsListFormUnit.h"
#include "ui/main/views/ValueFormUnit.h"
#include "ui/main/window/Main.h"

namespace orvik {

namespace {
// Serves the first opening and a repeated one alike: show() does nothing to a window already
// visible, so raise() and activateWindow() are what bring it forward from behind another.
template <class TForm>
void ShowCompanion(TForm* form) {
    form->show();
    form->raise();
    form->activateWindow();
}
}  // namespace

void RegisterSmallDialogs() {
    AddMainFormBinder("SmallDialogs", [](TMainForm& form) {
        // In the order the program has always made them.
        auto* tags = new TTagsListForm(&form);
        auto* find = new TFindTegForm(&form);
        auto* statistics = new TStatisticForm(&form);
        auto* channels = new TDevicesToChannelsBindsForm(&form);
        tags->OnShowTag = [&form](TTag* tag) { form.ShowTag(tag); };
        channels->OnShowDevice = [&form](TDevice* device) { form.ShowDeviceSettings(device); };
        // The guarded pointer turns null when the window is destroyed, so an update that arrives
        // later is dropped instead of reaching a dead object.
        const QPointer<TDevicesToChannelsBindsForm> held(channels);
        form.SetCompanionUpdates({[held] {
                                      if (held) held->ChannelsUpdated();
                                  },
                                  [held] {
                                      if (held) held->DevicesUpdated();
                                  }});
        form.BindCommand(TMainCommand::Statistics, [statistics] { ShowCompanion(statistics); });
        form.BindCommand(TMainCommand::DevicesByChannels, [channels] { ShowCompanion(channels); });
        // The title is read when the command runs, not when it is bound, so the warning of a
        // failed search carries the caption the main window has at that moment.
        form.BindCommand(TMainCommand::FindTag,
                         [&form, find, tags] { FindTag(*find, *tags, form.windowTitle().toStdString()); });
    });
}

}  // namespace orvik
