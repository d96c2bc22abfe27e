#pragma once
// The channel panel every device form with channels embeds: the device's main and reserve channel and
// how it switches between them. It edits the form's working copy at once; the form assigns the copy
// back on OK. Each showing fills it from the working copy.
#include <array>
#include <functional>
#include <vector>

#include "ui/base/EmbeddedForm.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace orvik {

class TChannel;
class TDevice;

class TSelectChannelForm : public TEmbeddedForm {
public:
    // One channel slot's controls (0 main, 1 reserve).
    class TChannelInfo {
    public:
        TChannelInfo(int index, QComboBox* box, QPushButton* button, QLabel* label);
        // The label, the box and the button together.
        void SetVisible(bool visible);

        int FIndex;
        QComboBox* FChannelBox;
        QPushButton* FConnectionButton;
        QLabel* FChannelLabel;
    };

    // Embedded in parent; owner (the device form) owns the serial settings dialog of the "..."
    // buttons. The device is the form's working copy, not owned.
    TSelectChannelForm(QWidget* owner, QWidget& parent, TDevice& device, bool readOnly);

    // Fills the panel from the device: the channels it may use, each slot's choice (a slot whose
    // channel is not offered is unbound), the "..." buttons, the switch mode, the read-only state.
    void ShowSettings();
    const TChannelInfo& GetChannelInfo(int slot) const { return FInfoList[slot & 1]; }

    // After every change of the slot's box, with the slot's channel now (none: "Не используется").
    // Device forms adapt their own fields to the chosen kind of channel.
    std::function<void(TChannel* channel)> OnMainChannelChangedEvent;
    std::function<void(TChannel* channel)> OnResChannelChangedEvent;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ChannelsBoxChange(int slot, int item);
    void SwitchModeBoxChange(int item);
    void ConnectionButtonClick(int slot);
    void SetSwitchVisible(bool visible);

    QWidget* FOwner;
    TDevice* FDevice;                  // not owned
    std::vector<TChannel*> FChannels;  // offered at the last ShowSettings, not owned
    std::vector<TChannelInfo> FInfoList;
    bool FReadOnly;

    QLabel* Label2;
    QComboBox* ChannelsBox;
    QPushButton* ConnectionButton;
    QLabel* Label3;
    QComboBox* ResChannelsBox;
    QPushButton* ResConnectionButton;
    QLabel* SwitchLabel;
    QComboBox* SwitchModeBox;
};

}  // namespace orvik
