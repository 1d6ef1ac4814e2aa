// The component model the system's modules are built from: objects with a message
// dispatch, and components that own the components created with them as owner. This is
// the one tree of ownership: the controls and forms of the widget layer are components too,
// so a form owns headless components as well as its controls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rtl {

// A message record: its first 32 bits are the message number.
struct TMessageHeader {
    std::uint32_t Msg = 0;
};

class TObject {
public:
    virtual ~TObject() = default;
    // Handles a message record; unknown messages go to DefaultHandler.
    virtual void Dispatch(void *message) { DefaultHandler(message); }
    virtual void DefaultHandler(void *) {}
    virtual std::string ClassName() const { return "TObject"; }
};

using TNotifyEvent = std::function<void(TObject *sender)>;

class TComponent : public TObject {
public:
    explicit TComponent(TComponent *owner);
    // Frees the owned components, newest first, except those that another tree frees (a
    // control inside a parent widget goes with its parent); all of them lose their owner.
    ~TComponent() override;
    TComponent(const TComponent &) = delete;
    TComponent &operator=(const TComponent &) = delete;

    std::string ClassName() const override { return "TComponent"; }
    TComponent *Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TComponent *Components(int index) const { return components_.at(index); }
    // The owned components as they are now, oldest first (a copy: the loop may add more).
    std::vector<TComponent *> components() const { return components_; }

    std::string Name;

protected:
    // True when something besides the owner frees this component (its parent widget).
    virtual bool FreedByParent() const { return false; }

private:
    void remove(TComponent *child);

    TComponent *owner_ = nullptr;
    std::vector<TComponent *> components_;
};

// A non-visual container of components.
class TDataModule : public TComponent {
public:
    using TComponent::TComponent;
    std::string ClassName() const override { return "TDataModule"; }
};

} // namespace rtl
